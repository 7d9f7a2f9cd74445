target_sources(HLVFluidAudioWorkerTests PRIVATE
    LogMelFeaturesTests.cpp
    TdtGreedyDecoderTests.cpp
    TinyModelTests.cpp
    VocabularyTests.cpp
    WorkerProcessTests.cpp
    WorkerProtocolTests.cpp
)
