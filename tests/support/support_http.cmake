# The fake HTTP server that tests script (loopback only, free port).
add_library(kestro_test_http STATIC fake_http_server.cpp)
target_include_directories(kestro_test_http PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(kestro_test_http PUBLIC Threads::Threads)
kestro_target_defaults(kestro_test_http)
add_library(kestro::test_http ALIAS kestro_test_http)
