target_sources(HLVApp PRIVATE
    HLVPrototypeApp.cpp
    Dictation/DictationState.cpp
    Dictation/HLVError.cpp
    Dictation/ShortcutConfiguration.cpp
    Settings/HLVAppIdentity.cpp
    Settings/SettingValueTypes.cpp
    Speech/HTTPDownloadControl.cpp
    Speech/IsolatedModelDownloader.cpp
    Speech/ModelDownloadReleaseProbe.cpp
    Speech/ModelDownloaderConnection.cpp
    Speech/ModelDownloadPriorityCoordinator.cpp
)
