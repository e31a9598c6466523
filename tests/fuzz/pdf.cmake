# The built-in PDF reader (object parsing on qpdf, our fonts, character maps
# and content-stream interpreter), seeded with the PDF text fixtures.
pkg_check_modules(KESTRO_FUZZ_QPDF REQUIRED IMPORTED_TARGET libqpdf)

kestro_fuzzed_sources(src/extractor_formats/pdf_reader.cpp src/extractor_formats/text_quality.cpp
                      src/extractor/pdf_objects.cpp src/extractor/pdf_page_text.cpp src/extractor/pdf_fonts.cpp
                      src/extractor/pdfium.cpp src/extractor/extracted_text.cpp src/text/unicode.cpp)
list(APPEND KESTRO_FUZZED_DEPS ICU::uc fmt::fmt PkgConfig::KESTRO_FUZZ_QPDF ${CMAKE_DL_LIBS})
# qpdf's headers want C++17 and its pointer-holder transition chosen.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/extractor/pdf_objects.cpp
                            ${PROJECT_SOURCE_DIR}/src/extractor/pdf_page_text.cpp
                            PROPERTIES COMPILE_OPTIONS "-std=c++17;-Wno-c++20-extensions")
kestro_fuzz(pdf_object_reader_fuzz SOURCES pdf_object_reader_fuzz.cpp DEPS kestro::base)
target_compile_definitions(pdf_object_reader_fuzz PRIVATE POINTERHOLDER_TRANSITION=4)

if(EXISTS /usr/bin/python3)
  set(_pdf_seed_python /usr/bin/python3)
else()
  find_program(_pdf_seed_python python3 REQUIRED)
endif()
include(${PROJECT_SOURCE_DIR}/cmake/PdfGlyphTables.cmake)
function(kestro_fuzz_pdf_setup target)
  kestro_pdf_glyph_tables(${target})
  target_compile_definitions(${target} PRIVATE POINTERHOLDER_TRANSITION=4)
endfunction()
list(APPEND KESTRO_FUZZED_SETUP kestro_fuzz_pdf_setup)
set(_pdf_seeds ${PROJECT_BINARY_DIR}/seeds/pdf)
add_custom_command(
  OUTPUT ${_pdf_seeds}/.made
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_pdf_seeds}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pdf_seeds}
  COMMAND ${_pdf_seed_python} ${PROJECT_SOURCE_DIR}/tests/data/make_pdf_fixtures.py ${_pdf_seeds}
  COMMAND ${CMAKE_COMMAND} -E touch ${_pdf_seeds}/.made
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/data/make_pdf_fixtures.py ${PROJECT_SOURCE_DIR}/tests/data/pdf_writer.py
  VERBATIM)
add_custom_target(pdf_seeds DEPENDS ${_pdf_seeds}/.made)
add_dependencies(kestro_fuzzers pdf_seeds)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/seeds)
file(CREATE_LINK ${_pdf_seeds}/pdf-text ${PROJECT_BINARY_DIR}/seeds/pdf_object_reader_fuzz SYMBOLIC)
