target_sources(HLVApp PRIVATE
    HLVPrototypeApp.cpp
    Dictation/DictationState.cpp
    Dictation/HLVError.cpp
    Dictation/ShortcutConfiguration.cpp
    Settings/HLVAppIdentity.cpp
    Settings/SettingValueTypes.cpp
    Refinement/SageNativeAssets.cpp
    Refinement/SmartLocalAssets.cpp
    Refinement/SmartLocalModel.cpp
    Refinement/SmartModelRecommendation.cpp
    Speech/DirectCoreModelRuntime.cpp
    Speech/HTTPDownloadControl.cpp
    Speech/ModelDownloadPriorityCoordinator.cpp
)
