target_sources(HLVApp PRIVATE
    HLVPrototypeApp.cpp
    Dictation/DictationState.cpp
    Dictation/HLVError.cpp
    Dictation/ClipboardSnapshot.cpp
    Dictation/ClipboardTransaction.cpp
    Dictation/LastTranscriptBuffer.cpp
    Dictation/LiveDictationDelivery.cpp
    Dictation/LiveInsertionBlock.cpp
    Dictation/PasteCleanup.cpp
    Dictation/TextInsertionService.cpp
    Dictation/ShortcutConfiguration.cpp
    Settings/HLVAppIdentity.cpp
    Settings/SettingValueTypes.cpp
)
