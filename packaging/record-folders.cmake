# Run at install time, before anything is installed: notes each folder that
# the install is about to make (the destination folders that do not exist
# yet, and their missing parents), with DESTDIR in front, beside those that
# earlier installs noted, so that scripts/uninstall removes those and no
# other. (cpack's installs go to a folder of its own, which it removes.)
# Expects RECORD, the file to add to, and FOLDERS, the destinations of the
# files under the prefix.
include("${CMAKE_CURRENT_LIST_DIR}/completion-folders.cmake")
set(made)
if(EXISTS "${RECORD}")
  file(STRINGS "${RECORD}" made)
endif()
foreach(folder IN LISTS FOLDERS ITEMS "${bash_dir}" "${zsh_dir}" "${fish_dir}")
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  while(NOT EXISTS "$ENV{DESTDIR}${folder}" AND NOT folder STREQUAL "/")
    list(APPEND made "$ENV{DESTDIR}${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
list(JOIN made "\n" lines)
file(WRITE "${RECORD}" "${lines}\n")
