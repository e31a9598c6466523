# A network namespace of the test's own (root only; tests skip without it).
add_library(kestro_test_net_namespace STATIC ${CMAKE_CURRENT_LIST_DIR}/net_namespace.cpp)
target_link_libraries(kestro_test_net_namespace PUBLIC kestro::test_support)
kestro_target_defaults(kestro_test_net_namespace)
add_library(kestro::test_net_namespace ALIAS kestro_test_net_namespace)
