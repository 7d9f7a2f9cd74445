# cmake -DPROGRAM=FILE -P HLVCheckNoTestFaults.cmake
# Fails when the program names the installer's fault switch: a release must never read it.
file(STRINGS "${PROGRAM}" found REGEX "HLV_UPDATE_INSTALLER_TEST_FAULTS")
if(found)
    message(FATAL_ERROR "${PROGRAM} reads the installer's test faults; a release build must not")
endif()
