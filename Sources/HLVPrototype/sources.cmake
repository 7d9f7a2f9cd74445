target_sources(HLVApp PRIVATE
    HLVPrototypeApp.cpp
    Dictation/DictationState.cpp
    Dictation/HLVError.cpp
    Dictation/ShortcutConfiguration.cpp
    Refinement/AutomaticLanguageRefinementProvider.cpp
    Refinement/BoundedRefinementProvider.cpp
    Refinement/ConservativeFormattingProjection.cpp
    Refinement/FillerWordRemoval.cpp
    Refinement/PersonalVocabulary.cpp
    Refinement/RefinementProvider.cpp
    Refinement/TextLanguageRouter.cpp
    Settings/HLVAppIdentity.cpp
    Settings/SettingValueTypes.cpp
)
