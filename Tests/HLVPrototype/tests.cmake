target_sources(HLVPrototypeTests PRIVATE
    Dictation/AudioCaptureOnPulseAudioTests.cpp
    Dictation/AudioCaptureServerRestartTests.cpp
    Dictation/AudioCaptureServiceTests.cpp
    Dictation/BundleSoundPlayerTests.cpp
    Dictation/DictationBacklogTests.cpp
    Dictation/DictationDiagnosticsTests.cpp
    Dictation/DictationStateTests.cpp
    Dictation/EmptyRecognitionRecoveryTests.cpp
    Dictation/LiveInsertionBlockTests.cpp
    Dictation/LivePhrasePauseDetectorTests.cpp
    Dictation/PauseAlignedAudioBufferTests.cpp
    Dictation/ClipboardTransactionTests.cpp
    Dictation/LastTranscriptBufferTests.cpp
    Dictation/LiveDictationDeliveryTests.cpp
    Dictation/IncrementalDictationSessionTests.cpp
    Dictation/DictationCoordinatorTests.cpp
    Dictation/DictationCoordinatorOnPulseAudioTests.cpp
    Dictation/TextInsertionServiceTests.cpp
    Dictation/UnreadPasteTests.cpp
    Dictation/HotkeyServiceTests.cpp
    Dictation/HotkeyStateMachineTests.cpp
    Models/DirectCoreModelRuntimeTests.cpp
    Models/DirectCoreModelStoreTests.cpp
    Models/ModelManagerTests.cpp
    Models/OptionalModelInstallerTests.cpp
    Models/SmartLocalModelManagerTests.cpp
    Models/SmartLocalModelImportTests.cpp
    Models/SpeechModelTableTests.cpp
    Shell/OverlayControllerTests.cpp
    Shell/RecordingPillModelTests.cpp
    Core/ShortcutConfigurationTests.cpp
    Refinement/BoundedRefinementProviderTests.cpp
    Refinement/ConservativeFormattingProjectionTests.cpp
    Refinement/FillerWordRemovalTests.cpp
    Refinement/PersonalVocabularyTests.cpp
    Refinement/RefinementProviderAssemblyTests.cpp
    Refinement/SageNativeRefinementProviderTests.cpp
    Refinement/TextLanguageRouterTests.cpp
    Refinement/TranscriptPipelineTests.cpp
    Core/SmartLocalModelTests.cpp
    Core/HLVAppIdentityTests.cpp
    Settings/HistoryRepositoryTests.cpp
    Settings/KeychainEncryptionKeyStoreTests.cpp
    Settings/SecureLocalFileSweepTests.cpp
    Settings/SecureLocalFileTests.cpp
    Core/SettingValueTypesTests.cpp
    Settings/SettingsFileWatchTests.cpp
    Settings/SettingsRepositoryTests.cpp
    Shell/DirectUpdaterManagerTests.cpp
    Shell/UpdateSettingsSectionTests.cpp
    StartDecisionTests.cpp
    Speech/FluidAudioProviderTests.cpp
    Speech/LongAudioSplitterTests.cpp
    Models/HTTPDownloadControlTests.cpp
    Models/IsolatedModelDownloaderTests.cpp
    Models/ModelDownloaderConnectionTests.cpp
    Models/ModelDownloadPriorityConcurrencyTests.cpp
    Speech/ParakeetUnknownTokenRecoveryTests.cpp
    Speech/RecognitionAudioFormatTests.cpp
    Speech/WorkerMessageTests.cpp
    Refinement/LocalUnixHTTPTests.cpp
    Refinement/ScriptedUnixServer.cpp
    Refinement/QwenPersistentServerTests.cpp
    Refinement/QwenServerPoolTests.cpp
    Refinement/QwenChatRequestTests.cpp
    Refinement/QwenRealServerTests.cpp
    Refinement/QwenLocalRefinementProviderTests.cpp
    Shell/IntelCommandTargetTests.cpp
    Shell/PermissionDragAssistantTests.cpp
    Shell/PermissionServiceTests.cpp
    Shell/SettingsWindowHostTests.cpp
    Shell/SetupWindowTests.cpp
    Shell/StatusMenuTests.cpp
    Shell/DesktopIdentityTests.cpp
    Shell/AppDelegateTests.cpp
    Shell/GeneralSettingsModelTests.cpp
    Shell/SettingsViewModelTests.cpp
    Shell/SettingsViewTests.cpp
    Shell/SettingsWindowTests.cpp
    Shell/WindowKeysTests.cpp
    Shell/LanguagesTabTests.cpp
    Shell/VocabularyPageTests.cpp
    Shell/HistoryTabTests.cpp
    Shell/PermissionsTabTests.cpp
    Shell/MicrophoneStatusOnPulseAudioTests.cpp
    Shell/SpeechModelsTabTests.cpp
    Shell/SpeechModelsTabOnManagersTests.cpp
    Shell/ShortcutRecorderTests.cpp
    Shell/SupportPurchaseManagerTests.cpp
    Shell/SupportViewTests.cpp
    Shell/ThirdPartyAcknowledgmentsTests.cpp
    Shell/ThirdPartyAcknowledgmentsViewTests.cpp
    Shell/QtFilePickerTests.cpp
)
find_package(LlamaServer)
if(LlamaServer_FOUND)
    target_compile_definitions(HLVPrototypeTests PRIVATE HLV_TEST_LLAMA_SERVER="${LlamaServer_EXECUTABLE}" HLV_TEST_LLAMA_VOCABULARY="${LlamaServer_VOCABULARY}" HLV_TEST_LLAMA_GGUF_PY="${LlamaServer_GGUF_PY}")
endif()
include(Refinement/StandIn/standin.cmake)
# The optional model end to end: the real download service and loopback hub, then llama-server.
target_sources(HLVPrototypeTests PRIVATE
    Models/SmartLocalModelEndToEndTests.cpp
    ../HLVDownloadManifest/LoopbackHttpServer.cpp
)
target_compile_definitions(HLVPrototypeTests PRIVATE
    HLV_LOOPBACK_SERVER="${PROJECT_SOURCE_DIR}/Tests/Tools/loopback_http_server.py"
    HLV_DOWNLOADER_SERVICE="$<TARGET_FILE:HLVModelDownloaderXPC>")
add_dependencies(HLVPrototypeTests HLVModelDownloaderXPC)
# Capture runs in the bundle's capture helper.
target_compile_definitions(HLVPrototypeTests PRIVATE HLV_TEST_BUNDLE_DIR="${HLV_BUNDLE_DIR}")
add_dependencies(HLVPrototypeTests hlv-audio-capture)
# The update end to end: the built app and installer as a release, signed with sign-update.
target_sources(HLVPrototypeTests PRIVATE Shell/DirectUpdateEndToEndTests.cpp)
target_compile_definitions(HLVPrototypeTests PRIVATE
    HLV_APP_EXECUTABLE="$<TARGET_FILE:HLVPrototype>"
    HLV_UPDATE_INSTALLER="$<TARGET_FILE:hlv-update-installer>"
    HLV_SIGN_UPDATE="$<TARGET_FILE:sign-update>")
add_dependencies(HLVPrototypeTests HLVPrototype hlv-update-installer sign-update)
