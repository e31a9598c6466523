# The reader of llama-server's streamed chat answers: however a body is split
# into reads, the pieces, the answer and the end are the same.
kestro_fuzzed_sources(src/llm/inference/chat_stream.cpp src/text/unicode.cpp src/base/json/reader.cpp
                      src/base/json/value.cpp src/base/utf8.cpp src/base/hex.cpp)
list(APPEND KESTRO_FUZZED_DEPS ICU::uc fmt::fmt)
kestro_fuzz(chat_stream_fuzz SOURCES chat_stream_fuzz.cpp)
