/*
 * Runs AES-IGE away from the script thread and reports through a Promise. ige_start_async checks
 * the arguments, copies key, IV and input into a heap job and queues it; ige_execute transforms
 * the data on a worker thread without calling Node-API; ige_complete, back on the script thread,
 * copies the result out and settles the Promise. The job is freed by ige_complete, or by
 * ige_abandon when the start fails.
 */
#include <stdlib.h>
#include <string.h>

#include "aes.h"
#include "binding.h"
#include "methods.h"
#include "wipe.h"

static const char kIgeFailed[] = "AES-IGE operation failed";
static const char kOutOfMemory[] = "Out of memory";
static const char kResourceName[] = "nomvex:ige";

/* One job in one heap block: the fixed part, then the input that the worker
 * turns into the output in place. It holds no pointer into script memory:
 * the output array is reached only through output_ref. */
typedef struct ige_job {
  napi_async_work work;
  napi_deferred deferred;
  napi_ref output_ref;
  uint8_t key[32];
  uint8_t iv[32];
  uint64_t key_len;
  uint64_t data_len;
  int32_t direction;
  int32_t result;
  uint8_t data[];
} ige_job;

static void ige_job_free(ige_job *job) {
  /* The wipe covers the trailing data too, so data_len must be set before a job can be freed. */
  wipe_bytes(job, sizeof *job + job->data_len);
  free(job);
}

static void ige_execute(napi_env env, void *data) {
  (void)env;
  ige_job *job = data;
  job->result = aes_ige_run(job->key, job->key_len, job->iv, job->data, job->data, job->data_len, job->direction);
}

static void ige_complete(napi_env env, napi_status status, void *data) {
  ige_job *job = data;
  /* A status other than napi_ok, such as a cancelled job, counts as a failure like a nonzero
     result. */
  bool ok = status == napi_ok && job->result == 0;
  napi_value output = NULL;
  bool is_typedarray = false;
  napi_typedarray_type type = napi_int8_array;
  size_t length = 0;
  void *target = NULL;
  ok = ok && NAPI(napi_get_reference_value)(env, job->output_ref, &output) == napi_ok;
  ok = ok && NAPI(napi_is_typedarray)(env, output, &is_typedarray) == napi_ok && is_typedarray;
  ok = ok && NAPI(napi_get_typedarray_info)(env, output, &type, &length, &target, NULL, NULL) == napi_ok;
  /* Script code ran in the meantime and may have detached the array's buffer, so its address and
     length are asked for anew; on a mismatch nothing is written and the Promise is rejected. */
  ok = ok && type == napi_uint8_array && length == job->data_len;
  if (ok) {
    if (job->data_len != 0) memcpy(target, job->data, job->data_len);
    napi_value undefined = NULL;
    NAPI(napi_get_undefined)(env, &undefined);
    NAPI(napi_resolve_deferred)(env, job->deferred, undefined);
  } else {
    napi_value message = NULL, error = NULL;
    NAPI(napi_create_string_utf8)(env, kIgeFailed, NOMVEX_NAPI_AUTO_LENGTH, &message);
    NAPI(napi_create_error)(env, NULL, message, &error);
    NAPI(napi_reject_deferred)(env, job->deferred, error);
  }
  /* The handles live inside the job, so they are released before its memory is wiped and freed. */
  NAPI(napi_delete_reference)(env, job->output_ref);
  NAPI(napi_delete_async_work)(env, job->work);
  ige_job_free(job);
}

/* Releases what a start made before it failed. The Promise was never handed
 * to script code, so settling it quietly is only the way to let the runtime
 * free its deferred; a rejection would surface as an unhandled one. */
static void ige_abandon(napi_env env, ige_job *job) {
  if (job->work != NULL) NAPI(napi_delete_async_work)(env, job->work);
  if (job->deferred != NULL) {
    napi_value undefined = NULL;
    NAPI(napi_get_undefined)(env, &undefined);
    NAPI(napi_resolve_deferred)(env, job->deferred, undefined);
  }
  if (job->output_ref != NULL) NAPI(napi_delete_reference)(env, job->output_ref);
  ige_job_free(job);
}

static napi_value ige_start_async(napi_env env, napi_callback_info info, int32_t direction) {
  if (!require_aes(env)) return NULL;
  struct ige_args args;
  napi_value output = NULL;
  if (!check_ige_args(env, info, &args, &output)) return NULL;

  ige_job *job = NULL;
  /* The comparison keeps the sum from overflowing into a block that is too small. */
  if (args.input.len <= SIZE_MAX - sizeof(ige_job)) job = malloc(sizeof(ige_job) + args.input.len);
  if (job == NULL) {
    NAPI(napi_throw_error)(env, NULL, kOutOfMemory);
    return NULL;
  }
  /* ige_abandon tells by these nulls which resources were made, so they are set before the first
     step that can fail. */
  job->work = NULL;
  job->deferred = NULL;
  job->output_ref = NULL;
  memset(job->key, 0, sizeof job->key);
  memcpy(job->key, args.key.data, args.key.len);
  memcpy(job->iv, args.iv.data, sizeof job->iv);
  job->key_len = args.key.len;
  job->data_len = args.input.len;
  job->direction = direction;
  job->result = 1;
  /* The job works on a snapshot: later changes to the script's input array do not affect the
     result. */
  if (args.input.len != 0) memcpy(job->data, args.input.data, args.input.len);

  napi_value promise = NULL, name = NULL;
  /* The strong reference keeps the output array alive until completion. Queueing comes last,
     because a worker may use the job from then on. */
  if (NAPI(napi_create_reference)(env, output, 1, &job->output_ref) != napi_ok ||
      NAPI(napi_create_promise)(env, &job->deferred, &promise) != napi_ok ||
      NAPI(napi_create_string_utf8)(env, kResourceName, NOMVEX_NAPI_AUTO_LENGTH, &name) != napi_ok ||
      NAPI(napi_create_async_work)(env, NULL, name, ige_execute, ige_complete, job, &job->work) != napi_ok ||
      NAPI(napi_queue_async_work)(env, job->work) != napi_ok) {
    ige_abandon(env, job);
    NAPI(napi_throw_error)(env, NULL, kIgeFailed);
    return NULL;
  }
  return promise;
}

napi_value nomvex_encrypt_async(napi_env env, napi_callback_info info) { return ige_start_async(env, info, 0); }

napi_value nomvex_decrypt_async(napi_env env, napi_callback_info info) { return ige_start_async(env, info, 1); }
