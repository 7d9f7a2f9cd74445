target_sources(HLVPlatformTests PRIVATE
    BundleTests.cpp
    NotificationCenterTests.cpp
    NumberFormatTests.cpp
    SchedulerTests.cpp
    SerialQueueTests.cpp
    UserDefaultsTests.cpp
    Utf8Tests.cpp
    XdgPathsTests.cpp
    Text/UnicodeTextTests.cpp
    Text/RegularExpressionTests.cpp
)
