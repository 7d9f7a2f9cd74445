# Runs at install time: writes the desktop entry whose Exec line starts the app's launcher under
# the install prefix (it starts the bundle's app, and finishes an update cut short). Set by the caller: HLV_DESKTOP_TEMPLATE, HLV_BUNDLE_NAME, HLV_APP_IN_PREFIX.
set(program "${CMAKE_INSTALL_PREFIX}/${HLV_APP_IN_PREFIX}")
if(program MATCHES "[\r\n]")
    message(FATAL_ERROR "A desktop entry cannot start a program whose path holds a line break: ${program}")
endif()
# The path is one quoted argument: inside the quotes ", `, $ and \ take a backslash, % is
# doubled (it starts a field code), and the entry's own string rule doubles every backslash.
string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" program "${program}")
string(REPLACE "%" "%%" program "${program}")
string(REPLACE "\\" "\\\\" program "${program}")
set(HLV_DESKTOP_EXEC "\"${program}\"")
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/halvane.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${HLV_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
