# The built program serving commands from a private home, for tests that
# prove commands through the real dispatcher and pool. Tests that use it
# depend on the kestro_desktop target.
add_library(kestro_test_served_program STATIC ${CMAKE_CURRENT_LIST_DIR}/served_program.cpp)
target_link_libraries(kestro_test_served_program
  PUBLIC kestro::test_support kestro::db_pool kestro::platform
  PRIVATE kestro::identity kestro::test_http)
kestro_target_defaults(kestro_test_served_program)
add_library(kestro::test_served_program ALIAS kestro_test_served_program)
