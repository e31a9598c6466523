# Our JSON value type, strict reader and writer (part of kestro_base).
target_sources(kestro_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_value.cpp)

kestro_test(json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp
  DEPS kestro::base)
