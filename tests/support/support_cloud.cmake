# The cloud account service and the account web site faked on loopback, and
# a stand-in browser for the sign-in's opener.
add_library(kestro_test_cloud STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_cloud.cpp)
target_link_libraries(kestro_test_cloud PUBLIC kestro::test_http kestro::test_support kestro::platform
  PRIVATE kestro::net OpenSSL::Crypto)
kestro_target_defaults(kestro_test_cloud)
add_library(kestro::test_cloud ALIAS kestro_test_cloud)
