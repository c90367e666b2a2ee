# SPDX-License-Identifier: MIT
# The GNU C library the build is for, from its own header. The shared library
# needs 2.35: it looks objects up with _dl_find_object (2.35), which is safe in
# a signal handler and takes no loader lock, reads __libc_single_threaded
# (2.32), and calls dlopen, dlvsym, pthread_once and pthread_sigmask from libc
# itself (2.34). The static archive needs none of them. (Tests tell the check
# a version with PTFORK_GLIBC_VERSION_OVERRIDE.)
set(PTFORK_GLIBC_MINIMUM 2.35)
set(PTFORK_GLIBC_VERSION_OVERRIDE "" CACHE STRING
  "The glibc version to assume instead of the compiler's (for testing the check)")
mark_as_advanced(PTFORK_GLIBC_VERSION_OVERRIDE)
if(PTFORK_GLIBC_VERSION_OVERRIDE)
  set(PTFORK_GLIBC_VERSION ${PTFORK_GLIBC_VERSION_OVERRIDE})
else()
  set(probe ${PROJECT_BINARY_DIR}/glibc-version.c)
  file(WRITE ${probe} "#include <features.h>\nptfork_glibc __GLIBC__.__GLIBC_MINOR__\n")
  separate_arguments(flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${flags} -E -P ${probe}
    OUTPUT_VARIABLE out RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT out MATCHES "ptfork_glibc ([0-9]+) *\\. *([0-9]+)")
    message(FATAL_ERROR "${CMAKE_C_COMPILER} does not build for the GNU C library")
  endif()
  set(PTFORK_GLIBC_VERSION ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
endif()
message(STATUS "Building for glibc ${PTFORK_GLIBC_VERSION}")
if(PTFORK_SHARED AND PTFORK_GLIBC_VERSION VERSION_LESS PTFORK_GLIBC_MINIMUM)
  # Indented, so that CMake prints it as the one line it is.
  message(FATAL_ERROR " ptfork's shared library needs glibc ${PTFORK_GLIBC_MINIMUM} or later, "
    "not ${PTFORK_GLIBC_VERSION}: -DPTFORK_SHARED=OFF builds the static archive alone, "
    "whose fork and pthread_atfork serve the program that links it (no preloading)")
endif()
