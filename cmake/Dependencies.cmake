# Third-party libraries. Debian packages are found the usual way; the
# npm-packaged ones come from ${KESTRO_DEPS_DIR}, filled by scripts/setup.sh.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(PkgConfig REQUIRED)

if(NOT EXISTS "${KESTRO_DEPS_DIR}/sqlcipher/sqlite3.c")
  message(FATAL_ERROR "Dependencies missing in ${KESTRO_DEPS_DIR}: run scripts/setup.sh first")
endif()

# Boost.Asio/Beast are header-only here; link this in the .cpp files' modules that use them.
add_library(kestro_boost INTERFACE)
target_link_libraries(kestro_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(kestro_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)
add_library(kestro::boost ALIAS kestro_boost)

# SQLCipher 4 (SQLite with page encryption) compiled into the program as one
# translation unit, always optimised and never instrumented: it is not our code.
add_library(kestro_sqlcipher STATIC ${KESTRO_DEPS_DIR}/sqlcipher/sqlite3.c)
target_include_directories(kestro_sqlcipher SYSTEM PUBLIC ${KESTRO_DEPS_DIR}/sqlcipher)
target_compile_options(kestro_sqlcipher PRIVATE -O2 -w -include stdint.h)
target_compile_definitions(kestro_sqlcipher
  PRIVATE _GNU_SOURCE SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
          SQLITE_ENABLE_COLUMN_METADATA
  PUBLIC SQLITE_HAS_CODEC SQLCIPHER_CRYPTO_OPENSSL SQLITE_ENABLE_FTS5)
target_link_libraries(kestro_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
add_library(kestro::sqlcipher ALIAS kestro_sqlcipher)

# ONNX Runtime C headers (the library itself is loaded at run time).
add_library(kestro_onnxruntime_headers INTERFACE)
target_include_directories(kestro_onnxruntime_headers SYSTEM INTERFACE ${KESTRO_DEPS_DIR}/include/onnxruntime)
add_library(kestro::onnxruntime_headers ALIAS kestro_onnxruntime_headers)

# Libraries the program loads at run time live beside the executable.
set(KESTRO_RUNTIME_LIBS vec0.so libonnxruntime.so.1 libpdfium.so)
foreach(_lib IN LISTS KESTRO_RUNTIME_LIBS)
  if(EXISTS "${KESTRO_DEPS_DIR}/lib/${_lib}")
    configure_file("${KESTRO_DEPS_DIR}/lib/${_lib}" "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${_lib}" COPYONLY)
  endif()
endforeach()
file(MAKE_DIRECTORY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources")
# cr-sqlite, built by the setup from its source, is looked for in resources/.
if(EXISTS "${KESTRO_DEPS_DIR}/lib/crsqlite.so")
  configure_file("${KESTRO_DEPS_DIR}/lib/crsqlite.so" "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources/crsqlite.so" COPYONLY)
endif()

# Companion programs ship beside the executable too.
if(EXISTS "${KESTRO_DEPS_DIR}/bin/llama-server")
  configure_file("${KESTRO_DEPS_DIR}/bin/llama-server" "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/llama-server" COPYONLY)
endif()

# BLAKE3: the official C implementation as Debian ships it (librust-blake3-dev),
# compiled here, never copied into the tree. Each SIMD variant is built with
# its own instruction set; the library picks one at run time.
set(KESTRO_BLAKE3_DIR "/usr/share/cargo/registry/blake3-1.3.1/c" CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS "${KESTRO_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources missing in ${KESTRO_BLAKE3_DIR}: run scripts/setup.sh first")
endif()
add_library(kestro_blake3 STATIC
  ${KESTRO_BLAKE3_DIR}/blake3.c ${KESTRO_BLAKE3_DIR}/blake3_dispatch.c ${KESTRO_BLAKE3_DIR}/blake3_portable.c
  ${KESTRO_BLAKE3_DIR}/blake3_sse2.c ${KESTRO_BLAKE3_DIR}/blake3_sse41.c ${KESTRO_BLAKE3_DIR}/blake3_avx2.c
  ${KESTRO_BLAKE3_DIR}/blake3_avx512.c)
set_source_files_properties(${KESTRO_BLAKE3_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS "-msse2")
set_source_files_properties(${KESTRO_BLAKE3_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS "-msse4.1")
set_source_files_properties(${KESTRO_BLAKE3_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS "-mavx2")
set_source_files_properties(${KESTRO_BLAKE3_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
target_include_directories(kestro_blake3 SYSTEM PUBLIC ${KESTRO_BLAKE3_DIR})
target_compile_options(kestro_blake3 PRIVATE -O2 -w)
add_library(kestro::blake3 ALIAS kestro_blake3)
