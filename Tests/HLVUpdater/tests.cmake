target_sources(HLVUpdaterTests PRIVATE
    CompactUpdateSelectionTests.cpp
    FakeUpdateBackend.h
    UpdateAdmissionGateTests.cpp
    UpdateCheckCoordinatorTests.cpp
    UpdateInstallAdmissionTests.cpp
    UpdatePresentationTests.cpp
)
