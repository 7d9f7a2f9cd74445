target_sources(HLVUpdaterTests PRIVATE
    CompactUpdateSelectionTests.cpp
    DirectUpdateEngineTests.cpp
    DirectUpdateInstallTests.cpp
    FakeUpdateBackend.h
    ScriptedUpdateEngine.h
    SignUpdateTests.cpp
    SparkleInformationBackendTests.cpp
    TestCertificate.h
    UpdateAdmissionGateTests.cpp
    UpdateArchiveFixtures.h
    UpdateArchiveTests.cpp
    UpdateCheckCoordinatorTests.cpp
    UpdateInstallAdmissionTests.cpp
    UpdateInstallerTests.cpp
    UpdatePreparationTests.cpp
    UpdatePresentationTests.cpp
)
