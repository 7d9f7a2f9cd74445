target_sources(HLVFluidAudioWorkerTests PRIVATE
    DerivedModelFileTests.cpp
    HugePageTunablesTests.cpp
    LogMelFeaturesTests.cpp
    TdtGreedyDecoderTests.cpp
    TinyModelTests.cpp
    VocabularyTests.cpp
    WorkerProcessTests.cpp
    WorkerProtocolTests.cpp
)
