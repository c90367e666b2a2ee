# SPDX-License-Identifier: MIT
# How this x86_64 machine runs the target's programs, for a cross build whose
# preset names none: natively for 32-bit x86, else under qemu-user, found
# where it is installed (qemu-CPU-static on Debian 12 and 13, qemu-CPU, itself
# static, later). The programs run on the target's own C library where it is
# installed beside ours (multiarch), and on the cross compiler's copy where
# the release publishes none (riscv64 on Debian 12), never on both.
# Only the tests run programs of the target, so a build without them (a
# Debian package's) needs none.
if(NOT CMAKE_CROSSCOMPILING OR DEFINED CACHE{CMAKE_CROSSCOMPILING_EMULATOR}
   OR CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86_64)$")
  return()
endif()
# qemu names 32-bit Arm "arm" whatever the version (Debian's build says armv7l).
string(REGEX REPLACE "^arm.*" "arm" cpu ${CMAKE_SYSTEM_PROCESSOR})
find_program(PTFORK_QEMU NAMES qemu-${cpu}-static qemu-${cpu} PATHS /usr/bin NO_DEFAULT_PATH
  DOC "qemu-user for ${cpu}")
if(NOT PTFORK_QEMU)
  if(PTFORK_BUILD_TESTS)
    message(FATAL_ERROR "No qemu-user for ${cpu} (qemu-${cpu}-static or qemu-${cpu}) to run "
      "the tests: scripts/deps.sh test installs it")
  endif()
  return()
endif()
set(emulator ${PTFORK_QEMU})
set(arch ${CMAKE_LIBRARY_ARCHITECTURE})
if(PTFORK_LIBC STREQUAL "glibc" AND NOT EXISTS /usr/lib/${arch}/libc.so.6
   AND IS_DIRECTORY /usr/${arch}/lib)
  list(APPEND emulator -L /usr/${arch})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${emulator}" CACHE STRING
  "Runs the target's programs here (found by cmake/emulator.cmake)")
unset(cpu)
unset(arch)
unset(emulator)
