# Cross build for aarch64 Linux with clang (the code needs -fblocks, which gcc
# lacks), Debian's cross libstdc++ and binutils, and the :arm64 multiarch
# libraries; scripts/setup-arm64.sh installs them. BlocksRuntime's arm64
# packages cannot be installed beside the host's, so they are unpacked into a
# folder of their own: build/arm64-deps, or what RINGFOLD_ARM64_EXTRA names. The tests run under
# qemu-user: scripts/with-aarch64-binfmt.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
# Where scripts/setup-arm64.sh unpacks them, unless RINGFOLD_ARM64_EXTRA says otherwise.
if(DEFINED ENV{RINGFOLD_ARM64_EXTRA})
  set(extra $ENV{RINGFOLD_ARM64_EXTRA})
else()
  get_filename_component(extra ${CMAKE_CURRENT_LIST_DIR}/../build/arm64-deps ABSOLUTE)
endif()
if(EXISTS ${extra}/usr)
  list(APPEND CMAKE_FIND_ROOT_PATH ${extra})
  list(APPEND CMAKE_PREFIX_PATH ${extra}/usr)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config (libplist-2.0) answers for the target's libraries only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${triple}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
find_program(RINGFOLD_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RINGFOLD_QEMU_AARCH64})
