# The wording tests of the live-data router and the web-search policy over
# any bytes. Their sources are compiled into the target so that libFuzzer
# sees their coverage.
kestro_fuzz(live_query_fuzz
  SOURCES live_query_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/data_router/live_query.cpp
          ${PROJECT_SOURCE_DIR}/src/web_search_policy/web_search_policy.cpp
          ${PROJECT_SOURCE_DIR}/src/text/number_text.cpp
          ${PROJECT_SOURCE_DIR}/src/text/unicode.cpp
          ${PROJECT_SOURCE_DIR}/src/base/utf8.cpp
  DEPS ICU::uc)
target_include_directories(live_query_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
