target_sources(HLVUpdaterTests PRIVATE
    CompactUpdateSelectionTests.cpp
    DirectUpdateEngineTests.cpp
    DirectUpdateInstallTests.cpp
    FakeUpdateBackend.h
    ScriptedUpdateEngine.h
    SparkleInformationBackendTests.cpp
    UpdateAdmissionGateTests.cpp
    UpdateCheckCoordinatorTests.cpp
    UpdateInstallAdmissionTests.cpp
    UpdatePresentationTests.cpp
)
