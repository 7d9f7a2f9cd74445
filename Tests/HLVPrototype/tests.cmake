target_sources(HLVPrototypeTests PRIVATE
    Dictation/DictationStateTests.cpp
    Dictation/HotkeyServiceTests.cpp
    Dictation/HotkeyStateMachineTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/SettingValueTypesTests.cpp
)
