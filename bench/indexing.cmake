# Indexing throughput beside its peers (b3sum, pdftotext, the tesseract
# command, raw SQLCipher inserts, the embedder alone) on a corpus written from
# a seed: the stages of index_folder, hashing, both PDF readers, recognition
# of scanned pages, indexing with embedding, and peak memory. The vault
# library of this build times its stages (KESTRO_BENCH). Run it with
# scripts/bench.sh indexing_bench; it never runs in CI.
find_package(ZLIB REQUIRED)
kestro_bench(indexing_bench
  SOURCES indexing_bench.cpp indexing_corpus.cpp
  DEPS kestro::vault_indexing kestro::vault kestro::extractor_formats kestro::extractor kestro::ocr
       kestro::platform kestro::agent kestro::onnx_embed kestro::embed_now kestro::app_state kestro::shell
       kestro::db_store kestro::db_pool kestro::db kestro::text kestro::sqlcipher fmt::fmt ZLIB::ZLIB)
target_compile_definitions(indexing_bench PRIVATE KESTRO_BENCH_BUILD_TYPE="${CMAKE_BUILD_TYPE}")
if(TARGET embedding_bench_model)
  # The model shaped like the published one, made for the embedding benchmark.
  add_dependencies(indexing_bench embedding_bench_model)
  target_compile_definitions(indexing_bench PRIVATE KESTRO_BENCH_MODEL_DIR="${CMAKE_CURRENT_BINARY_DIR}/embedding-model")
endif()
