# The fake Ollama: in process (kestro::test_ollama) and as the program
# fake-ollama beside the tests.
add_library(kestro_test_ollama STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_ollama.cpp)
target_link_libraries(kestro_test_ollama PUBLIC kestro::test_http kestro::base fmt::fmt)
kestro_target_defaults(kestro_test_ollama)
add_library(kestro::test_ollama ALIAS kestro_test_ollama)

if(KESTRO_TESTS)
  add_executable(fake-ollama ${CMAKE_CURRENT_LIST_DIR}/fake_ollama_main.cpp)
  target_link_libraries(fake-ollama PRIVATE kestro::test_ollama)
  kestro_target_defaults(fake-ollama)
endif()
