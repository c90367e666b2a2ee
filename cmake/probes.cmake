# SPDX-License-Identifier: MIT
# The static probe points (platform/probes.h), from Debian's
# systemtap-sdt-dev, which puts <sys/sdt.h> in each architecture's multiarch
# include directory. Cross compilers and musl's driver search none of those,
# and that directory also holds the GNU C library's own headers, so the two
# files the unit needs are copied into a directory of their own. The header
# is the same text for every architecture: where the target's own package is
# not installed (riscv64, where the release publishes none), the host's
# serves. musl has no C++ library, whose <cstddef> the header includes for
# size_t alone: the musl build gets one that is the C header.
set(probes_arch ${CMAKE_LIBRARY_ARCHITECTURE})
if(NOT probes_arch)
  set(probes_arch ${CMAKE_C_LIBRARY_ARCHITECTURE})
endif()
# musl's names for an architecture are the GNU C library's with "musl" for "gnu".
string(REPLACE "-linux-musl" "-linux-gnu" probes_arch "${probes_arch}")
file(GLOB probes_any /usr/include/*-linux-*/sys/sdt.h)
set(probes_header "")
foreach(candidate /usr/include/${probes_arch}/sys/sdt.h /usr/include/sys/sdt.h ${probes_any})
  if(EXISTS ${candidate} AND NOT probes_header)
    set(probes_header ${candidate})
  endif()
endforeach()

if(PTFORK_PROBES STREQUAL "OFF")
  set(PTFORK_WITH_PROBES OFF)
elseif(probes_header)
  set(PTFORK_WITH_PROBES ON)
elseif(PTFORK_PROBES STREQUAL "ON")
  message(FATAL_ERROR "PTFORK_PROBES is ON but no <sys/sdt.h> is installed: "
    "install systemtap-sdt-dev, or configure with -DPTFORK_PROBES=OFF")
elseif(PTFORK_PROBES STREQUAL "AUTO")
  set(PTFORK_WITH_PROBES OFF)
  message(STATUS "No <sys/sdt.h> (systemtap-sdt-dev): built without static probes")
else()
  message(FATAL_ERROR "PTFORK_PROBES is AUTO, ON or OFF, not '${PTFORK_PROBES}'")
endif()

if(PTFORK_WITH_PROBES)
  get_filename_component(probes_dir ${probes_header} DIRECTORY)
  set(probes_include ${PROJECT_BINARY_DIR}/probes-include)
  configure_file(${probes_dir}/sdt.h ${probes_include}/sys/sdt.h COPYONLY)
  if(EXISTS ${probes_dir}/sdt-config.h)
    configure_file(${probes_dir}/sdt-config.h ${probes_include}/sys/sdt-config.h COPYONLY)
  endif()
  if(PTFORK_LIBC STREQUAL "musl")
    file(WRITE ${probes_include}/cstddef "#include <stddef.h>\n")
  endif()
  message(STATUS "Static probes from ${probes_header}")
  foreach(part ${ptfork_parts})
    target_include_directories(${part} SYSTEM PRIVATE ${probes_include})
    target_compile_definitions(${part} PRIVATE PTFORK_PROBES=1)
  endforeach()
endif()
