target_sources(HLVApp PRIVATE
    HLVPrototypeApp.cpp
    Dictation/DictationState.cpp
    Dictation/HLVError.cpp
    Dictation/ShortcutConfiguration.cpp
    Settings/HLVAppIdentity.cpp
    Settings/SettingValueTypes.cpp
    Speech/HTTPDownloadControl.cpp
    Speech/ModelDownloadPriorityCoordinator.cpp
)
