target_sources(HLVPrototypeTests PRIVATE
    Dictation/DictationStateTests.cpp
    Dictation/ShortcutConfigurationTests.cpp
    Refinement/BoundedRefinementProviderTests.cpp
    Refinement/ConservativeFormattingProjectionTests.cpp
    Refinement/FillerWordRemovalTests.cpp
    Refinement/PersonalVocabularyTests.cpp
    Refinement/RefinementProviderAssemblyTests.cpp
    Refinement/TextLanguageRouterTests.cpp
    Refinement/SmartLocalModelTests.cpp
    Settings/HLVAppIdentityTests.cpp
    Settings/SettingValueTypesTests.cpp
)
