target_sources(HLVPrototypeTests PRIVATE
    Dictation/DictationStateTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/HistoryRepositoryTests.cpp
    Settings/KeychainEncryptionKeyStoreTests.cpp
    Settings/SecureLocalFileTests.cpp
    Settings/SettingValueTypesTests.cpp
)
