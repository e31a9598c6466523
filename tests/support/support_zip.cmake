# Zip archives made by tests (libarchive's writer).
pkg_check_modules(KESTRO_TEST_ZIP_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
add_library(kestro_test_zip STATIC ${CMAKE_CURRENT_LIST_DIR}/test_zip.cpp)
target_link_libraries(kestro_test_zip PUBLIC kestro::test_support PRIVATE PkgConfig::KESTRO_TEST_ZIP_ARCHIVE)
kestro_target_defaults(kestro_test_zip)
add_library(kestro::test_zip ALIAS kestro_test_zip)
