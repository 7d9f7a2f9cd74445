target_sources(HLVInstall PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/AppStart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/AppStart.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/BundleLayout.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/BundleSwap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/BundleSwap.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/FailureReservation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/FailureReservation.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/Journal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/Journal.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/JournalFile.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/StartHandshake.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/StartHandshake.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/UserNotice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/UserNotice.h
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/VersionTrial.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HLVInstall/VersionTrial.h
)
