#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace hlv {

// The application bundle: a folder with Info.json (the bundle information keys) and
// Resources/. The running program finds its bundle from /proc/self/exe; tests point the
// main bundle at a temporary folder or give it an information dictionary directly.
class Bundle {
public:
    explicit Bundle(QString rootPath);

    // The bundle of the running executable (or the one set for testing). Only a program's entry
    // point and wiring ask for it; the rest is handed the bundle or what was read from it.
    static Bundle& main();
    // The entry point names the program its start runs as, once, before anything asks: main() is then
    // the bundle that program lies in, never looked up again (a swap may move the program's folder
    // aside meanwhile).
    static void setMainProgram(const QString& executablePath);
    // Replaces the main bundle until reset with std::nullopt.
    static void setMainForTesting(std::optional<QString> rootPath);

    const QString& rootPath() const { return m_root; }

    // Read from Info.json on every call, so a change is seen at once. Empty when the file is
    // missing or unreadable; JSON strings, numbers, Booleans, arrays and objects map to QVariant.
    QVariantMap infoDictionary() const;
    QVariant object(const QString& key) const { return infoDictionary().value(key); }
    // The value only when it is a string.
    std::optional<QString> string(const QString& key) const;

    // Replaces what infoDictionary() returns (tests); std::nullopt goes back to the file.
    void setInfoDictionaryForTesting(std::optional<QVariantMap> info);

    QString resourcesPath() const;
    QString resourcePath(const QString& relative) const;
    QString executablesPath() const; // bin/
    QString xpcServicesPath() const; // XPCServices/
    QString workersPath() const;     // Resources/Workers/
    QString runtimePath() const;     // Resources/Runtime/
    QString modelsPath() const;      // Resources/Models/

    // Walks up from the folder of `executablePath` (at most three levels) to the first folder
    // holding Info.json; the executable's own folder when none does.
    static QString locateRoot(const QString& executablePath);

private:
    QString m_root;
    std::optional<QVariantMap> m_testInfo;
};

} // namespace hlv
