# cmake -DIN=PAGE -DOUT=FILE -DVERSION=V -P man-version.cmake
# Writes the man page with the program's version in its header line: the
# source says "ntpcheck" where the installed page says "ntpcheck V".
file(READ "${IN}" page)
string(REGEX REPLACE "(\n\\.TH [^\n]*) \"ntpcheck\" " "\\1 \"ntpcheck ${VERSION}\" " page "${page}")
if(NOT page MATCHES "\"ntpcheck ${VERSION}\"")
  message(FATAL_ERROR "${IN} has no header line .TH ... \"ntpcheck\" ...")
endif()
file(WRITE "${OUT}" "${page}")
