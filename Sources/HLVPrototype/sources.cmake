target_sources(HLVApp PRIVATE
    HLVPrototypeApp.cpp
    Dictation/DictationState.cpp
    Dictation/HLVError.cpp
    Dictation/ShortcutConfiguration.cpp
    Settings/HLVAppIdentity.cpp
    Settings/HistoryEntry.cpp
    Settings/HistoryRepository.cpp
    Settings/InMemoryEncryptionKeyStore.cpp
    Settings/KeychainEncryptionKeyStore.cpp
    Settings/SecureLocalFile.cpp
    Settings/SecureLocalStorageError.cpp
    Settings/SettingValueTypes.cpp
)
