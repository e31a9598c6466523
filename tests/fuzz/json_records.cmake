# The strict JSON reader and every record reader of the outside services'
# replies. The sources are compiled into the target itself so that libFuzzer
# sees the reader's coverage.
kestro_fuzz(json_records_fuzz
  SOURCES json_records_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/base/json/reader.cpp
          ${PROJECT_SOURCE_DIR}/src/base/json/value.cpp
          ${PROJECT_SOURCE_DIR}/src/base/utf8.cpp
          ${PROJECT_SOURCE_DIR}/src/base/hex.cpp
          ${PROJECT_SOURCE_DIR}/src/data_router/live_data_replies.cpp
          ${PROJECT_SOURCE_DIR}/core/web-search/web_search_replies.cpp
          ${PROJECT_SOURCE_DIR}/src/connector_gdrive/gdrive_replies.cpp)
target_include_directories(json_records_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
