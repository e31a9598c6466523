# Embeddings per second of the in-process embedding service against a bare
# ONNX Runtime session, on a random-weight model shaped like the published
# one. The model and tokenizer file are made at build time; that needs
# Debian's python3-onnx and python3-numpy.
set(_embed_bench_python "")
foreach(_py IN ITEMS /usr/bin/python3 python3)
  if(NOT _embed_bench_python)
    find_program(_embed_bench_py_path ${_py})
    if(_embed_bench_py_path)
      execute_process(COMMAND ${_embed_bench_py_path} -c "import onnx, numpy"
                      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
      if(_rc EQUAL 0)
        set(_embed_bench_python ${_embed_bench_py_path})
      endif()
    endif()
    unset(_embed_bench_py_path CACHE)
  endif()
endforeach()

if(NOT _embed_bench_python)
  message(WARNING "python3 with onnx and numpy not found: embedding_bench is not built")
else()
  set(_embed_bench_dir ${CMAKE_CURRENT_BINARY_DIR}/embedding-model)
  set(_embed_bench_files ${_embed_bench_dir}/all-minilm-l6-v2.onnx ${_embed_bench_dir}/all-minilm-l6-v2-tokenizer.json)
  add_custom_command(
    OUTPUT ${_embed_bench_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_embed_bench_dir}/tokenizers
    COMMAND ${_embed_bench_python} ${CMAKE_CURRENT_SOURCE_DIR}/make_bench_model.py
            ${_embed_bench_dir}/all-minilm-l6-v2.onnx
    COMMAND ${_embed_bench_python} ${PROJECT_SOURCE_DIR}/tests/data/make_tokenizer_json.py ${_embed_bench_dir}/tokenizers
    COMMAND ${CMAKE_COMMAND} -E copy ${_embed_bench_dir}/tokenizers/tokenizer-published.json
            ${_embed_bench_dir}/all-minilm-l6-v2-tokenizer.json
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_bench_model.py ${PROJECT_SOURCE_DIR}/tests/data/make_tokenizer_json.py
    COMMENT "Generating the embedding benchmark's model"
    VERBATIM)
  add_custom_target(embedding_bench_model DEPENDS ${_embed_bench_files})

  kestro_bench(embedding_bench
    SOURCES embedding_bench.cpp
    DEPS kestro::onnx_embed kestro::vault_engine kestro::onnxruntime_headers ${CMAKE_DL_LIBS})
  add_dependencies(embedding_bench embedding_bench_model)
  target_compile_definitions(embedding_bench PRIVATE KESTRO_BENCH_MODEL_DIR="${_embed_bench_dir}")
endif()
