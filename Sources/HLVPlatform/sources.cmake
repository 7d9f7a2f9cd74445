target_sources(HLVPlatform PRIVATE
    Bundle/Bundle.cpp
    Concurrency/SerialQueue.cpp
    Defaults/UserDefaults.cpp
    Defaults/JsonFileUserDefaults.cpp
    Logging/Log.cpp
    Notifications/NotificationCenter.cpp
    Paths/XdgPaths.cpp
    Process/ChildProcess.cpp
    Scheduling/Scheduler.cpp
    Scheduling/QtScheduler.cpp
    Scheduling/VirtualScheduler.cpp
    Security/ExecutableRuntimePolicy.cpp
    Util/AtomicFile.cpp
    Util/NumberFormat.cpp
    Util/Utf8.cpp
    Util/Uuid.cpp
)
