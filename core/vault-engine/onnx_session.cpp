#include "core/vault-engine/onnx_session.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <onnxruntime_c_api.h>

#include "base/log.h"

namespace kestro::vault_engine {
namespace {

constexpr char kLogTarget[] = "vault_engine::embeddings";
// The runtime's own messages; the program's log filter keeps them at warn.
constexpr char kRuntimeLogTarget[] = "ort";
constexpr char kLibraryName[] = "libonnxruntime.so.1";
// The API generation of our headers; a newer runtime still serves it.
constexpr std::uint32_t kApiVersion = 29;
constexpr char kBuilderFailed[] = "Failed to create ONNX session builder";

void forward_runtime_log(void* /*param*/, OrtLoggingLevel severity, const char* category, const char* /*logid*/,
                         const char* /*code_location*/, const char* message) {
  log::Level level = log::Level::kDebug;
  switch (severity) {
    case ORT_LOGGING_LEVEL_FATAL:
    case ORT_LOGGING_LEVEL_ERROR:
      level = log::Level::kError;
      break;
    case ORT_LOGGING_LEVEL_WARNING:
      level = log::Level::kWarn;
      break;
    case ORT_LOGGING_LEVEL_INFO:
      level = log::Level::kInfo;
      break;
    case ORT_LOGGING_LEVEL_VERBOSE:
      level = log::Level::kDebug;
      break;
  }
  log::write(level, kRuntimeLogTarget, "[{}] {}", category ? category : "", message ? message : "");
}

// The loaded library, its API table and the one environment of the process.
// Never unloaded: sessions and the runtime's own singletons refer to it until
// exit.
struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu_memory = nullptr;
};

// Takes the status's message and frees it.
std::string consume(const OrtApi* api, OrtStatus* status) {
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return text;
}

Result<Runtime> load_runtime() {
  const std::filesystem::path path = onnx_runtime_library_path();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    log::info(kLogTarget, "{}: cannot load {}: {}", kBuilderFailed, path.string(), why ? why : "");
    return fail(kBuilderFailed);
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  const OrtApi* api = base ? base->GetApi(kApiVersion) : nullptr;
  if (api == nullptr) {
    log::info(kLogTarget, "{}: {} does not offer API version {}", kBuilderFailed, path.string(), kApiVersion);
    dlclose(handle);
    return fail(kBuilderFailed);
  }
  Runtime runtime;
  runtime.api = api;
  if (OrtStatus* st = api->CreateEnvWithCustomLogger(forward_runtime_log, nullptr, ORT_LOGGING_LEVEL_WARNING, "kestro",
                                                     &runtime.env)) {
    log::info(kLogTarget, "{}: {}", kBuilderFailed, consume(api, st));
    return fail(kBuilderFailed);
  }
  if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &runtime.cpu_memory)) {
    log::info(kLogTarget, "{}: {}", kBuilderFailed, consume(api, st));
    api->ReleaseEnv(runtime.env);
    return fail(kBuilderFailed);
  }
  return runtime;
}

// Loads the runtime once; a failed load is tried again by the next caller,
// so a library put in place later is still picked up.
Result<const Runtime*> runtime() {
  static std::mutex mu;
  static Runtime loaded;
  static bool ready = false;
  std::lock_guard lock(mu);
  if (!ready) {
    KESTRO_TRY(loaded, load_runtime());
    ready = true;
  }
  return &loaded;
}

}  // namespace

std::filesystem::path onnx_runtime_library_path() {
  if (const char* from_env = std::getenv("ORT_DYLIB_PATH"); from_env != nullptr && *from_env != '\0') {
    return from_env;
  }
  std::array<char, 4096> buf{};
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return kLibraryName;
  return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n))).parent_path() / kLibraryName;
}

struct OnnxSession::Impl {
  const Runtime* rt = nullptr;
  OrtSession* session = nullptr;
  std::string output_name;

  ~Impl() {
    if (session != nullptr) rt->api->ReleaseSession(session);
  }
};

OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnnxSession::~OnnxSession() = default;

Result<std::unique_ptr<OnnxSession>> OnnxSession::open(const std::filesystem::path& model_path) {
  KESTRO_TRY(const Runtime* rt, runtime());
  const OrtApi* api = rt->api;

  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* st = api->CreateSessionOptions(&raw_options)) {
    log::info(kLogTarget, "{}: {}", kBuilderFailed, consume(api, st));
    return fail(kBuilderFailed);
  }
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> options(raw_options, api->ReleaseSessionOptions);
  // The runtime's threads keep their default of spinning for a while after
  // a run's work is done. Measured on an idle machine with all 8 cores, the
  // service reached 0.86 to 0.98 of a bare session that way, against 0.61 to
  // 0.65 with the threads made to sleep at once: a model this small runs
  // many short parallel steps, and waking the threads for each costs more
  // than the pool's hand-over of the run.

  const std::string load_failed = fmt::format("Failed to load ONNX model from {}", model_path.string());
  auto impl = std::make_unique<Impl>();
  impl->rt = rt;
  if (OrtStatus* st = api->CreateSession(rt->env, model_path.c_str(), options.get(), &impl->session)) {
    log::info(kLogTarget, "{}: {}", load_failed, consume(api, st));
    return fail(load_failed);
  }

  // The embedder reads the output at position 0 whatever it is called; Run
  // asks for outputs by name, so look the name up once here.
  std::size_t outputs = 0;
  if (OrtStatus* st = api->SessionGetOutputCount(impl->session, &outputs)) {
    log::info(kLogTarget, "{}: {}", load_failed, consume(api, st));
    return fail(load_failed);
  }
  if (outputs == 0) {
    log::info(kLogTarget, "{}: the model has no output", load_failed);
    return fail(load_failed);
  }
  OrtAllocator* allocator = nullptr;
  char* name = nullptr;
  if (OrtStatus* st = api->GetAllocatorWithDefaultOptions(&allocator)) {
    log::info(kLogTarget, "{}: {}", load_failed, consume(api, st));
    return fail(load_failed);
  }
  if (OrtStatus* st = api->SessionGetOutputName(impl->session, 0, allocator, &name)) {
    log::info(kLogTarget, "{}: {}", load_failed, consume(api, st));
    return fail(load_failed);
  }
  impl->output_name = name;
  if (OrtStatus* st = api->AllocatorFree(allocator, name)) consume(api, st);

  return std::unique_ptr<OnnxSession>(new OnnxSession(std::move(impl)));
}

Result<ModelOutput> OnnxSession::run(const ModelInputs& inputs) {
  const OrtApi* api = impl_->rt->api;
  using ValuePtr = std::unique_ptr<OrtValue, void (*)(OrtValue*)>;

  const std::size_t n = inputs.input_ids.size();
  const std::array<const std::vector<std::int64_t>*, 3> lists = {&inputs.input_ids, &inputs.attention_mask,
                                                                 &inputs.token_type_ids};
  static constexpr std::array<const char*, 3> kNames = {"input_ids", "attention_mask", "token_type_ids"};
  const std::array<std::int64_t, 2> shape = {1, static_cast<std::int64_t>(n)};

  std::vector<ValuePtr> owned;
  std::array<const OrtValue*, 3> values{};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i]->size() != n) return fail(fmt::format("Failed to shape {} array", kNames[i]));
    OrtValue* value = nullptr;
    // The runtime only reads input buffers; the API takes them as mutable.
    void* data = const_cast<std::int64_t*>(lists[i]->data());
    if (OrtStatus* st =
            api->CreateTensorWithDataAsOrtValue(impl_->rt->cpu_memory, data, n * sizeof(std::int64_t), shape.data(),
                                                shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value)) {
      const std::string outer = fmt::format("Failed to create {} tensor", kNames[i]);
      log::info(kLogTarget, "{}: {}", outer, consume(api, st));
      return fail(outer);
    }
    owned.emplace_back(value, api->ReleaseValue);
    values[i] = value;
  }

  const char* output_name = impl_->output_name.c_str();
  OrtValue* raw_output = nullptr;
  if (OrtStatus* st = api->Run(impl_->session, nullptr, kNames.data(), values.data(), values.size(), &output_name, 1,
                               &raw_output)) {
    log::info(kLogTarget, "ONNX inference failed: {}", consume(api, st));
    return fail("ONNX inference failed");
  }
  ValuePtr output(raw_output, api->ReleaseValue);

  constexpr char kExtractFailed[] = "Failed to extract last_hidden_state from model output";
  auto extract_failed = [&](const std::string& why) {
    log::info(kLogTarget, "{}: {}", kExtractFailed, why);
    return fail(kExtractFailed);
  };
  int is_tensor = 0;
  if (OrtStatus* st = api->IsTensor(output.get(), &is_tensor)) return extract_failed(consume(api, st));
  if (is_tensor == 0) return extract_failed("not a tensor");

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (OrtStatus* st = api->GetTensorTypeAndShape(output.get(), &raw_info)) return extract_failed(consume(api, st));
  std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> info(
      raw_info, api->ReleaseTensorTypeAndShapeInfo);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  std::size_t count = 0;
  if (OrtStatus* st = api->GetTensorElementType(info.get(), &type)) return extract_failed(consume(api, st));
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return extract_failed("the output is not 32-bit floats");
  if (OrtStatus* st = api->GetDimensionsCount(info.get(), &rank)) return extract_failed(consume(api, st));
  ModelOutput result;
  result.shape.resize(rank);
  if (OrtStatus* st = api->GetDimensions(info.get(), result.shape.data(), rank)) {
    return extract_failed(consume(api, st));
  }
  if (OrtStatus* st = api->GetTensorShapeElementCount(info.get(), &count)) return extract_failed(consume(api, st));
  void* data = nullptr;
  if (OrtStatus* st = api->GetTensorMutableData(output.get(), &data)) return extract_failed(consume(api, st));
  if (data == nullptr && count > 0) return extract_failed("the output has no data");
  // Runtime tensors are one dense row-major block, so the values are copied
  // out as they lie.
  const auto* first = static_cast<const float*>(data);
  result.values.assign(first, first + count);
  return result;
}

}  // namespace kestro::vault_engine
