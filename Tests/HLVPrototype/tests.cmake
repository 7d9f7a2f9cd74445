target_sources(HLVPrototypeTests PRIVATE
    Dictation/DictationStateTests.cpp
    Dictation/ClipboardTransactionTests.cpp
    Dictation/LastTranscriptBufferTests.cpp
    Dictation/LiveDictationDeliveryTests.cpp
    Dictation/LiveInsertionBlockTests.cpp
    Dictation/TextInsertionServiceTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Refinement/SmartLocalModelTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/SettingValueTypesTests.cpp
    Speech/HTTPDownloadControlTests.cpp
    Speech/ModelDownloadPriorityConcurrencyTests.cpp
)
