# The hybrid chunk search on a synthetic vault (clustered unit vectors and
# word texts with a rare, a common and a very common term): latency of the
# whole search with a trained index and with the exact search of sqlite-vec,
# recall@10 of the vector half, and the full-text half alone.
kestro_bench(hybrid_search_bench
  SOURCES hybrid_search_bench.cpp
  DEPS kestro::vault_index kestro::db kestro::db_pool kestro::db_store fmt::fmt)
