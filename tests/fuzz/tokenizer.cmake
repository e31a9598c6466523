# The embedding model's tokenizer: its file reader over any JSON, and the
# encoder over any text with truncation and padding settings in force.
kestro_fuzz(tokenizer_fuzz
  SOURCES tokenizer_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/core/vault-engine/tokenizer.cpp
          ${PROJECT_SOURCE_DIR}/core/vault-engine/tokenizer_config.cpp
          ${PROJECT_SOURCE_DIR}/core/vault-engine/utf8.cpp
          ${PROJECT_SOURCE_DIR}/src/base/json/reader.cpp
          ${PROJECT_SOURCE_DIR}/src/base/json/value.cpp
          ${PROJECT_SOURCE_DIR}/src/base/utf8.cpp
          ${PROJECT_SOURCE_DIR}/src/base/hex.cpp
  DEPS ICU::uc fmt::fmt)
target_include_directories(tokenizer_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
