target_sources(HLVPlatformTests PRIVATE
    Audio/AudioHelperClientTests.cpp
    Audio/AudioHelperReleaseTests.cpp
    BundleTests.cpp
    CryptoTests.cpp
    CurlFetchTests.cpp
    DesktopIntegrationTests.cpp
    LogTests.cpp
    ChildProcessTests.cpp
    ChildProcessSweepTests.cpp
    SingleInstanceTests.cpp
    ExecutableRuntimePolicyTests.cpp
    NotificationCenterTests.cpp
    NumberFormatTests.cpp
    PasteKeystrokeTests.cpp
    SchedulerTests.cpp
    SessionBusPolicyTests.cpp
    PrivateSessionBusTests.cpp
    ProcessLauncherTests.cpp
    RunningProgramTests.cpp
    SpawnedProcessTests.cpp
    SerialQueueTests.cpp
    UserDefaultsTests.cpp
    Utf8Tests.cpp
    X11KeyTranslatorTests.cpp
    XdgPathsTests.cpp
    Text/UnicodeTextTests.cpp
    Text/RegularExpressionTests.cpp
)
# The app's audio runs in the bundle's audio helper.
target_compile_definitions(HLVPlatformTests PRIVATE HLV_TEST_BUNDLE_DIR="${HLV_BUNDLE_DIR}")
add_dependencies(HLVPlatformTests hlv-audio-capture)
