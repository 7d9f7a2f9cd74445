target_sources(HLVUpdaterTests PRIVATE
    UpdateAdmissionGateTests.cpp
)
