target_sources(HLVFluidAudioWorkerTests PRIVATE
    DerivedModelFileTests.cpp
    LogMelFeaturesTests.cpp
    TdtGreedyDecoderTests.cpp
    TinyModelTests.cpp
    VocabularyTests.cpp
    WorkerProcessTests.cpp
    WorkerProtocolTests.cpp
)
