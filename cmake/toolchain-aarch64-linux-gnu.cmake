# Cross build for aarch64-linux-gnu with Debian's cross compiler and the multi-arch development
# packages of that architecture (dpkg --add-architecture; scripts/install-deps.sh cross).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The target's libraries live in the multi-arch directories of the build machine
# (/usr/lib/TRIPLET, /usr/include/TRIPLET), which CMAKE_LIBRARY_ARCHITECTURE selects;
# its C library comes with the compiler under /usr/TRIPLET.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Test programs run under qemu-user, no binfmt needed. The dynamic loader is the one of
# the multi-arch libc6 package beside the libraries: the older one under /usr/TRIPLET
# (qemu's -L) does not match that libc and hangs at the first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
