target_sources(HLVApp PRIVATE
    HLVPrototypeApp.cpp
    Dictation/DictationBacklog.cpp
    Dictation/DictationDiagnostics.cpp
    Dictation/DictationState.cpp
    Dictation/EmptyRecognitionRecovery.cpp
    Dictation/HLVError.cpp
    Dictation/LiveInsertionBlock.cpp
    Dictation/LivePhrasePauseDetector.cpp
    Dictation/PauseAlignedAudioBuffer.cpp
    Dictation/ShortcutConfiguration.cpp
    Settings/HLVAppIdentity.cpp
    Settings/SettingValueTypes.cpp
)
