# Run at install time (install(SCRIPT)): the completions of bash, zsh and
# fish, each where completion-folders.cmake says. Expects SOURCE_DIR, the
# project's source folder.
include("${CMAKE_CURRENT_LIST_DIR}/completion-folders.cmake")
file(INSTALL "${SOURCE_DIR}/completion/ntpcheck.bash" DESTINATION "${bash_dir}" RENAME ntpcheck)
file(INSTALL "${SOURCE_DIR}/completion/_ntpcheck" DESTINATION "${zsh_dir}")
file(INSTALL "${SOURCE_DIR}/completion/ntpcheck.fish" DESTINATION "${fish_dir}")
