/* The few Node-API types and function signatures the add-on uses, written
 * from Node-API's published interface. The add-on links against none of these
 * functions: it finds them by name in the host at registration. */
#ifndef NOMVEX_NAPI_DECL_H
#define NOMVEX_NAPI_DECL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each handle points to a struct that is only declared here, so the add-on can hold and pass it
   back but never look inside. The separate tags let the compiler tell a napi_ref from a
   napi_value. */
typedef struct napi_env__ *napi_env;
typedef struct napi_value__ *napi_value;
typedef struct napi_ref__ *napi_ref;
typedef struct napi_callback_info__ *napi_callback_info;
typedef struct napi_deferred__ *napi_deferred;
typedef struct napi_async_work__ *napi_async_work;

/* Numbering runs by position from napi_ok = 0, so napi_invalid_arg is 1 and napi_cancelled is 11.
   The host returns bare numbers; moving or inserting a name would shift the meaning of those after
   it. */
typedef enum {
  napi_ok,
  napi_invalid_arg,
  napi_object_expected,
  napi_string_expected,
  napi_name_expected,
  napi_function_expected,
  napi_number_expected,
  napi_boolean_expected,
  napi_array_expected,
  napi_generic_failure,
  napi_pending_exception,
  napi_cancelled,
} napi_status;

/* Also numbered by position, from 0: a Uint8Array reports 1 and a Uint8ClampedArray 2, so a test
   for one refuses the other. */
typedef enum {
  napi_int8_array,
  napi_uint8_array,
  napi_uint8_clamped_array,
  napi_int16_array,
  napi_uint16_array,
  napi_int32_array,
  napi_uint32_array,
  napi_float32_array,
  napi_float64_array,
  napi_bigint64_array,
  napi_biguint64_array,
} napi_typedarray_type;

/* Bit flags to be joined with |: writable and enumerable together give 3. The default 0 makes a
   property read-only, hidden from enumeration and fixed. */
typedef enum {
  napi_default = 0,
  napi_writable = 1 << 0,
  napi_enumerable = 1 << 1,
  napi_configurable = 1 << 2,
} napi_property_attributes;

typedef napi_value (*napi_callback)(napi_env env, napi_callback_info info);
/* Runs on a worker thread, where no JavaScript value may be touched; the complete callback runs
   back on the main thread and may settle a promise. */
typedef void (*napi_async_execute_callback)(napi_env env, void *data);
typedef void (*napi_async_complete_callback)(napi_env env, napi_status status, void *data);

/* The host reads arrays of this record by layout, so field order and types must stay. Either
   utf8name or name identifies the property; the other is null. */
typedef struct {
  const char *utf8name;
  napi_value name;
  napi_callback method;
  napi_callback getter;
  napi_callback setter;
  napi_value value;
  napi_property_attributes attributes;
  void *data;
} napi_property_descriptor;

/* Passed as a string length, it tells the host to measure up to the terminating zero. */
#define NOMVEX_NAPI_AUTO_LENGTH SIZE_MAX

/* One signature per function, in the order the table keeps them. */
typedef napi_status (*napi_create_async_work_fn)(napi_env, napi_value, napi_value, napi_async_execute_callback,
                                                 napi_async_complete_callback, void *, napi_async_work *);
typedef napi_status (*napi_create_error_fn)(napi_env, napi_value, napi_value, napi_value *);
/* The deferred is settled once, by resolve or reject, and is invalid afterwards. */
typedef napi_status (*napi_create_promise_fn)(napi_env, napi_deferred *, napi_value *);
typedef napi_status (*napi_create_reference_fn)(napi_env, napi_value, uint32_t, napi_ref *);
typedef napi_status (*napi_create_string_utf8_fn)(napi_env, const char *, size_t, napi_value *);
typedef napi_status (*napi_define_properties_fn)(napi_env, napi_value, size_t, const napi_property_descriptor *);
typedef napi_status (*napi_delete_async_work_fn)(napi_env, napi_async_work);
typedef napi_status (*napi_delete_reference_fn)(napi_env, napi_ref);
typedef napi_status (*napi_get_boolean_fn)(napi_env, bool, napi_value *);
/* The size_t is read as the capacity of the argument array and overwritten with the number of
   arguments actually passed. */
typedef napi_status (*napi_get_cb_info_fn)(napi_env, napi_callback_info, size_t *, napi_value *, napi_value *, void **);
typedef napi_status (*napi_get_reference_value_fn)(napi_env, napi_ref, napi_value *);
typedef napi_status (*napi_get_typedarray_info_fn)(napi_env, napi_value, napi_typedarray_type *, size_t *, void **,
                                                   napi_value *, size_t *);
typedef napi_status (*napi_get_undefined_fn)(napi_env, napi_value *);
typedef napi_status (*napi_is_typedarray_fn)(napi_env, napi_value, bool *);
typedef napi_status (*napi_queue_async_work_fn)(napi_env, napi_async_work);
typedef napi_status (*napi_reject_deferred_fn)(napi_env, napi_deferred, napi_value);
typedef napi_status (*napi_resolve_deferred_fn)(napi_env, napi_deferred, napi_value);
typedef napi_status (*napi_throw_error_fn)(napi_env, const char *, const char *);
typedef napi_status (*napi_throw_range_error_fn)(napi_env, const char *, const char *);
typedef napi_status (*napi_throw_type_error_fn)(napi_env, const char *, const char *);

#ifdef __cplusplus
}
#endif

#endif
