// One ONNX Runtime inference session over a BERT-shaped model: three int64
// inputs of shape [1, n] in, the first output read back as floats. The
// runtime library is loaded at run time (from ORT_DYLIB_PATH, else from
// beside the executable) the first time a session is opened, and stays
// loaded with one runtime environment for the life of the process.
//
// A session is not locked here: the caller serialises run() (the sentence
// embedder holds it behind its own lock). Failures carry the embedder's own
// outermost texts; the runtime's detail goes to the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestro::vault_engine {

struct ModelInputs {
  std::vector<std::int64_t> input_ids;
  std::vector<std::int64_t> attention_mask;
  std::vector<std::int64_t> token_type_ids;
};

// The first output of a run, copied out of the runtime's buffer.
struct ModelOutput {
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // row-major, shape's element count
};

// Where the runtime library is looked for: ORT_DYLIB_PATH when set and not
// empty, else "libonnxruntime.so.1" in the running executable's folder.
std::filesystem::path onnx_runtime_library_path();

class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  // Fails with "Failed to create ONNX session builder" when the runtime
  // cannot be loaded or set up, "Failed to load ONNX model from {}" when the
  // model file cannot be read or is not a model.
  static Result<std::unique_ptr<OnnxSession>> open(const std::filesystem::path& model_path);

  // Runs the model on one sequence. The three input lists must be of the
  // same length n.
  Result<ModelOutput> run(const ModelInputs& inputs);

 private:
  struct Impl;
  explicit OnnxSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::vault_engine
