# The embedding model's tokenizer: its file reader over any JSON, and the
# encoder over any text with truncation and padding settings in force.
kestro_fuzzed_sources(core/vault-engine/tokenizer.cpp core/vault-engine/tokenizer_config.cpp
                      core/vault-engine/utf8.cpp src/base/json/reader.cpp src/base/json/value.cpp
                      src/base/utf8.cpp src/base/hex.cpp)
kestro_fuzz(tokenizer_fuzz SOURCES tokenizer_fuzz.cpp)
