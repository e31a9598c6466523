# The office, OpenDocument and EPUB readers, one target per reader, built
# from one source with the reader chosen by a definition.
pkg_check_modules(KESTRO_FUZZ_OFFICE_XML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(KESTRO_FUZZ_OFFICE_FREEXL REQUIRED IMPORTED_TARGET freexl)
pkg_check_modules(KESTRO_FUZZ_OFFICE_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(KESTRO_FUZZ_OFFICE_GUMBO REQUIRED IMPORTED_TARGET gumbo)
find_package(ZLIB REQUIRED)

kestro_fuzzed_sources(src/extractor_formats/document_source.cpp src/extractor_formats/zip_archive.cpp
                      src/extractor_formats/xml_pull.cpp src/extractor_formats/package_parts.cpp
                      src/extractor_formats/office_package.cpp src/extractor_formats/sheet_text.cpp
                      src/extractor_formats/docx_reader.cpp src/extractor_formats/workbook_reader.cpp
                      src/extractor_formats/pptx_reader.cpp src/extractor_formats/odf_reader.cpp
                      src/extractor_formats/epub_reader.cpp src/extractor_formats/text_quality.cpp
                      src/extractor_formats/html_reader.cpp src/extractor/encoding_labels.cpp
                      src/extractor/extracted_text.cpp src/extractor/package_transforms.cpp
                      src/extractor/spreadsheet_cells.cpp src/text/unicode.cpp)
list(APPEND KESTRO_FUZZED_DEPS ICU::uc fmt::fmt ZLIB::ZLIB PkgConfig::KESTRO_FUZZ_OFFICE_XML2
     PkgConfig::KESTRO_FUZZ_OFFICE_FREEXL PkgConfig::KESTRO_FUZZ_OFFICE_ARCHIVE PkgConfig::KESTRO_FUZZ_OFFICE_GUMBO)

set(_office_readers docx_fuzz workbook_fuzz pptx_fuzz odf_text_fuzz ods_fuzz epub_fuzz)
set(_office_index 1)
foreach(_target IN LISTS _office_readers)
  kestro_fuzz(${_target} SOURCES office_readers_fuzz.cpp DEPS kestro::base)
  target_compile_definitions(${_target} PRIVATE KESTRO_OFFICE_READER=${_office_index})
  math(EXPR _office_index "${_office_index} + 1")
endforeach()

find_program(KESTRO_FUZZ_OFFICE_PYTHON3 python3 REQUIRED)
if(EXISTS /usr/bin/python3)
  set(KESTRO_FUZZ_OFFICE_PYTHON3 /usr/bin/python3)
endif()
set(_office_seeds ${PROJECT_BINARY_DIR}/seeds/office)
add_custom_command(
  OUTPUT ${_office_seeds}/.made
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_office_seeds}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_office_seeds}
  COMMAND ${KESTRO_FUZZ_OFFICE_PYTHON3} ${PROJECT_SOURCE_DIR}/tests/data/make_office_fixtures.py
          --seeds ${_office_seeds}
  COMMAND ${CMAKE_COMMAND} -E touch ${_office_seeds}/.made
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/data/make_office_fixtures.py
  VERBATIM)
add_custom_target(office_seeds DEPENDS ${_office_seeds}/.made)
add_dependencies(kestro_fuzzers office_seeds)
foreach(_target IN LISTS _office_readers)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/seeds)
  file(CREATE_LINK ${_office_seeds} ${PROJECT_BINARY_DIR}/seeds/${_target} SYMBOLIC)
endforeach()
