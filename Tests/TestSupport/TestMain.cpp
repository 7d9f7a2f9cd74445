// Test entry: a Qt application object exists before any test runs. Widget tests draw
// offscreen unless QT_QPA_PLATFORM says otherwise (the X11 tests set "xcb").
#include <QApplication>
#include <QFile>
#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    // Test discovery lists the tests without a display; look before gtest strips its flags.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<QApplication> app;
    if (!listing) {
#ifdef HLV_TEST_X11_DISPLAY_FILE
        QFile displayFile(QStringLiteral(HLV_TEST_X11_DISPLAY_FILE));
        if (!displayFile.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "no test X server: %s is missing\n", HLV_TEST_X11_DISPLAY_FILE);
            return 1;
        }
        qputenv("DISPLAY", ":" + displayFile.readAll().trimmed());
        qputenv("QT_QPA_PLATFORM", "xcb");
#endif
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nqt.*=false"));
        app = std::make_unique<QApplication>(argc, argv);
    }
    return RUN_ALL_TESTS();
}
