/*
 * Plays the Node-API side for the add-on under test, with its state in one Host reached through
 * g_host. Registration hands the add-on an exports object and collects its methods; call() then
 * looks one up by name and passes the arguments in a CallInfo that napi_get_cb_info reads back.
 * Handles are addresses of records, cast to the opaque Node-API types and cast back on use. Queued
 * works wait until run_queued, and thrown errors are recorded instead of unwinding. A Host has to
 * exist before the add-on registers or a method runs.
 */
#include "fake_host.h"

#include <cpuid.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "binding.h"

namespace nomvex_fake {
namespace {

// Set by the constructor and cleared by the destructor, so one Host at a time may be alive.
Host *g_host = nullptr;

// Lives on the stack of Host::call, so the handle made from its address is good only until the
// called method returns.
struct CallInfo {
  std::vector<napi_value> args;
};

// Writes *status only when it returns true. An entry in failing is not used up: the named function
// keeps failing until the test changes the map.
bool fails(const char *name, napi_status *status) {
  auto it = g_host->failing.find(name);
  if (it == g_host->failing.end()) return false;
  *status = it->second;
  return true;
}

// Returns from the enclosing function, so it stands before any side effect: an injected failure
// leaves no record and no result behind.
#define FAKE_FAIL_IF_ASKED(name)                              \
  {                                                           \
    napi_status injected;                                     \
    if (nomvex_fake::fails(name, &injected)) return injected; \
  }

// Notes the exception and returns to the add-on as Node does, so the add-on itself has to stop
// afterwards. A null message is kept as an empty string, and of the code only its presence is
// kept.
napi_status throw_kind(const char *kind, const char *code, const char *msg) {
  g_host->thrown.push_back({kind, msg == nullptr ? "" : msg, code != nullptr});
  return napi_ok;
}

}  // namespace

Host::Host() { g_host = this; }
Host::~Host() { g_host = nullptr; }
Host &Host::current() { return *g_host; }
napi_env Host::env() { return reinterpret_cast<napi_env>(this); }

napi_value Host::make(Value v) {
  // A deque keeps its elements in place when it grows at the end; in a vector the next push could
  // move them and break each handle given out before.
  values_.push_back(std::move(v));
  return reinterpret_cast<napi_value>(&values_.back());
}

napi_value Host::typed(napi_typedarray_type type, uint8_t *data, size_t length) {
  Value v;
  v.kind = Value::kTypedArray;
  v.type = type;
  v.data = data;
  v.length = length;
  return make(v);
}

napi_value Host::object() {
  Value v;
  v.kind = Value::kObject;
  return make(v);
}

napi_value Host::register_module() {
  // napi_define_properties appends, and call() takes the first match, so old entries would hide
  // the new ones. define_calls is left to count across registrations.
  defined.clear();
  defined_names.clear();
  return napi_register_module_v1(env(), object());
}

napi_value Host::call(const std::string &method, std::vector<napi_value> args) {
  for (size_t i = 0; i < defined.size(); ++i) {
    if (method == defined_names[i]) {
      CallInfo info{std::move(args)};
      return defined[i].method(env(), reinterpret_cast<napi_callback_info>(&info));
    }
  }
  throw std::runtime_error("no method " + method);
}

void Host::run_queued(napi_status status) {
  for (auto &w : works) {
    if (!w.queued || w.deleted) continue;
    // Cleared before the callbacks, so a later run_queued does not run the same work again.
    w.queued = false;
    // Any other status skips execute but still reaches complete, as with a cancelled work in Node,
    // so the add-on gets its chance to clean up.
    if (status == napi_ok) {
      // The null env makes Node-API use inside execute stand out, and the join ensures its writes
      // are visible before complete reads them.
      std::thread worker([&w] { w.execute(nullptr, w.data); });
      worker.join();
    }
    // The callback may delete its own work, which merely sets a flag. It must not create one,
    // because push_back would invalidate this loop's iterators.
    w.complete(env(), status, w.data);
  }
}

size_t Host::live_references() const {
  size_t n = 0;
  for (const auto &r : references) n += r.deleted ? 0 : 1;
  return n;
}

size_t Host::live_works() const {
  size_t n = 0;
  for (const auto &w : works) n += w.deleted ? 0 : 1;
  return n;
}

}  // namespace nomvex_fake

using nomvex_fake::g_host;
using nomvex_fake::Value;

extern "C" {

// The processor the add-on sees in the test build.
void nomvex_test_cpuid(uint32_t leaf, uint32_t regs[4]) {
  if (g_host == nullptr) {
    __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]);
    return;
  }
  g_host->cpuid_leaves.push_back(leaf);
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (leaf == 0) regs[0] = g_host->max_leaf;
  // Bit 25 of ECX in leaf 1 is the AES flag. With the flag off all other bits are set, so a check
  // of the wrong bit shows up in either setting.
  if (leaf == 1) regs[2] = g_host->aes_flag ? (1u << 25) : ~(1u << 25);
}

__attribute__((visibility("default"))) napi_status napi_create_async_work(napi_env, napi_value, napi_value name,
                                                                          napi_async_execute_callback execute,
                                                                          napi_async_complete_callback complete,
                                                                          void *data, napi_async_work *result) {
  FAKE_FAIL_IF_ASKED("napi_create_async_work");
  nomvex_fake::Work w;
  w.execute = execute;
  w.complete = complete;
  w.data = data;
  w.resource_name = Value::kString == nomvex_fake::Host::at(name).kind ? nomvex_fake::Host::at(name).text : "?";
  g_host->works.push_back(w);
  *result = reinterpret_cast<napi_async_work>(&g_host->works.back());
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_create_error(napi_env, napi_value code, napi_value msg,
                                                                     napi_value *result) {
  FAKE_FAIL_IF_ASKED("napi_create_error");
  if (code != nullptr) throw std::runtime_error("error code given");
  Value v;
  v.kind = Value::kError;
  v.text = nomvex_fake::Host::at(msg).text;
  *result = g_host->make(v);
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_create_promise(napi_env, napi_deferred *deferred,
                                                                       napi_value *promise) {
  FAKE_FAIL_IF_ASKED("napi_create_promise");
  g_host->deferreds.emplace_back();
  Value v;
  v.kind = Value::kPromise;
  // The index leads a test from the promise back to its Deferred: the first promise gets 1 - 1 =
  // 0.
  v.deferred = static_cast<int>(g_host->deferreds.size() - 1);
  *deferred = reinterpret_cast<napi_deferred>(&g_host->deferreds.back());
  *promise = g_host->make(v);
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_create_reference(napi_env, napi_value value, uint32_t count,
                                                                         napi_ref *result) {
  FAKE_FAIL_IF_ASKED("napi_create_reference");
  g_host->references.push_back({value, count, false});
  *result = reinterpret_cast<napi_ref>(&g_host->references.back());
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_create_string_utf8(napi_env, const char *str, size_t length,
                                                                           napi_value *result) {
  FAKE_FAIL_IF_ASKED("napi_create_string_utf8");
  Value v;
  v.kind = Value::kString;
  // SIZE_MAX is Node-API's automatic length and means a NUL-terminated string; any other length is
  // taken literally, embedded NULs included.
  v.text = length == SIZE_MAX ? std::string(str) : std::string(str, length);
  *result = g_host->make(v);
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_define_properties(napi_env, napi_value, size_t count,
                                                                          const napi_property_descriptor *properties) {
  ++g_host->define_calls;
  for (size_t i = 0; i < count; ++i) {
    g_host->defined.push_back(properties[i]);
    g_host->defined_names.emplace_back(properties[i].utf8name);
    g_host->defined.back().utf8name = nullptr;  // the list lives only for this call
  }
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_delete_async_work(napi_env, napi_async_work work) {
  // The record stays in the deque, so run_queued can still step over it and live_works can count
  // what was not deleted.
  reinterpret_cast<nomvex_fake::Work *>(work)->deleted = true;
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_delete_reference(napi_env, napi_ref ref) {
  reinterpret_cast<nomvex_fake::Reference *>(ref)->deleted = true;
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_get_boolean(napi_env, bool value, napi_value *result) {
  Value v;
  v.kind = Value::kBoolean;
  v.boolean = value;
  *result = g_host->make(v);
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_get_cb_info(napi_env, napi_callback_info info, size_t *argc,
                                                                    napi_value *argv, napi_value *this_arg,
                                                                    void **data) {
  FAKE_FAIL_IF_ASKED("napi_get_cb_info");
  if (this_arg != nullptr || data != nullptr) throw std::runtime_error("receiver or data asked");
  const auto &args = reinterpret_cast<nomvex_fake::CallInfo *>(info)->args;
  // Reads *argc as the capacity, then replaces it with the number given. With room for 4 and 3
  // arguments, argv[3] becomes undefined and *argc 3; with 5 arguments, four are stored and *argc
  // becomes 5.
  for (size_t i = 0; i < *argc; ++i) argv[i] = i < args.size() ? args[i] : g_host->make(Value{});
  *argc = args.size();
  return napi_ok;
}

// Hands back the very handle given at creation, so a test that alters that Value after the start
// of a job changes what its completion sees.
__attribute__((visibility("default"))) napi_status napi_get_reference_value(napi_env, napi_ref ref,
                                                                            napi_value *result) {
  FAKE_FAIL_IF_ASKED("napi_get_reference_value");
  *result = reinterpret_cast<nomvex_fake::Reference *>(ref)->value;
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_get_typedarray_info(napi_env, napi_value value,
                                                                            napi_typedarray_type *type, size_t *length,
                                                                            void **data, napi_value *arraybuffer,
                                                                            size_t *byte_offset) {
  FAKE_FAIL_IF_ASKED("napi_get_typedarray_info");
  if (arraybuffer != nullptr || byte_offset != nullptr) throw std::runtime_error("buffer or offset asked");
  const Value &v = nomvex_fake::Host::at(value);
  if (v.kind != Value::kTypedArray) return napi_invalid_arg;
  *type = v.type;
  *length = v.length;
  *data = v.data;
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_get_undefined(napi_env, napi_value *result) {
  *result = g_host->make(Value{});
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_is_typedarray(napi_env, napi_value value, bool *result) {
  FAKE_FAIL_IF_ASKED("napi_is_typedarray");
  if (value == nullptr) return napi_invalid_arg;
  *result = nomvex_fake::Host::at(value).kind == Value::kTypedArray;
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_queue_async_work(napi_env, napi_async_work work) {
  FAKE_FAIL_IF_ASKED("napi_queue_async_work");
  reinterpret_cast<nomvex_fake::Work *>(work)->queued = true;
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_reject_deferred(napi_env, napi_deferred deferred,
                                                                        napi_value rejection) {
  auto *d = reinterpret_cast<nomvex_fake::Deferred *>(deferred);
  // A promise settles once. Breaking that throws instead of returning a status, so the add-on
  // cannot swallow it; resolving checks the same state.
  if (d->state != nomvex_fake::Deferred::kPending) throw std::runtime_error("settled twice");
  d->state = nomvex_fake::Deferred::kRejected;
  d->value = rejection;
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_resolve_deferred(napi_env, napi_deferred deferred,
                                                                         napi_value resolution) {
  auto *d = reinterpret_cast<nomvex_fake::Deferred *>(deferred);
  if (d->state != nomvex_fake::Deferred::kPending) throw std::runtime_error("settled twice");
  d->state = nomvex_fake::Deferred::kResolved;
  d->value = resolution;
  return napi_ok;
}

__attribute__((visibility("default"))) napi_status napi_throw_error(napi_env, const char *code, const char *msg) {
  return nomvex_fake::throw_kind("Error", code, msg);
}

__attribute__((visibility("default"))) napi_status napi_throw_range_error(napi_env, const char *code, const char *msg) {
  return nomvex_fake::throw_kind("RangeError", code, msg);
}

__attribute__((visibility("default"))) napi_status napi_throw_type_error(napi_env, const char *code, const char *msg) {
  return nomvex_fake::throw_kind("TypeError", code, msg);
}

}  // extern "C"
