# Run at install time, after every file is installed: the record of a
# source install, in RECORD_DIR under the prefix (share/ntpcheck), where
# scripts/uninstall finds it whether or not the build folder is still
# there: install_manifest.txt, every file installed, these two among them,
# and install_folders.txt, the folders the install made (MADE_FOLDERS, from
# record-folders.cmake). What an earlier install to the same prefix
# recorded stays in them. A staged install (DESTDIR set: cpack's, or a
# packager's) records nothing, and so a package holds no record and cpack
# changes none.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
set(manifest "${RECORD_DIR}/install_manifest.txt")
set(folders_record "${RECORD_DIR}/install_folders.txt")
set(files ${CMAKE_INSTALL_MANIFEST_FILES} "${manifest}" "${folders_record}")
set(folders ${MADE_FOLDERS})
if(EXISTS "${manifest}")
  file(STRINGS "${manifest}" earlier)
  list(APPEND files ${earlier})
endif()
if(EXISTS "${folders_record}")
  file(STRINGS "${folders_record}" earlier)
  list(APPEND folders ${earlier})
endif()
list(REMOVE_DUPLICATES files)
list(REMOVE_DUPLICATES folders)
list(JOIN files "\n" files_text)
list(JOIN folders "\n" folders_text)
file(WRITE "${manifest}" "${files_text}\n")
file(WRITE "${folders_record}" "${folders_text}\n")
message(STATUS "Recorded: ${manifest}")
# The build folder's install_manifest.txt lists them too.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${manifest}" "${folders_record}")
