# The built-in PDF reader (object parsing on qpdf, our fonts, character maps
# and content-stream interpreter), seeded with the PDF text fixtures.
pkg_check_modules(KESTRO_FUZZ_QPDF REQUIRED IMPORTED_TARGET libqpdf)

kestro_fuzz(pdf_object_reader_fuzz
  SOURCES pdf_object_reader_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor_formats/pdf_reader.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor_formats/text_quality.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor/pdf_objects.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor/pdf_page_text.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor/pdf_fonts.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor/pdfium.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor/extracted_text.cpp
          ${PROJECT_SOURCE_DIR}/src/text/unicode.cpp
  DEPS kestro::base ICU::uc fmt::fmt PkgConfig::KESTRO_FUZZ_QPDF ${CMAKE_DL_LIBS})
target_include_directories(pdf_object_reader_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_compile_definitions(pdf_object_reader_fuzz PRIVATE POINTERHOLDER_TRANSITION=4)
# clang 14 cannot compile qpdf 11's headers as C++20 (its JSON class); the
# files that include them are written to build as C++17 too.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/extractor/pdf_objects.cpp
                            ${PROJECT_SOURCE_DIR}/src/extractor/pdf_page_text.cpp
                            TARGET_DIRECTORY pdf_object_reader_fuzz
                            PROPERTIES COMPILE_OPTIONS "-std=c++17;-Wno-c++20-extensions")

if(EXISTS /usr/bin/python3)
  set(_pdf_seed_python /usr/bin/python3)
else()
  find_program(_pdf_seed_python python3 REQUIRED)
endif()
include(${PROJECT_SOURCE_DIR}/cmake/PdfGlyphTables.cmake)
kestro_pdf_glyph_tables(pdf_object_reader_fuzz)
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
