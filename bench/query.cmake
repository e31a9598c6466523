# The question pipeline's own cost beside the peers it wraps or stands in
# for, on data written from a seed: questions through submit_query against
# the same messages posted straight to the setup script's llama-server (with
# the pipeline's stage split), questions at once against fakes with the
# locks' holds and waits, the semantic-cache lookup against simdjson, the
# intent-memory neighbours against faiss IndexFlatIP, the spell corrector
# against hunspell, the full-text half's query forms, and keyless web search
# against loopback fakes. Run it with scripts/bench.sh query_bench;
# it never runs in CI. Needs Debian's libsimdjson-dev, libfaiss-dev and
# libhunspell-dev.
find_package(simdjson REQUIRED)
find_package(OpenMP REQUIRED)
find_package(faiss CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HUNSPELL REQUIRED IMPORTED_TARGET hunspell)
kestro_bench(query_bench
  SOURCES query_bench.cpp
  DEPS kestro::query_pipeline kestro::query_context kestro::query_orchestrator kestro::intent_memory kestro::spell
       kestro::web_search kestro::net kestro::vault_index kestro::db kestro::db_pool fmt::fmt simdjson::simdjson
       faiss OpenMP::OpenMP_CXX PkgConfig::HUNSPELL)
target_compile_definitions(query_bench PRIVATE KESTRO_BENCH_BUILD_TYPE="${CMAKE_BUILD_TYPE}")
target_link_libraries(query_bench PRIVATE kestro::onnx_embed kestro::governor kestro::shell kestro::observability
  kestro::query_semantic kestro::query_input_pipeline kestro::app_state kestro::platform kestro::preempt
  kestro::test_http kestro::test_ollama kestro::test_llama_server)
# The generated test model that the setup script places beside llama-server.
target_compile_definitions(query_bench PRIVATE KESTRO_BENCH_LLAMA_MODEL="${KESTRO_DEPS_DIR}/models/tiny-llama.gguf")
if(TARGET embedding_bench_model)
  # The model shaped like the published one, made for the embedding benchmark.
  add_dependencies(query_bench embedding_bench_model)
  target_compile_definitions(query_bench PRIVATE KESTRO_BENCH_MODEL_DIR="${CMAKE_CURRENT_BINARY_DIR}/embedding-model")
endif()
