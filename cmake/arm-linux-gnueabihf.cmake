# Cross build for the tablet: Debian's arm-linux-gnueabihf g++ with the multiarch armhf
# libraries (liblz4-dev:armhf, libxxhash-dev:armhf, libgtest-dev:armhf) under
# /usr/lib/arm-linux-gnueabihf. Programs built here run on the build machine under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries, headers and package files come from the armhf multiarch tree and the cross
# compiler's own sysroot only, never from the build machine's; build tools from the build machine.
set(CMAKE_FIND_ROOT_PATH / /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and gtest's test discovery run under user-mode emulation. The build is static,
# so the emulator needs no armhf library tree of its own.
find_program(PIXRELAY_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PIXRELAY_QEMU_ARM})
