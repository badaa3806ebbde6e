# Read by cpack in a cross build (CPACK_PROJECT_CONFIG_FILE): the package's
# dependency on the C library, which dpkg-shlibdeps cannot tell for a
# target whose libc6 is not installed (a cross toolchain's libc belongs to
# a package of its own, libc6-arm64-cross say). It is what dpkg-shlibdeps
# finds for a native build: libc6 at least at the newest GLIBC_ symbol
# version that the executable takes; and the plugin's GnuTLS, at least at
# the version it was built with (CPACK_NTPCHECK_GNUTLS_VERSION).
execute_process(COMMAND "${CPACK_NTPCHECK_OBJDUMP}" -T "${CPACK_NTPCHECK_EXE}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${CPACK_NTPCHECK_EXE}")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)*" versions "${symbols}")
set(newest 0)
foreach(version IN LISTS versions)
  string(REPLACE "GLIBC_" "" version "${version}")
  if(version VERSION_GREATER newest)
    set(newest "${version}")
  endif()
endforeach()
if(newest VERSION_EQUAL 0)
  message(FATAL_ERROR "${CPACK_NTPCHECK_EXE} takes nothing of the C library")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest}), libgnutls30 (>= ${CPACK_NTPCHECK_GNUTLS_VERSION})")
