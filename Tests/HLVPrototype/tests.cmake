target_sources(HLVPrototypeTests PRIVATE
    Dictation/AudioCaptureOnPulseAudioTests.cpp
    Dictation/AudioCaptureServiceTests.cpp
    Dictation/DictationStateTests.cpp
    Dictation/HotkeyServiceTests.cpp
    Dictation/HotkeyStateMachineTests.cpp
    Dictation/OverlayControllerTests.cpp
    Dictation/RecordingPillModelTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/SettingValueTypesTests.cpp
)
