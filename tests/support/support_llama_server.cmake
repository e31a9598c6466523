# The setup script's llama-server started with a model, for the tests and
# benchmarks that need the real server.
add_library(kestro_test_llama_server STATIC ${CMAKE_CURRENT_LIST_DIR}/llama_server.cpp)
target_include_directories(kestro_test_llama_server PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(kestro_test_llama_server PUBLIC kestro::platform kestro::base)
kestro_target_defaults(kestro_test_llama_server)
add_library(kestro::test_llama_server ALIAS kestro_test_llama_server)
