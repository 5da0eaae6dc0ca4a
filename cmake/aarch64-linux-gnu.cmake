# Cross build for the tablet: Debian's aarch64-linux-gnu g++ with the multiarch arm64
# libraries (liblz4-dev:arm64, libxxhash-dev:arm64, libgtest-dev:arm64) under
# /usr/lib/aarch64-linux-gnu. Programs built here run on the build machine under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and package files come from the arm64 multiarch tree and the cross
# compiler's own sysroot only, never from the build machine's; build tools from the build machine.
set(CMAKE_FIND_ROOT_PATH / /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and gtest's test discovery run under user-mode emulation. The build is static,
# so the emulator needs no arm64 library tree of its own.
find_program(PIXRELAY_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PIXRELAY_QEMU_AARCH64})
