target_sources(HLVPrototypeTests PRIVATE
    Dictation/DictationBacklogTests.cpp
    Dictation/DictationDiagnosticsTests.cpp
    Dictation/DictationStateTests.cpp
    Dictation/EmptyRecognitionRecoveryTests.cpp
    Dictation/LiveInsertionBlockTests.cpp
    Dictation/LivePhrasePauseDetectorTests.cpp
    Dictation/PauseAlignedAudioBufferTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Refinement/SmartLocalModelTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/HistoryRepositoryTests.cpp
    Settings/KeychainEncryptionKeyStoreTests.cpp
    Settings/SecureLocalFileTests.cpp
    Settings/SettingValueTypesTests.cpp
    Speech/HTTPDownloadControlTests.cpp
    Speech/ModelDownloadPriorityConcurrencyTests.cpp
)
