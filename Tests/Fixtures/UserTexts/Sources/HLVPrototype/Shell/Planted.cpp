// Texts planted for the check: the first five are reported, the rest are not.
#include "HLVPrototype/Shell/Finder.h" // an include names a file
#include <QString>

namespace hlv {

QString planted() {
    QString a = QStringLiteral("Show in Finder");
    QString b = QStringLiteral("Copied \u2014 press "
                               "\u2318V"); /* joined across the break: "Copied — press ⌘V" */
    const char* c = R"(Restart your Mac
to finish)";
    const char* d = u8"Payments are processed by the App Store.";
    const char* h = "Allow Command-V in System Settings";
    // A comment about macOS and System Settings is no text.
    const char* e = "app.halvane.mac.development";
    const char e2 = '"';
    const char* f = "Mic off between dictations";
    const char* g = "QTextBoundaryFinder";
    return a + b + c + d + h + e + e2 + f + g;
}

} // namespace hlv
