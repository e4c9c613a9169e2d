# Cross build for macOS on this Linux machine. zig compiles C++20 against macOS's
# own C library headers and links against the interface of its system library
# (a text stub), so no Apple SDK is needed:
#   cmake -S . -B build-macos-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/macos-toolchain.cmake \
#     -DQUENVAR_ZIG="$(scripts/setup --zig-path)" -DQUENVAR_MACOS_ARCH=arm64   # or amd64
# scripts/build-macos builds both and joins them into one universal executable.
set(CMAKE_SYSTEM_NAME Darwin)

# The oldest macOS the program runs on. Without it zig targets the newest.
set(QUENVAR_MACOS_MIN_VERSION 11.0)

if(NOT QUENVAR_ZIG)
  message(FATAL_ERROR "QUENVAR_ZIG must name the zig executable (scripts/setup --zig-path)")
endif()
if(QUENVAR_MACOS_ARCH STREQUAL "arm64")
  set(_quenvar_cpu aarch64)
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(QUENVAR_MACOS_ARCH STREQUAL "amd64")
  set(_quenvar_cpu x86_64)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "QUENVAR_MACOS_ARCH must be arm64 or amd64, not '${QUENVAR_MACOS_ARCH}'")
endif()
# The compile checks run this file again in a project of their own.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENVAR_ZIG QUENVAR_MACOS_ARCH)

set(_quenvar_target ${_quenvar_cpu}-macos.${QUENVAR_MACOS_MIN_VERSION})
# Every definition the build compiles is hidden (libc++'s headers carry no visibility
# of their own here: zig turns their annotations off), so that no template
# instantiation of ours is coalesced with the system's libc++. The build's folders
# are left out of what is compiled (__FILE__, debug information): the source tree
# is ".", the build folder "build", wherever either lies (zig's own libc++ objects,
# built in its cache, name that cache in their line tables, which only the dSYM
# holds). Where two maps match a path the last one given wins, so the build folder's
# comes last: a build folder inside the source tree would otherwise be named by its
# place there, and two builds of the same sources in two folders would differ. Line tables go
# into the objects, from which scripts/package makes the dSYM; the program it ships
# is stripped. The flags are part of the compiler command, so that CMAKE_CXX_FLAGS
# given on the command line cannot drop them.
get_filename_component(_quenvar_source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(_quenvar_cxx_flags
    -fvisibility=hidden -fvisibility-inlines-hidden -gline-tables-only
    -ffile-prefix-map=${_quenvar_source}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
set(CMAKE_CXX_COMPILER "${QUENVAR_ZIG}" c++ -target ${_quenvar_target} ${_quenvar_cxx_flags})
# zig's headers for macOS lose macros in strict ISO mode: after <cmath>, <cfloat>
# defines no FLT_MAX, and after <cfloat>, <cmath> no INFINITY (each sets the
# other's include guard on a partial pass). The GNU dialect takes the whole of
# <float.h> in one pass.
set(CMAKE_CXX_EXTENSIONS ON)

# Archives in the form macOS's linker reads, made by zig's own archiver.
set(CMAKE_CXX_ARCHIVE_CREATE "\"${QUENVAR_ZIG}\" ar qc <TARGET> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "\"${QUENVAR_ZIG}\" ar q <TARGET> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "\"${QUENVAR_ZIG}\" ranlib <TARGET>")

# Executables are linked by zig's own linker driver, which signs them ad hoc:
# arm64 always (macOS on Apple silicon runs no unsigned code), x86_64 only when
# given entitlements to embed, so there it is given an empty set
# (cmake/macos/entitlements.plist). Its libc++ is linked in statically, built
# optimised whatever the build type.
if(QUENVAR_MACOS_ARCH STREQUAL "amd64")
  set(_quenvar_sign "--entitlements \"${CMAKE_CURRENT_LIST_DIR}/macos/entitlements.plist\"")
else()
  set(_quenvar_sign "")
endif()
# cmake/macos/macho_fixup.py then finishes what it made: no weak binding of a name
# the program does not export (zig's linker binds libc++'s hidden vtables weakly,
# which dyld would resolve to the system's libc++), a UUID that does not depend on
# the build's folder, and the signature's page hashes brought up to date.
set(CMAKE_CXX_LINK_EXECUTABLE
    "\"${QUENVAR_ZIG}\" build-exe -target ${_quenvar_target} -OReleaseFast -lc++ -headerpad_max_install_names ${_quenvar_sign} <OBJECTS> <LINK_LIBRARIES> -femit-bin=<TARGET>"
    "python3 \"${CMAKE_CURRENT_LIST_DIR}/macos/macho_fixup.py\" <TARGET>")

# The compile checks compile without linking: an unoptimised object calls into
# zig's undefined-behaviour runtime, which the link above leaves out.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Nothing of this machine's libraries or headers may be found for the target:
# the build names each outside header folder it uses itself.
set(CMAKE_FIND_ROOT_PATH /nonexistent)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
