# The strict JSON reader and every record reader of the outside services'
# replies.
kestro_fuzzed_sources(src/base/json/reader.cpp src/base/json/value.cpp src/base/utf8.cpp src/base/hex.cpp
                      src/data_router/live_data_replies.cpp core/web-search/web_search_replies.cpp
                      src/connector_gdrive/gdrive_replies.cpp)
kestro_fuzz(json_records_fuzz SOURCES json_records_fuzz.cpp)
