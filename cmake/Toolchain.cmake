# Compiler cache, linker and warning flags shared by every target.
# The cache settings travel with the tree, not with the machine: CI builds a clean clone in a
# folder of its own, with whatever cache directory (and so whatever ccache.conf) it is given.
# - base_dir: paths below the checkout are hashed relative to it, so a clone elsewhere hits;
# - sloppiness: what ccache needs to cache through the precompiled header (and to trust the
#   fresh timestamps of a new clone);
# - no hash_dir: objects with debug information are shared between clones as well.
# Test paths reach the code through agent_path_definitions (cmake/Helpers.cmake), never as
# absolute paths on the command line, which would defeat base_dir.
find_program(CCACHE_PROGRAM ccache)
find_program(ENV_PROGRAM env)
if(CCACHE_PROGRAM AND ENV_PROGRAM)
  set(_ccache_launcher ${ENV_PROGRAM}
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    CCACHE_NOHASHDIR=1
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache_launcher})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
    add_link_options(-fuse-ld=mold)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_link_options(-fuse-ld=mold)
  endif()
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Asio's and Beast's non-template code is compiled once, in libs/base (asio_compiled.cpp,
# beast_compiled.cpp, ssl/asio_ssl_compiled.cpp), not inline in each of the hundreds of units that
# include them. Every unit must see the same setting, so it is set here for the whole tree.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine-heavy code trips GCC 12's -Wmaybe-uninitialized falsely.
  add_compile_options(-Wno-maybe-uninitialized -fdiagnostics-color=auto)
endif()
# One rule for coroutines built by GCC 12: it can destroy the operand of `co_return co_await x;`
# twice, so a coroutine awaits into a local and returns that (`auto r = co_await x; co_return r;`).
# `make lint` (scripts/lint.sh) refuses the other form.

# Release builds: -O2 keeps the Beast/coroutine translation units affordable.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")

if(AGENT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer: a tree of its own (`make tsan`).
if(AGENT_TSAN)
  if(AGENT_SANITIZE)
    message(FATAL_ERROR "AGENT_TSAN and AGENT_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Asio ends each handler's call with a memory fence, which ThreadSanitizer neither supports
  # (GCC warns in every unit) nor needs: the hand-over between threads it checks is the
  # scheduler's lock, which it does see.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()

# CI keeps the release build free of warnings; a developer's own build only shows them, so that a
# newer compiler or a half-done change does not stop it.
if(AGENT_WERROR)
  add_compile_options(-Werror)
endif()

if(AGENT_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "AGENT_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
# A fuzz tree is its own build folder and builds only its fuzzers (the `fuzzers` target): every
# unit in it is instrumented alike, so the fuzzers link the ordinary module libraries (and share
# their precompiled header) instead of copies of them. The fuzzer's own main is linked only into
# the fuzz executables (agent_fuzzer in cmake/Helpers.cmake).
if(AGENT_FUZZ)
  if(AGENT_SANITIZE OR AGENT_TSAN)
    message(FATAL_ERROR "AGENT_FUZZ brings its own sanitizers: configure it without AGENT_SANITIZE or AGENT_TSAN")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
