target_sources(HLVPlatformTests PRIVATE
    BundleTests.cpp
    CryptoTests.cpp
    DesktopIntegrationTests.cpp
    ChildProcessTests.cpp
    ExecutableRuntimePolicyTests.cpp
    NotificationCenterTests.cpp
    NumberFormatTests.cpp
    SchedulerTests.cpp
    SessionBusPolicyTests.cpp
    SerialQueueTests.cpp
    UserDefaultsTests.cpp
    Utf8Tests.cpp
    X11KeyTranslatorTests.cpp
    XdgPathsTests.cpp
    Text/UnicodeTextTests.cpp
    Text/RegularExpressionTests.cpp
)
