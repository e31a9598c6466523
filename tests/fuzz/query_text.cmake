# The question and answer text steps of the query pipeline: the normaliser and
# injection screen, the direct answers, the reasoning-block removal and the
# context builder.
kestro_fuzzed_sources(src/query/input_pipeline/input_screen.cpp src/text/number_text.cpp
                      src/query/input_pipeline/question_text.cpp src/query/input_pipeline/direct_answers.cpp
                      src/query/input_pipeline/unit_conversions.cpp src/query/input_pipeline/answer_screen.cpp
                      src/query/context_builder/context_builder.cpp src/text/unicode.cpp src/base/utf8.cpp
                      src/base/log.cpp src/base/clock.cpp)
list(APPEND KESTRO_FUZZED_DEPS ICU::uc fmt::fmt Threads::Threads)
foreach(_target input_screen input_pipeline reasoning_blocks context_builder)
  kestro_fuzz(${_target}_fuzz SOURCES ${_target}_fuzz.cpp)
endforeach()
