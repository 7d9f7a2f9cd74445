target_sources(HLVDirectUpdater PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/DirectUpdateEngine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/DirectUpdateEngine.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/SparkleInformationBackend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/SparkleInformationBackend.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVDirectUpdater/UpdateEngine.h
)
