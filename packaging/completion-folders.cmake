# Where each shell's completion goes for the install prefix
# CMAKE_INSTALL_PREFIX, so that the shell, as Debian 12 ships it, reads it
# without any setup:
#   bash  PREFIX/share/bash-completion/completions (bash-completion reads
#         /usr/share and /usr/local/share)
#   zsh   /usr: share/zsh/vendor-completions (Debian's own folder for
#         packages); any other prefix: share/zsh/site-functions (zsh reads
#         /usr/local/share/zsh/site-functions)
#   fish  /usr: share/fish/vendor_completions.d; /usr/local:
#         /etc/fish/completions, the folder fish keeps for the system's
#         administrator (fish reads no /usr/local folder unless
#         XDG_DATA_DIRS names it); any other prefix:
#         share/fish/vendor_completions.d, which the user names once.
# Included at install time, when the prefix is known for sure:
# `cmake --install --prefix` and cpack choose it then.
set(share "${CMAKE_INSTALL_PREFIX}/share")
set(bash_dir "${share}/bash-completion/completions")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zsh_dir "${share}/zsh/vendor-completions")
  set(fish_dir "${share}/fish/vendor_completions.d")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(zsh_dir "${share}/zsh/site-functions")
  set(fish_dir "/etc/fish/completions")
else()
  set(zsh_dir "${share}/zsh/site-functions")
  set(fish_dir "${share}/fish/vendor_completions.d")
endif()
