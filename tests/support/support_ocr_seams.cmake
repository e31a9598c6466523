# The scripted recogniser of the recognition tests (ocr and vault_ocr).
if(KESTRO_TESTS)
  add_library(kestro_test_ocr_seams STATIC ${CMAKE_CURRENT_LIST_DIR}/ocr_test_seams.cpp)
  add_library(kestro::test_ocr_seams ALIAS kestro_test_ocr_seams)
  target_link_libraries(kestro_test_ocr_seams PUBLIC kestro::ocr kestro::base)
  kestro_target_defaults(kestro_test_ocr_seams)
endif()
