# The reader of llama-server's streamed chat answers: however a body is split
# into reads, the pieces, the answer and the end are the same.
kestro_fuzz(chat_stream_fuzz
  SOURCES chat_stream_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/llm/inference/chat_stream.cpp
          ${PROJECT_SOURCE_DIR}/src/text/unicode.cpp
          ${PROJECT_SOURCE_DIR}/src/base/json/reader.cpp
          ${PROJECT_SOURCE_DIR}/src/base/json/value.cpp
          ${PROJECT_SOURCE_DIR}/src/base/utf8.cpp
          ${PROJECT_SOURCE_DIR}/src/base/hex.cpp
  DEPS ICU::uc fmt::fmt)
target_include_directories(chat_stream_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
