# The test database: an encrypted temporary SQLCipher file.
add_library(kestro_test_db STATIC ${CMAKE_CURRENT_LIST_DIR}/test_db.cpp)
target_link_libraries(kestro_test_db PUBLIC kestro::test_support kestro::db kestro::db_pool)
kestro_target_defaults(kestro_test_db)
add_library(kestro::test_db ALIAS kestro_test_db)
