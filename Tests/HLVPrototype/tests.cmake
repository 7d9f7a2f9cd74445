target_sources(HLVPrototypeTests PRIVATE
    Dictation/DictationStateTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Refinement/SmartLocalModelTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/HistoryRepositoryTests.cpp
    Settings/KeychainEncryptionKeyStoreTests.cpp
    Settings/SecureLocalFileTests.cpp
    Settings/SettingValueTypesTests.cpp
    Settings/SettingsRepositoryTests.cpp
    Speech/HTTPDownloadControlTests.cpp
    Speech/ModelDownloadPriorityConcurrencyTests.cpp
)
