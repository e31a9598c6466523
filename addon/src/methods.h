/* The eight script methods and the argument checks the IGE ones share. */
#ifndef NOMVEX_METHODS_H
#define NOMVEX_METHODS_H

#include "napi_decl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A Uint8Array argument as napi_get_typedarray_info reports it; borrowed for
 * the duration of the method call only. */
struct u8_view {
  uint8_t *data;
  uint64_t len;
};

struct ige_args {
  struct u8_view key;
  struct u8_view iv;
  struct u8_view input;
  struct u8_view output;
};

/* Fetches key, iv, input and output; on false exactly one type or range
 * error is pending. `output_value` (may be null) receives the output array. */
bool check_ige_args(napi_env env, napi_callback_info info, struct ige_args *args, napi_value *output_value);

/* Throws "AES instructions are not available on this processor" and answers
 * false when the processor lacks them. */
bool require_aes(napi_env env);

/* True when `out` begins inside the input after its first byte: writing a
 * block there would destroy input not yet read, so the call works from a
 * copy of the input. */
bool output_runs_into_input(const uint8_t *in, const uint8_t *out, uint64_t len);

napi_value nomvex_supported(napi_env env, napi_callback_info info);
napi_value nomvex_encrypt(napi_env env, napi_callback_info info);
napi_value nomvex_decrypt(napi_env env, napi_callback_info info);
napi_value nomvex_encrypt_async(napi_env env, napi_callback_info info);
napi_value nomvex_decrypt_async(napi_env env, napi_callback_info info);
napi_value nomvex_expand(napi_env env, napi_callback_info info);
napi_value nomvex_ctr(napi_env env, napi_callback_info info);
napi_value nomvex_x25519(napi_env env, napi_callback_info info);

#ifdef __cplusplus
}
#endif

#endif
