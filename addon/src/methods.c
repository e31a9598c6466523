/*
 * Implements the synchronous methods offered to script and the argument checks shared with the
 * asynchronous ones. AES methods first ask require_aes; then fetch_u8_args turns the arguments
 * into pointer and length views, the sizes are checked, and only then does a cipher routine run on
 * the script's memory. The fetch helpers merely answer false and leave throwing to their callers,
 * whereas require_aes, check_ige_args and copy_if_overrun throw before they answer false, so their
 * callers just return.
 */
#include "methods.h"

#include <stdlib.h>
#include <string.h>

#include "aes.h"
#include "binding.h"
#include "cpu.h"
#include "wipe.h"
#include "x25519.h"

static const char kNoAes[] = "AES instructions are not available on this processor";
static const char kOutOfMemory[] = "Out of memory";

static const char kIgeTypes[] = "Expected key, iv, input and output as Uint8Array";
static const char kKeySize[] = "AES key must contain 16, 24 or 32 bytes";
static const char kIgeIvSize[] = "AES-IGE IV must contain 32 bytes";
static const char kIgeDataSize[] = "AES-IGE input must contain complete 16-byte blocks and match the output";
static const char kIgeFailed[] = "AES-IGE operation failed";

static const char kExpandTypes[] = "Expected key and schedule as Uint8Array";
static const char kScheduleSize[] = "AES schedule must contain 241 bytes";

static const char kCtrTypes[] = "Expected schedule, state, input and output as Uint8Array";
static const char kCtrSizes[] = "AES-CTR expects a 241-byte schedule, a 33-byte state and an output matching the input";
static const char kCtrFailed[] = "AES-CTR operation failed";

static const char kX25519Types[] = "Expected scalar, point and output as Uint8Array";
static const char kX25519Sizes[] = "X25519 expects a 32-byte scalar, point and output";

bool require_aes(napi_env env) {
  if (cpu_aes_usable()) return true;
  NAPI(napi_throw_error)(env, NULL, kNoAes);
  return false;
}

/* True only when out starts inside the input, past its first byte. Data is processed upwards, so
   an output at or before the input overwrites only what has been read. With in at 1000, out at
   1016 and len 64, the first block's output would destroy the second input block. */
bool output_runs_into_input(const uint8_t *in, const uint8_t *out, uint64_t len) {
  /* Compared as integers, because C does not define the order of pointers into different arrays. */
  const uintptr_t i = (uintptr_t)in, o = (uintptr_t)out;
  return o > i && o - i < len;
}

/* One argument through the three tests every method makes; a failing
 * Node-API call counts as a wrong type. */
static bool fetch_u8(napi_env env, napi_value value, struct u8_view *view) {
  bool is_typedarray = false;
  if (NAPI(napi_is_typedarray)(env, value, &is_typedarray) != napi_ok || !is_typedarray) return false;
  napi_typedarray_type type = napi_int8_array;
  size_t length = 0;
  void *data = NULL;
  if (NAPI(napi_get_typedarray_info)(env, value, &type, &length, &data, NULL, NULL) != napi_ok) return false;
  /* A Node Buffer passes, being a Uint8Array; a Uint8ClampedArray has its own type and is refused. */
  if (type != napi_uint8_array) return false;
  view->data = data;
  view->len = length;
  return true;
}

/* Exactly `count` arguments, fetched in order into `views`; further ones are
 * ignored. False means a type error is due (not yet thrown). */
static bool fetch_u8_args(napi_env env, napi_callback_info info, size_t count, napi_value *argv,
                          struct u8_view *views) {
  size_t argc = count;
  /* argc goes in as the capacity of argv and comes back as the number the script passed, so
     missing arguments show up as a smaller count. */
  if (NAPI(napi_get_cb_info)(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < count) return false;
  for (size_t i = 0; i < count; ++i)
    if (!fetch_u8(env, argv[i], &views[i])) return false;
  return true;
}

static bool key_size_ok(uint64_t len) { return len == 16 || len == 24 || len == 32; }

bool check_ige_args(napi_env env, napi_callback_info info, struct ige_args *args, napi_value *output_value) {
  napi_value argv[4] = {NULL, NULL, NULL, NULL};
  struct u8_view views[4];
  /* On failure some views may be unset, so they are read only after this succeeds. */
  if (!fetch_u8_args(env, info, 4, argv, views)) {
    NAPI(napi_throw_type_error)(env, NULL, kIgeTypes);
    return false;
  }
  args->key = views[0];
  args->iv = views[1];
  args->input = views[2];
  args->output = views[3];
  if (!key_size_ok(args->key.len)) {
    NAPI(napi_throw_range_error)(env, NULL, kKeySize);
    return false;
  }
  if (args->iv.len != AES_IGE_IV_BYTES) {
    NAPI(napi_throw_range_error)(env, NULL, kIgeIvSize);
    return false;
  }
  if ((args->input.len & 15u) != 0 || args->output.len != args->input.len) {
    NAPI(napi_throw_range_error)(env, NULL, kIgeDataSize);
    return false;
  }
  /* Set only when every check has passed. The asynchronous path needs the value itself to hold a
     reference; the synchronous one passes NULL. */
  if (output_value != NULL) *output_value = argv[3];
  return true;
}

/* A private copy of input that the output would overwrite before it is
 * read; null when none is needed. Answers false (after throwing) when the
 * copy cannot be made. */
static bool copy_if_overrun(napi_env env, const uint8_t *in, const uint8_t *out, uint64_t len, uint8_t **copy) {
  *copy = NULL;
  if (!output_runs_into_input(in, out, len)) return true;
  *copy = malloc(len);
  /* An overrun implies a length of at least 2, so null here means a failed allocation and not an
     empty request. */
  if (*copy == NULL) {
    NAPI(napi_throw_error)(env, NULL, kOutOfMemory);
    return false;
  }
  memcpy(*copy, in, len);
  return true;
}

static void release_copy(uint8_t *copy, uint64_t len) {
  if (copy == NULL) return;
  /* The copy holds message data, so it is cleared before the heap gets it back. */
  wipe_bytes(copy, len);
  free(copy);
}

napi_value nomvex_supported(napi_env env, napi_callback_info info) {
  (void)info;
  napi_value result = NULL;
  /* Asks the processor directly and skips require_aes, so that script gets false instead of an
     exception where the instructions are missing. */
  NAPI(napi_get_boolean)(env, cpu_has_aesni() != 0, &result);
  return result;
}

static napi_value ige_sync(napi_env env, napi_callback_info info, int32_t direction) {
  if (!require_aes(env)) return NULL;
  struct ige_args args;
  if (!check_ige_args(env, info, &args, NULL)) return NULL;
  uint8_t *copy;
  /* Only the input needs a copy: aes_ige_run reads key and IV in full before it writes the first
     block. */
  if (!copy_if_overrun(env, args.input.data, args.output.data, args.input.len, &copy)) return NULL;
  const uint8_t *input = copy != NULL ? copy : args.input.data;
  /* A failure does not return early, so the copy is released on this path as well. */
  if (aes_ige_run(args.key.data, args.key.len, args.iv.data, input, args.output.data, args.input.len, direction) != 0)
    NAPI(napi_throw_error)(env, NULL, kIgeFailed);
  release_copy(copy, args.input.len);
  return NULL;
}

napi_value nomvex_encrypt(napi_env env, napi_callback_info info) { return ige_sync(env, info, 0); }

napi_value nomvex_decrypt(napi_env env, napi_callback_info info) { return ige_sync(env, info, 1); }

napi_value nomvex_expand(napi_env env, napi_callback_info info) {
  if (!require_aes(env)) return NULL;
  napi_value argv[2];
  struct u8_view views[2];
  if (!fetch_u8_args(env, info, 2, argv, views)) {
    NAPI(napi_throw_type_error)(env, NULL, kExpandTypes);
    return NULL;
  }
  /* aes_schedule_build refuses the same lengths, but its answer is discarded below; this check is
     what turns a bad key length into an exception. */
  if (!key_size_ok(views[0].len)) {
    NAPI(napi_throw_range_error)(env, NULL, kKeySize);
    return NULL;
  }
  if (views[1].len != AES_SCHEDULE_BYTES) {
    NAPI(napi_throw_range_error)(env, NULL, kScheduleSize);
    return NULL;
  }
  (void)aes_schedule_build(views[0].data, views[0].len, views[1].data);
  return NULL;
}

napi_value nomvex_ctr(napi_env env, napi_callback_info info) {
  if (!require_aes(env)) return NULL;
  napi_value argv[4];
  struct u8_view views[4];
  if (!fetch_u8_args(env, info, 4, argv, views)) {
    NAPI(napi_throw_type_error)(env, NULL, kCtrTypes);
    return NULL;
  }
  const struct u8_view schedule = views[0], state = views[1], input = views[2], output = views[3];
  /* Unlike IGE, counter mode takes an input of any length, including a partial block or none. */
  if (schedule.len != AES_SCHEDULE_BYTES || state.len != AES_CTR_STATE_BYTES || output.len != input.len) {
    NAPI(napi_throw_range_error)(env, NULL, kCtrSizes);
    return NULL;
  }
  uint8_t *copy;
  if (!copy_if_overrun(env, input.data, output.data, input.len, &copy)) return NULL;
  /* The sizes say nothing about the contents: a used count above 16 or an unknown round count is
     refused here, before any output or state is written. */
  if (aes_ctr_run(schedule.data, state.data, copy != NULL ? copy : input.data, output.data, input.len) != 0)
    NAPI(napi_throw_error)(env, NULL, kCtrFailed);
  release_copy(copy, input.len);
  return NULL;
}

/* No AES here: X25519 works on any processor. */
napi_value nomvex_x25519(napi_env env, napi_callback_info info) {
  napi_value argv[3];
  struct u8_view views[3];
  if (!fetch_u8_args(env, info, 3, argv, views)) {
    NAPI(napi_throw_type_error)(env, NULL, kX25519Types);
    return NULL;
  }
  for (int i = 0; i < 3; ++i) {
    if (views[i].len != 32) {
      NAPI(napi_throw_range_error)(env, NULL, kX25519Sizes);
      return NULL;
    }
  }
  /* The output leads in this call although it is the last of the script's arguments. */
  x25519_compute(views[2].data, views[0].data, views[1].data);
  return NULL;
}
