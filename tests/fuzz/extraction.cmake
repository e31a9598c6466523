# The text extraction layers that read outside files: the content test (ZIP
# and OLE2 structures included), the archive layer, the quality measure and
# the web page, mail and RTF readers.
# The code under test is compiled into each target so that libFuzzer sees its
# coverage; the rest comes from the plain module libraries.
pkg_check_modules(KESTRO_FUZZ_GSF REQUIRED IMPORTED_TARGET libgsf-1)
pkg_check_modules(KESTRO_FUZZ_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(KESTRO_FUZZ_GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(KESTRO_FUZZ_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)

set(_extraction_base
  ${PROJECT_SOURCE_DIR}/src/extractor_formats/document_source.cpp
  ${PROJECT_SOURCE_DIR}/src/extractor_formats/zip_archive.cpp
  ${PROJECT_SOURCE_DIR}/src/text/unicode.cpp
  ${PROJECT_SOURCE_DIR}/src/base/utf8.cpp)

kestro_fuzz(document_kind_fuzz
  SOURCES document_kind_fuzz.cpp ${_extraction_base}
          ${PROJECT_SOURCE_DIR}/src/extractor_formats/document_kinds.cpp
  DEPS ICU::uc PkgConfig::KESTRO_FUZZ_GSF PkgConfig::KESTRO_FUZZ_ARCHIVE)

kestro_fuzz(zip_archive_fuzz
  SOURCES zip_archive_fuzz.cpp ${_extraction_base}
  DEPS ICU::uc PkgConfig::KESTRO_FUZZ_ARCHIVE)

kestro_fuzz(text_quality_fuzz
  SOURCES text_quality_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor_formats/text_quality.cpp
          ${PROJECT_SOURCE_DIR}/src/text/unicode.cpp
  DEPS kestro::base ICU::uc fmt::fmt)

set(_html_sources
  ${PROJECT_SOURCE_DIR}/src/extractor_formats/html_reader.cpp
  ${PROJECT_SOURCE_DIR}/src/extractor/encoding_labels.cpp
  ${PROJECT_SOURCE_DIR}/src/text/unicode.cpp
  ${PROJECT_SOURCE_DIR}/src/base/utf8.cpp)

kestro_fuzz(html_text_fuzz
  SOURCES html_text_fuzz.cpp ${_html_sources}
  DEPS ICU::uc PkgConfig::KESTRO_FUZZ_GUMBO)

kestro_fuzz(mail_fuzz
  SOURCES mail_fuzz.cpp ${_html_sources}
          ${PROJECT_SOURCE_DIR}/src/extractor_formats/mail_reader.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor_formats/text_quality.cpp
  DEPS kestro::base ICU::uc fmt::fmt PkgConfig::KESTRO_FUZZ_GUMBO PkgConfig::KESTRO_FUZZ_GMIME)

kestro_fuzz(rtf_fuzz
  SOURCES rtf_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor_formats/rtf_reader.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor_formats/text_quality.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor/encoding_labels.cpp
          ${PROJECT_SOURCE_DIR}/src/extractor/package_transforms.cpp
          ${PROJECT_SOURCE_DIR}/src/text/unicode.cpp
  DEPS kestro::base ICU::uc fmt::fmt)

foreach(_target document_kind_fuzz zip_archive_fuzz text_quality_fuzz html_text_fuzz mail_fuzz rtf_fuzz)
  target_include_directories(${_target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
endforeach()

# Seed inputs: the small extraction fixtures, written at build time.
if(NOT TARGET make_ole_file)
  add_executable(make_ole_file ${PROJECT_SOURCE_DIR}/tests/data/make_ole_file.cpp)
  target_link_libraries(make_ole_file PRIVATE PkgConfig::KESTRO_FUZZ_GSF)
endif()
find_program(KESTRO_FUZZ_PYTHON3 python3 REQUIRED)
set(_seeds ${PROJECT_BINARY_DIR}/seeds/extraction)
add_custom_command(
  OUTPUT ${_seeds}/.made
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_seeds}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_seeds}
  COMMAND ${KESTRO_FUZZ_PYTHON3} ${PROJECT_SOURCE_DIR}/tests/data/make_extraction_fixtures.py
          --seeds ${_seeds} $<TARGET_FILE:make_ole_file>
  COMMAND ${CMAKE_COMMAND} -E touch ${_seeds}/.made
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/data/make_extraction_fixtures.py make_ole_file
  VERBATIM)
add_custom_target(extraction_seeds DEPENDS ${_seeds}/.made)
add_dependencies(kestro_fuzzers extraction_seeds)
foreach(_target document_kind_fuzz zip_archive_fuzz html_text_fuzz mail_fuzz rtf_fuzz)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/seeds)
  file(CREATE_LINK ${_seeds} ${PROJECT_BINARY_DIR}/seeds/${_target} SYMBOLIC)
endforeach()
