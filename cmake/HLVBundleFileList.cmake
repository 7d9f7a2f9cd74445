# cmake -DBUNDLE=<bundle folder> -DLEAVE_OUT=<path|path…> -P HLVBundleFileList.cmake
# Writes the bundle's marker: the list of every file and folder the bundle brings, which is what
# is installed and what an update may replace (HLVInstall/BundleLayout.h). LEAVE_OUT names
# the test-only programs the build tree's bundle holds and nothing installs.
cmake_minimum_required(VERSION 3.25)
set(marker "${BUNDLE}/.halvane-bundle")
string(REPLACE "|" ";" left_out "${LEAVE_OUT}")
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${BUNDLE}" "${BUNDLE}/*")
list(SORT entries)
set(text "halvane-bundle-files 1\n")
foreach(entry IN LISTS entries)
    if(entry STREQUAL ".halvane-bundle" OR entry IN_LIST left_out)
        continue()
    endif()
    if(IS_SYMLINK "${BUNDLE}/${entry}")
        # An update replaces regular files and folders only.
        message(FATAL_ERROR "the bundle holds a link: ${entry}")
    elseif(IS_DIRECTORY "${BUNDLE}/${entry}")
        string(APPEND text "${entry}/\n")
    else()
        string(APPEND text "${entry}\n")
    endif()
endforeach()
file(WRITE "${marker}.new" "${text}")
file(COPY_FILE "${marker}.new" "${marker}" ONLY_IF_DIFFERENT)
file(REMOVE "${marker}.new")
