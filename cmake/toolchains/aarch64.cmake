# 64-bit ARM receivers (tune aarch64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TALVO_TRIPLET aarch64-linux-gnu)
set(TALVO_CPU_FLAGS)
include(${CMAKE_CURRENT_LIST_DIR}/target-common.cmake)
