target_sources(HLVSageWorkerTests PRIVATE
    ByteBPETests.cpp
    SageWorkerProcessTests.cpp
    TinySageModels.cpp
)
