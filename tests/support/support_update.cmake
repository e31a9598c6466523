# Signed update packages (Debian's minisign, tar with zstd).
add_library(kestro_test_update STATIC ${CMAKE_CURRENT_LIST_DIR}/update_packages.cpp)
target_link_libraries(kestro_test_update PUBLIC kestro::test_support PRIVATE OpenSSL::Crypto)
kestro_target_defaults(kestro_test_update)
add_library(kestro::test_update ALIAS kestro_test_update)
