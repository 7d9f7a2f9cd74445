target_sources(HLVPrototypeTests PRIVATE
    Dictation/DictationStateTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Refinement/SmartLocalModelTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/SettingValueTypesTests.cpp
    Speech/FluidAudioProviderTests.cpp
    Speech/HTTPDownloadControlTests.cpp
    Speech/ModelDownloadPriorityConcurrencyTests.cpp
    Speech/ParakeetUnknownTokenRecoveryTests.cpp
    Speech/WorkerMessageTests.cpp
)
