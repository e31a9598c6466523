# Commands delivered in process through the real dispatcher, with a pool on a
# migrated test database in the managed state.
add_library(kestro_test_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/command_harness.cpp)
target_link_libraries(kestro_test_commands PUBLIC kestro::test_db kestro::db_pool kestro::shell)
kestro_target_defaults(kestro_test_commands)
add_library(kestro::test_commands ALIAS kestro_test_commands)
