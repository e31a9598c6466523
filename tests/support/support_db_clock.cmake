# The database clock of a test process following a manual clock.
add_library(kestro_test_db_clock STATIC ${CMAKE_CURRENT_LIST_DIR}/db_clock.cpp)
target_link_libraries(kestro_test_db_clock PUBLIC kestro::test_support kestro::base PRIVATE kestro::sqlcipher)
kestro_target_defaults(kestro_test_db_clock)
add_library(kestro::test_db_clock ALIAS kestro_test_db_clock)
