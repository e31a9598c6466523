/* The add-on's only way into the host: the Node-API functions it found by
 * name at registration, one process-wide table for every environment. */
#ifndef NOMVEX_BINDING_H
#define NOMVEX_BINDING_H

#include "napi_decl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The twenty functions, in the order registration looks them up. */
#define NOMVEX_NAPI_FUNCTIONS(X) \
  X(napi_create_async_work)      \
  X(napi_create_error)           \
  X(napi_create_promise)         \
  X(napi_create_reference)       \
  X(napi_create_string_utf8)     \
  X(napi_define_properties)      \
  X(napi_delete_async_work)      \
  X(napi_delete_reference)       \
  X(napi_get_boolean)            \
  X(napi_get_cb_info)            \
  X(napi_get_reference_value)    \
  X(napi_get_typedarray_info)    \
  X(napi_get_undefined)          \
  X(napi_is_typedarray)          \
  X(napi_queue_async_work)       \
  X(napi_reject_deferred)        \
  X(napi_resolve_deferred)       \
  X(napi_throw_error)            \
  X(napi_throw_range_error)      \
  X(napi_throw_type_error)

struct nomvex_napi_table {
#define NOMVEX_TABLE_FIELD(name) name##_fn name;
  NOMVEX_NAPI_FUNCTIONS(NOMVEX_TABLE_FIELD)
#undef NOMVEX_TABLE_FIELD
};

extern struct nomvex_napi_table napi_table;

/* Entries are read and written as whole words: a worker thread registering
 * the module rewrites entries that script threads are reading at that very
 * moment (with the same value), which must never be seen half-written. */
#define NAPI(name) (__atomic_load_n(&napi_table.name, __ATOMIC_RELAXED))

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void);
__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports);

#ifdef __cplusplus
}
#endif

#endif
