# 32-bit ARM receivers with hard float (Cortex-A15 class, image tune cortexa15hf-neon-vfpv4).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TALVO_TRIPLET arm-linux-gnueabihf)
set(TALVO_CPU_FLAGS -mcpu=cortex-a15 -mfpu=neon-vfpv4 -mfloat-abi=hard)
include(${CMAKE_CURRENT_LIST_DIR}/target-common.cmake)
