target_sources(HLVDirectUpdater PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/BundleLayout.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/BundleSwap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/BundleSwap.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/DirectUpdateEngine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/DirectUpdateEngine.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/FailureReservation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/FailureReservation.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/QtUpdateUserDriver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/QtUpdateUserDriver.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/SparkleInformationBackend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/SparkleInformationBackend.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/UpdateArchive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/UpdateArchive.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/UpdateEngine.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/UpdateUserDriver.h
)
