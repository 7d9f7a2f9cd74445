target_sources(HLVPrototypeTests PRIVATE
    Dictation/DictationStateTests.cpp
    Dictation/ClipboardTransactionTests.cpp
    Dictation/LastTranscriptBufferTests.cpp
    Dictation/LiveDictationDeliveryTests.cpp
    Dictation/LiveInsertionBlockTests.cpp
    Dictation/TextInsertionServiceTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/SettingValueTypesTests.cpp
)
