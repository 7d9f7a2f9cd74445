target_sources(HLVPrototypeTests PRIVATE
    Dictation/DictationStateTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/SettingValueTypesTests.cpp
    Speech/HTTPDownloadControlTests.cpp
    Speech/IsolatedModelDownloaderTests.cpp
    Speech/ModelDownloadPriorityConcurrencyTests.cpp
)
