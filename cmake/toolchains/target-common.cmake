# Shared part of the receiver toolchains; each toolchain file sets TALVO_TRIPLET and its CPU
# flags and then includes this one.
#
# TALVO_TARGET_ROOT (a -D option, or the environment variable of that name) is a folder holding
# the target's Python headers and libraries as Debian's packages of that architecture lay them
# out (cmake/target-root assembles one). The compiler keeps its own C and C++ headers and
# libraries; the root only adds Python. Without a root, the target's Python is looked for
# where the compiler's own target files are.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${TALVO_TRIPLET})
set(CMAKE_C_COMPILER ${TALVO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TALVO_TRIPLET}-g++)

if(NOT TALVO_TARGET_ROOT AND DEFINED ENV{TALVO_TARGET_ROOT})
  set(TALVO_TARGET_ROOT "$ENV{TALVO_TARGET_ROOT}")
endif()
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVO_TARGET_ROOT TALVO_CPU_FLAGS)

string(JOIN " " _talvo_flags ${TALVO_CPU_FLAGS})
if(TALVO_TARGET_ROOT)
  get_filename_component(TALVO_TARGET_ROOT "${TALVO_TARGET_ROOT}" ABSOLUTE)
  # Debian's pyconfig.h includes <TRIPLET/python3.11/pyconfig.h>: found in the root's include
  # folder, searched after the compiler's own headers so that its libc headers win.
  string(APPEND _talvo_flags " -idirafter ${TALVO_TARGET_ROOT}/usr/include")
  set(CMAKE_FIND_ROOT_PATH ${TALVO_TARGET_ROOT} /usr/${TALVO_TRIPLET})
  # The root's TRIPLET-python3.11-config is a shell script: it runs here and says where the
  # headers are and which file suffix the target's interpreter looks for.
  set(Python3_ROOT_DIR ${TALVO_TARGET_ROOT}/usr)
else()
  set(CMAKE_FIND_ROOT_PATH /usr/${TALVO_TRIPLET})
endif()
set(CMAKE_C_FLAGS_INIT "${_talvo_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_talvo_flags}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
