# Throughput of our strict JSON reader on large outside-service replies,
# against nlohmann/json and simdjson reading the same text into the same records.
find_package(nlohmann_json 3 REQUIRED)
find_package(simdjson REQUIRED)
kestro_bench(json_bench
  SOURCES json_bench.cpp
  DEPS kestro::data_router kestro::web_search nlohmann_json::nlohmann_json simdjson::simdjson)
