target_sources(HLVUpdaterTests PRIVATE
    CompactUpdateSelectionTests.cpp
    DirectUpdateEngineTests.cpp
    DirectUpdateInstallTests.cpp
    FakeUpdateBackend.h
    ScriptedUpdateEngine.h
    SignUpdateTests.cpp
    SparkleInformationBackendTests.cpp
    UpdateAdmissionGateTests.cpp
    UpdateCheckCoordinatorTests.cpp
    UpdateInstallAdmissionTests.cpp
    UpdateInstallerTests.cpp
    UpdatePresentationTests.cpp
)
