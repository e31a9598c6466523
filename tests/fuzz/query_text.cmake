# The question and answer text steps of the query pipeline: the normaliser and
# injection screen, the direct answers, the reasoning-block removal and the
# context builder. Their sources are compiled into each target so that
# libFuzzer sees their coverage.
set(_query_text_sources
    ${PROJECT_SOURCE_DIR}/src/query/input_pipeline/input_screen.cpp
    ${PROJECT_SOURCE_DIR}/src/text/number_text.cpp
    ${PROJECT_SOURCE_DIR}/src/query/input_pipeline/question_text.cpp
    ${PROJECT_SOURCE_DIR}/src/query/input_pipeline/direct_answers.cpp
    ${PROJECT_SOURCE_DIR}/src/query/input_pipeline/unit_conversions.cpp
    ${PROJECT_SOURCE_DIR}/src/query/input_pipeline/answer_screen.cpp
    ${PROJECT_SOURCE_DIR}/src/query/context_builder/context_builder.cpp
    ${PROJECT_SOURCE_DIR}/src/text/unicode.cpp
    ${PROJECT_SOURCE_DIR}/src/base/utf8.cpp
    ${PROJECT_SOURCE_DIR}/src/base/log.cpp
    ${PROJECT_SOURCE_DIR}/src/base/clock.cpp)
# Compiled once, then linked into each target.
add_library(kestro_query_text_fuzz_objects OBJECT ${_query_text_sources})
target_include_directories(kestro_query_text_fuzz_objects PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(kestro_query_text_fuzz_objects PRIVATE fmt::fmt ICU::uc)
target_compile_options(kestro_query_text_fuzz_objects PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
foreach(_target input_screen input_pipeline reasoning_blocks context_builder)
  kestro_fuzz(${_target}_fuzz
    SOURCES ${_target}_fuzz.cpp $<TARGET_OBJECTS:kestro_query_text_fuzz_objects>
    DEPS ICU::uc fmt::fmt Threads::Threads)
  target_include_directories(${_target}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
endforeach()
