# SPDX-License-Identifier: MIT
# The build for musl (PTFORK_LIBC=musl), included from the top-level list.
#
# The C compiler is musl's driver for the architecture (Debian's musl-dev
# ships one per architecture, a wrapper around the GNU cross compiler with
# musl-gcc.specs), so C code compiles and links against musl as it is. There
# is no C++ runtime for musl, so the unit and the port compile with the GNU
# C++ compiler against musl's headers through the same specs, with no C++
# library header, and every target links with the C driver.

set(libc_arch ${CMAKE_LIBRARY_ARCHITECTURE})
if(NOT libc_arch)
  set(libc_arch ${CMAKE_C_LIBRARY_ARCHITECTURE})
endif()
set(PTFORK_MUSL_ROOT /usr/lib/${libc_arch} CACHE PATH
  "Where musl's start files, libc.a and musl-gcc.specs are")
if(NOT EXISTS ${PTFORK_MUSL_ROOT}/musl-gcc.specs OR NOT EXISTS ${PTFORK_MUSL_ROOT}/libc.a)
  message(FATAL_ERROR "No musl for '${libc_arch}' in ${PTFORK_MUSL_ROOT}: install musl-dev for it")
endif()

foreach(part ${ptfork_parts})
  target_compile_options(${part} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-specs=${PTFORK_MUSL_ROOT}/musl-gcc.specs -nostdinc++>)
endforeach()
# Thread-local state by TLS descriptors on x86_64 and i386, where musl's
# dynamic linker resolves them: in an object loaded at start a read is two
# instructions behind one call, where __tls_get_addr looks the block up in the
# thread's vector each time; in one loaded late it reads through the vector,
# which musl fills for every thread at load, as before. aarch64 uses them
# already. On 32-bit Arm, descriptors built here go wrong with musl 1.2.3
# (tried under qemu-user: a new process of a fork of the preloaded library
# runs its child handlers twice), and ppc64el, s390x and riscv64 have none
# here: the default model stays there.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  foreach(part ${ptfork_parts})
    target_compile_options(${part} PRIVATE -mtls-dialect=gnu2)
  endforeach()
endif()
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  # GCC's outline atomics call into libgcc, whose run-time check of the CPU
  # is written for the GNU C library. For the parts made already and for every
  # target after them.
  foreach(part ${ptfork_parts})
    target_compile_options(${part} PRIVATE -mno-outline-atomics)
  endforeach()
  add_compile_options(-mno-outline-atomics)
endif()

# musl's loader looks symbols up by name alone, so the export map has our own
# version node and no C library's.
set(PTFORK_LIBC_NODES "")
set(PTFORK_LIBC_BASE "")
set(PTFORK_LIBC_ATFORK "")

# A fully static program links musl's libc.a, whose fork is the one that
# takes musl's allocator and internal locks around the duplication. Our fork
# takes that name, so the archive carries musl's own fork object under another
# name (__ptfork_musl_fork), taken from the libc.a it is built against. That
# object works with its own musl only, so the archive also records that musl's
# version, as its libc.a names itself, and a program linked with another musl
# refuses to start, naming both (docs/musl.md).
set(musl_version_dir ${PROJECT_BINARY_DIR}/musl-version)
file(MAKE_DIRECTORY ${musl_version_dir})
execute_process(COMMAND ${CMAKE_AR} x ${PTFORK_MUSL_ROOT}/libc.a version.lo
  WORKING_DIRECTORY ${musl_version_dir} RESULT_VARIABLE status ERROR_QUIET)
set(PTFORK_MUSL_VERSION "")
if(status EQUAL 0 AND EXISTS ${musl_version_dir}/version.lo)
  file(STRINGS ${musl_version_dir}/version.lo PTFORK_MUSL_VERSION LENGTH_MINIMUM 5
    REGEX "^[0-9]+\\.[0-9]+\\.[0-9]+[^ ]*$" LIMIT_COUNT 1)
endif()
if(NOT PTFORK_MUSL_VERSION)
  message(FATAL_ERROR "${PTFORK_MUSL_ROOT}/libc.a names no musl version (version.lo)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PTFORK_MUSL_ROOT}/libc.a)
target_compile_definitions(ptfork_port PRIVATE PTFORK_MUSL_VERSION="${PTFORK_MUSL_VERSION}")
# The archive resets stream locks in the new process through its musl's FILE
# layout and open-file list, with no check at run time: the musls whose
# layout is known. With another, it leaves the streams as musl's fork does
# (docs/musl.md).
set(PTFORK_MUSL_KNOWN_LAYOUTS 1.2.3 1.2.4 1.2.5)
string(REGEX REPLACE "^([0-9]+\\.[0-9]+\\.[0-9]+).*" "\\1" musl_release "${PTFORK_MUSL_VERSION}")
if(musl_release IN_LIST PTFORK_MUSL_KNOWN_LAYOUTS)
  target_compile_definitions(ptfork_port PRIVATE PTFORK_MUSL_STREAMS_KNOWN=1)
else()
  message(WARNING "musl ${PTFORK_MUSL_VERSION}: its FILE layout is not known to libptfork.a, "
    "which will leave stream locks in new processes as musl's fork leaves them")
endif()
message(STATUS "musl ${PTFORK_MUSL_VERSION} in ${PTFORK_MUSL_ROOT}")

set(musl_fork ${PROJECT_BINARY_DIR}/musl-fork.o)
add_custom_command(OUTPUT ${musl_fork}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/musl-fork
  COMMAND ${CMAKE_COMMAND} -E chdir ${PROJECT_BINARY_DIR}/musl-fork
    ${CMAKE_AR} x ${PTFORK_MUSL_ROOT}/libc.a fork.lo
  COMMAND ${CMAKE_OBJCOPY} --redefine-sym fork=__ptfork_musl_fork
    ${PROJECT_BINARY_DIR}/musl-fork/fork.lo ${musl_fork}
  DEPENDS ${PTFORK_MUSL_ROOT}/libc.a
  COMMENT "Taking musl's fork object from ${PTFORK_MUSL_ROOT}/libc.a"
  VERBATIM)
set_source_files_properties(${musl_fork} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
set(PTFORK_STATIC_EXTRA_OBJECTS ${musl_fork})
