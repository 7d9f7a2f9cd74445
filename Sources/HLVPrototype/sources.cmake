target_sources(HLVApp PRIVATE
    HLVPrototypeApp.cpp
    Dictation/AudioCaptureService.cpp
    Dictation/DictationState.cpp
    Dictation/HLVError.cpp
    Dictation/HotkeyService.cpp
    Dictation/HotkeyStateMachine.cpp
    Dictation/OverlayController.cpp
    Dictation/RecordingPillModel.cpp
    Dictation/RecordingPillView.cpp
    Dictation/ShortcutConfiguration.cpp
    Settings/HLVAppIdentity.cpp
    Settings/SettingValueTypes.cpp
)
