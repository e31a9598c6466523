# A test database with the vector index's tables and rows the tests choose.
add_library(kestro_test_vector_index STATIC ${CMAKE_CURRENT_LIST_DIR}/index_test_db.cpp)
target_link_libraries(kestro_test_vector_index
  PUBLIC kestro::test_db kestro::db_pool kestro::vault_index GTest::gtest
  PRIVATE kestro::db_store kestro::text)
kestro_target_defaults(kestro_test_vector_index)
add_library(kestro::test_vector_index ALIAS kestro_test_vector_index)
