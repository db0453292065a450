# 32-bit little-endian MIPS receivers (MIPS32 release 2, o32 calling convention; tune mips32el).
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(TALVO_TRIPLET mipsel-linux-gnu)
set(TALVO_CPU_FLAGS -march=mips32r2 -mabi=32)
include(${CMAKE_CURRENT_LIST_DIR}/target-common.cmake)
