# Compiler launcher, linker and warning sets.

find_program(KESTRO_CCACHE ccache)
if(KESTRO_CCACHE)
  # Hits across clones in other folders: paths are rewritten relative to the
  # source root and the working directory is not hashed.
  set(CMAKE_C_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${PROJECT_SOURCE_DIR};CCACHE_NOHASHDIR=1;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${KESTRO_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_C_COMPILER_LAUNCHER}")
endif()

find_program(KESTRO_LLD ld.lld)
if(KESTRO_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Relative source paths in debug info and macros so object files do not
# depend on where the tree was cloned.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

set(KESTRO_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KESTRO_WARNINGS -Wshadow=local -Wno-maybe-uninitialized)
  # GCC 12 optimising std::string's operator+ reports overlapping copies that
  # cannot happen (its bug 105329). Off for every build type: the warning
  # depends on the optimisation level (-O1 to -O3, with or without debug
  # info), and each optimised build the start command or a user may choose
  # would otherwise stop on it.
  list(APPEND KESTRO_WARNINGS -Wno-restrict)
else()
  list(APPEND KESTRO_WARNINGS -Wshadow-uncaptured-local)
endif()

set(KESTRO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
