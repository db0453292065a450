# 32-bit ARM receivers with hard float: ARMv7-A with NEON (image tune armv7ahf-neon), which the
# images of Cortex-A7, A9 and A15 tunes all accept. Nothing newer than a Cortex-A9 has: no
# VFPv4 and no integer divide, which a Cortex-A15 build may use.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TALVO_TRIPLET arm-linux-gnueabihf)
set(TALVO_CPU_FLAGS -march=armv7-a -mfpu=neon -mfloat-abi=hard)
include(${CMAKE_CURRENT_LIST_DIR}/target-common.cmake)
