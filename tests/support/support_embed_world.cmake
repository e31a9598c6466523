# The agent's embedding test world: a vault with the fixture embedder, fake
# backends and a scripted task executor.
if(KESTRO_TESTS AND TARGET vault_engine_fixtures)
  add_library(kestro_test_embed_world STATIC ${CMAKE_CURRENT_LIST_DIR}/embed_test_world.cpp
              ${CMAKE_CURRENT_LIST_DIR}/fake_executor.cpp)
  target_link_libraries(kestro_test_embed_world
    PUBLIC kestro::agent kestro::test_vector_index kestro::test_http kestro::test_support kestro::platform
    PRIVATE kestro::onnx_embed kestro::embed_now kestro::vault_index fmt::fmt GTest::gtest)
  kestro_target_defaults(kestro_test_embed_world)
  add_library(kestro::test_embed_world ALIAS kestro_test_embed_world)
endif()
