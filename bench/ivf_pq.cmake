# The inverted-file and product-quantisation index on synthetic clustered
# embeddings: training time and memory, search latency and recall@10 against
# exact search in sqlite-vec and, when Debian's libfaiss-dev is there, faiss's
# IndexIVFPQ with the same cells, probes and code size.
find_package(OpenMP)
if(OpenMP_CXX_FOUND)
  find_package(faiss CONFIG QUIET)
endif()
kestro_bench(ivf_pq_bench
  SOURCES ivf_pq_bench.cpp
  DEPS kestro::vault_index kestro::db kestro::db_pool kestro::db_store fmt::fmt)
target_compile_options(ivf_pq_bench PRIVATE -ffp-contract=off)
if(faiss_FOUND)
  target_link_libraries(ivf_pq_bench PRIVATE faiss OpenMP::OpenMP_CXX)
  target_compile_definitions(ivf_pq_bench PRIVATE KESTRO_BENCH_FAISS=1)
endif()
