# Run at install time, before anything is installed: notes in MADE_FOLDERS
# each folder that the install is about to make (the destination folders
# that do not exist yet, and their missing parents), for
# record-install.cmake, which runs last, to record; scripts/uninstall then
# removes those folders and no other. Expects FOLDERS, the destinations of
# the files under the prefix. A staged install (DESTDIR set: cpack's, or a
# packager's) notes nothing: its files become a package's, which its
# package manager removes.
include("${CMAKE_CURRENT_LIST_DIR}/completion-folders.cmake")
set(MADE_FOLDERS)
if("$ENV{DESTDIR}" STREQUAL "")
  foreach(folder IN LISTS FOLDERS ITEMS "${bash_dir}" "${zsh_dir}" "${fish_dir}")
    if(NOT IS_ABSOLUTE "${folder}")
      set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
    endif()
    while(NOT EXISTS "${folder}" AND NOT folder STREQUAL "/")
      list(APPEND MADE_FOLDERS "${folder}")
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()
endif()
