# The glyph tables of the built-in PDF reader, generated at build time from
# Debian's python3-fonttools (run by the system interpreter, where the
# package lives): kestro_pdf_glyph_tables(TARGET) adds them to TARGET's
# sources and their folder to its include path.
function(kestro_pdf_glyph_tables target)
  if(EXISTS /usr/bin/python3)
    set(_python /usr/bin/python3)
  else()
    find_program(_python python3 REQUIRED)
  endif()
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(_out ${_dir}/extractor/pdf_glyph_tables.inc)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}/extractor
    COMMAND ${_python} ${PROJECT_SOURCE_DIR}/src/extractor/make_pdf_glyph_tables.py ${_out}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/extractor/make_pdf_glyph_tables.py
    COMMENT "Generating the PDF glyph tables"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
  target_include_directories(${target} PRIVATE ${_dir})
endfunction()
