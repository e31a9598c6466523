# The text extraction layers that read outside files: the content test (ZIP
# and OLE2 structures included), the archive layer, the quality measure and
# the web page, mail and RTF readers.
# The code under test is compiled into each target so that libFuzzer sees its
# coverage; the rest comes from the plain module libraries.
pkg_check_modules(KESTRO_FUZZ_GSF REQUIRED IMPORTED_TARGET libgsf-1)
pkg_check_modules(KESTRO_FUZZ_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(KESTRO_FUZZ_GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(KESTRO_FUZZ_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)

kestro_fuzzed_sources(src/extractor_formats/document_source.cpp src/extractor_formats/zip_archive.cpp
                      src/extractor_formats/document_kinds.cpp src/extractor_formats/text_quality.cpp
                      src/extractor_formats/html_reader.cpp src/extractor_formats/mail_reader.cpp
                      src/extractor_formats/rtf_reader.cpp src/extractor/encoding_labels.cpp
                      src/extractor/package_transforms.cpp src/text/unicode.cpp src/base/utf8.cpp)
list(APPEND KESTRO_FUZZED_DEPS ICU::uc fmt::fmt PkgConfig::KESTRO_FUZZ_GSF PkgConfig::KESTRO_FUZZ_ARCHIVE
     PkgConfig::KESTRO_FUZZ_GUMBO PkgConfig::KESTRO_FUZZ_GMIME)

kestro_fuzz(document_kind_fuzz SOURCES document_kind_fuzz.cpp)
kestro_fuzz(zip_archive_fuzz SOURCES zip_archive_fuzz.cpp)
kestro_fuzz(text_quality_fuzz SOURCES text_quality_fuzz.cpp DEPS kestro::base)
kestro_fuzz(html_text_fuzz SOURCES html_text_fuzz.cpp)
kestro_fuzz(mail_fuzz SOURCES mail_fuzz.cpp DEPS kestro::base)
kestro_fuzz(rtf_fuzz SOURCES rtf_fuzz.cpp DEPS kestro::base)
