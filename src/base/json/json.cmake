# Our JSON: the value type, the strict reader, the writer and the record
# descriptions (part of kestro_base).
target_sources(kestro_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value.cpp)

kestro_test(json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp ${CMAKE_CURRENT_LIST_DIR}/value_test.cpp
  DEPS kestro::base)
