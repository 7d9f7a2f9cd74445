// Test entry: a Qt application object exists before any test runs. Widget tests draw
// offscreen unless QT_QPA_PLATFORM says otherwise (the X11 tests set "xcb").
#include <QApplication>
#include <QFile>
#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Sharding is decided before environments are set up; forgetting it then keeps the test
// programs that tests start from this executable (to run one helper test) from being sharded too.
class ForgetSharding : public ::testing::Environment {
public:
    void SetUp() override {
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
    }
};

// Appends `value` in decimal; a signal handler may not call snprintf.
char* appendNumber(char* out, long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

// A test program ended by SIGTERM names the sender's command line before it goes.
void reportTerminationSender(int signal, siginfo_t* info, void*) {
    static constexpr char kPrefix[] = "\nterminated by SIGTERM from pid ";
    char line[600];
    char* end = std::copy(kPrefix, kPrefix + sizeof kPrefix - 1, line);
    end = appendNumber(end, info->si_pid);
    static constexpr char kTo[] = " to pid ";
    end = std::copy(kTo, kTo + sizeof kTo - 1, end);
    end = appendNumber(end, ::getpid());
    *end++ = ':';
    *end++ = ' ';
    char path[48] = "/proc/";
    char* pathEnd = appendNumber(path + 6, info->si_pid);
    std::copy_n("/cmdline", 9, pathEnd);
    if (const int fd = ::open(path, O_RDONLY); fd >= 0) {
        const ssize_t n = ::read(fd, end, static_cast<size_t>(line + sizeof line - 1 - end));
        ::close(fd);
        for (ssize_t i = 0; i < n; ++i, ++end)
            *end = *end == '\0' ? ' ' : *end;
    }
    *end++ = '\n';
    (void)!::write(STDERR_FILENO, line, static_cast<size_t>(end - line));
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

int main(int argc, char** argv) {
    // Test discovery lists the tests without a display; look before gtest strips its flags.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction termination {};
    termination.sa_sigaction = reportTerminationSender;
    termination.sa_flags = SA_SIGINFO;
    ::sigaction(SIGTERM, &termination, nullptr);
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
    ::testing::AddGlobalTestEnvironment(new ForgetSharding);
    return RUN_ALL_TESTS();
}
