target_sources(HLVPrototypeTests PRIVATE
    Dictation/AudioCaptureOnPulseAudioTests.cpp
    Dictation/AudioCaptureServiceTests.cpp
    Dictation/DictationStateTests.cpp
    Dictation/HotkeyServiceTests.cpp
    Dictation/HotkeyStateMachineTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/SettingValueTypesTests.cpp
)
