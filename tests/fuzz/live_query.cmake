# The wording tests of the live-data router and the web-search policy over
# any bytes.
kestro_fuzzed_sources(src/data_router/live_query.cpp src/web_search_policy/web_search_policy.cpp
                      src/text/number_text.cpp src/text/unicode.cpp src/base/utf8.cpp)
kestro_fuzz(live_query_fuzz SOURCES live_query_fuzz.cpp)
