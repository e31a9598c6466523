// A host that lacks Node-API functions in its own executable: one is not
// exported at all (napi_queue_async_work), one comes from a library beside
// the executable (napi_get_boolean). Registration must define nothing.
#include <gtest/gtest.h>

#include <cpuid.h>

#include "binding.h"

namespace {
// Counts calls that reach the napi_define_properties stub below. It is not reset between rounds,
// so a zero in the second round covers both registrations.
int g_define_calls = 0;
}

extern "C" {

// Fills regs in the order EAX, EBX, ECX, EDX for the given leaf.
void nomvex_test_cpuid(uint32_t leaf, uint32_t regs[4]) { __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]); }

// Default visibility keeps each stub exported even when the build hides symbols, so a lookup by
// name can find it. The parameters are unnamed and no output is written.
#define PARTIAL_HOST_STUB(name, ...) \
  __attribute__((visibility("default"))) napi_status name(__VA_ARGS__) { return napi_generic_failure; }

PARTIAL_HOST_STUB(napi_create_async_work, napi_env, napi_value, napi_value, napi_async_execute_callback,
                  napi_async_complete_callback, void *, napi_async_work *)
PARTIAL_HOST_STUB(napi_create_error, napi_env, napi_value, napi_value, napi_value *)
PARTIAL_HOST_STUB(napi_create_promise, napi_env, napi_deferred *, napi_value *)
PARTIAL_HOST_STUB(napi_create_reference, napi_env, napi_value, uint32_t, napi_ref *)
PARTIAL_HOST_STUB(napi_create_string_utf8, napi_env, const char *, size_t, napi_value *)
PARTIAL_HOST_STUB(napi_delete_async_work, napi_env, napi_async_work)
PARTIAL_HOST_STUB(napi_delete_reference, napi_env, napi_ref)
PARTIAL_HOST_STUB(napi_get_cb_info, napi_env, napi_callback_info, size_t *, napi_value *, napi_value *, void **)
PARTIAL_HOST_STUB(napi_get_reference_value, napi_env, napi_ref, napi_value *)
PARTIAL_HOST_STUB(napi_get_typedarray_info, napi_env, napi_value, napi_typedarray_type *, size_t *, void **,
                  napi_value *, size_t *)
PARTIAL_HOST_STUB(napi_get_undefined, napi_env, napi_value *)
PARTIAL_HOST_STUB(napi_is_typedarray, napi_env, napi_value, bool *)
PARTIAL_HOST_STUB(napi_reject_deferred, napi_env, napi_deferred, napi_value)
PARTIAL_HOST_STUB(napi_resolve_deferred, napi_env, napi_deferred, napi_value)
PARTIAL_HOST_STUB(napi_throw_error, napi_env, const char *, const char *)
PARTIAL_HOST_STUB(napi_throw_range_error, napi_env, const char *, const char *)
PARTIAL_HOST_STUB(napi_throw_type_error, napi_env, const char *, const char *)

__attribute__((visibility("default"))) napi_status napi_define_properties(napi_env, napi_value, size_t,
                                                                          const napi_property_descriptor *) {
  // Succeeds, unlike the other stubs, so a wrongly made call would show up in the counter and not
  // as an error.
  ++g_define_calls;
  return napi_ok;
}

// Declared but not defined here: a definition would put the function in the executable, and the
// null check on its table entry would fail.
napi_status napi_get_boolean(napi_env env, bool value, napi_value *result);

}  // extern "C"

namespace {

TEST(PartialHostTest, RegistrationDefinesNothingAndReturnsTheExports) {
  // The library's function is there to be found, just not in the executable.
  napi_value ignored = nullptr;
  // ASSERT ends the test early, because without a reachable library function the null entry
  // checked later would prove nothing.
  ASSERT_EQ(napi_get_boolean(nullptr, true, &ignored), napi_generic_failure);

  EXPECT_EQ(node_api_module_get_api_version_v1(), 8);
  int exports_object = 0;
  // The address of a local serves as a distinct non-null handle for both the environment and the
  // exports; no stub here dereferences it.
  napi_value exports = reinterpret_cast<napi_value>(&exports_object);
  // The second round checks that registering again after a miss gives the same outcome.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(napi_register_module_v1(reinterpret_cast<napi_env>(&exports_object), exports), exports);
    EXPECT_EQ(g_define_calls, 0);
    EXPECT_EQ(napi_table.napi_queue_async_work, nullptr);
    EXPECT_EQ(napi_table.napi_get_boolean, nullptr);
    // The lookups after a miss are still made.
    EXPECT_NE(napi_table.napi_throw_type_error, nullptr);
    EXPECT_NE(napi_table.napi_create_async_work, nullptr);
    EXPECT_NE(napi_table.napi_define_properties, nullptr);
  }
  EXPECT_EQ(node_api_module_get_api_version_v1(), 8);
}

}  // namespace
