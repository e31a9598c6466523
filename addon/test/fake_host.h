// A small stand-in for Node: the test binary exports the twenty Node-API
// functions from its own executable, so the add-on's registration finds them
// exactly as it finds Node's. Values are plain records owned by the host;
// typed arrays point into buffers that the test owns.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "napi_decl.h"

namespace nomvex_fake {

struct Value {
  enum Kind { kUndefined, kBoolean, kString, kObject, kTypedArray, kError, kPromise } kind = kUndefined;
  bool boolean = false;
  std::string text;  // string contents, or an error's message
  napi_typedarray_type type = napi_uint8_array;
  uint8_t *data = nullptr;
  size_t length = 0;
  int deferred = -1;  // a promise's deferred
};

struct Thrown {
  std::string kind;  // "Error", "TypeError" or "RangeError"
  std::string message;
  bool has_code = false;
};

struct Deferred {
  enum State { kPending, kResolved, kRejected } state = kPending;
  napi_value value = nullptr;
};

struct Work {
  napi_async_execute_callback execute = nullptr;
  napi_async_complete_callback complete = nullptr;
  void *data = nullptr;
  bool queued = false;
  bool deleted = false;
  std::string resource_name;
};

struct Reference {
  napi_value value = nullptr;
  uint32_t count = 0;
  bool deleted = false;
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  static Host &current();
  napi_env env();

  napi_value make(Value v);
  napi_value u8(uint8_t *data, size_t length) { return typed(napi_uint8_array, data, length); }
  napi_value u8(std::vector<uint8_t> &bytes) { return u8(bytes.data(), bytes.size()); }
  napi_value typed(napi_typedarray_type type, uint8_t *data, size_t length);
  napi_value object();
  static Value &at(napi_value v) { return *reinterpret_cast<Value *>(v); }

  // Registers the add-on on a fresh exports object and keeps its methods.
  napi_value register_module();
  napi_value call(const std::string &method, std::vector<napi_value> args);

  // Runs every queued work: execute on another thread, then complete here.
  void run_queued(napi_status status = napi_ok);

  std::vector<Thrown> thrown;
  std::vector<napi_property_descriptor> defined;
  std::vector<std::string> defined_names;
  std::deque<Deferred> deferreds;
  std::deque<Work> works;
  std::deque<Reference> references;
  std::map<std::string, napi_status> failing;  // a Node-API function and the status it answers
  std::vector<uint32_t> cpuid_leaves;          // CPUID leaves asked since the last clear
  bool aes_flag = true;
  uint32_t max_leaf = 13;
  int define_calls = 0;

  size_t live_references() const;
  size_t live_works() const;

 private:
  std::deque<Value> values_;
};

}  // namespace nomvex_fake
