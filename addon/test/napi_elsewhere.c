/* A Node-API function exported by a library beside the executable, the way
 * a host that ships Node-API in a shared library would. */
#include "napi_decl.h"

__attribute__((visibility("default"))) napi_status napi_get_boolean(napi_env env, bool value, napi_value *result);

napi_status napi_get_boolean(napi_env env, bool value, napi_value *result) {
  (void)env;
  (void)value;
  *result = NULL;
  return napi_generic_failure;
}
