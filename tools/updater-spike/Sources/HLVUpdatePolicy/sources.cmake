target_sources(HLVUpdatePolicy PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/UpdateAdmissionGate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpdateAdmissionGate.h
)
