target_sources(HLVUpdatePolicy PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CompactUpdateSelection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CompactUpdateSelection.h
    ${CMAKE_CURRENT_LIST_DIR}/UpdateAdmissionGate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpdateAdmissionGate.h
    ${CMAKE_CURRENT_LIST_DIR}/UpdateCheckCoordinator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpdateCheckCoordinator.h
    ${CMAKE_CURRENT_LIST_DIR}/UpdateCheckResult.h
    ${CMAKE_CURRENT_LIST_DIR}/UpdateChecking.h
    ${CMAKE_CURRENT_LIST_DIR}/UpdateInstallAdmission.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpdateInstallAdmission.h
    ${CMAKE_CURRENT_LIST_DIR}/UpdatePreferences.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpdatePreferences.h
    ${CMAKE_CURRENT_LIST_DIR}/UpdatePresentation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpdatePresentation.h
)
