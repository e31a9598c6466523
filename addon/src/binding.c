#define _GNU_SOURCE
#include "binding.h"

#include <dlfcn.h>
#include <link.h>

#include "methods.h"

struct nomvex_napi_table napi_table;

int32_t node_api_module_get_api_version_v1(void) { return 8; }

struct main_program_probe {
  uintptr_t address;
  int inside;
};

/* The first object that dl_iterate_phdr reports is the main program. */
static int probe_main_program(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  struct main_program_probe *probe = data;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    uintptr_t start = (uintptr_t)info->dlpi_addr + ph->p_vaddr;
    if (probe->address >= start && probe->address - start < ph->p_memsz) probe->inside = 1;
  }
  return 1;
}

/* dlsym on the program's handle also searches every library loaded with it;
 * only a definition inside the executable itself counts, so a host that
 * exports Node-API from a separate library is treated as lacking it. */
static void *main_program_symbol(void *program, const char *name) {
  void *address = dlsym(program, name);
  if (address == NULL) return NULL;
  struct main_program_probe probe = {(uintptr_t)address, 0};
  dl_iterate_phdr(probe_main_program, &probe);
  return probe.inside ? address : NULL;
}

napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  void *program = dlopen(NULL, RTLD_LAZY);
  int complete = program != NULL;
  /* Every name is looked up even after a miss, and an entry is only stored
   * when it changes, so a later registration writes nothing that a running
   * method could read. */
#define NOMVEX_LOOKUP(name)                                           \
  {                                                                   \
    name##_fn found = NULL;                                           \
    if (program != NULL) {                                            \
      void *address = main_program_symbol(program, #name);            \
      __builtin_memcpy(&found, &address, sizeof found);               \
    }                                                                 \
    if (__atomic_load_n(&napi_table.name, __ATOMIC_RELAXED) != found) \
      __atomic_store_n(&napi_table.name, found, __ATOMIC_RELAXED);    \
    complete = complete && found != NULL;                             \
  }
  NOMVEX_NAPI_FUNCTIONS(NOMVEX_LOOKUP)
#undef NOMVEX_LOOKUP
  if (program != NULL) dlclose(program);
  if (!complete) return exports;

  const napi_property_attributes attributes = napi_enumerable;
  const napi_property_descriptor methods[8] = {
      {"supported", NULL, nomvex_supported, NULL, NULL, NULL, attributes, NULL},
      {"encrypt", NULL, nomvex_encrypt, NULL, NULL, NULL, attributes, NULL},
      {"decrypt", NULL, nomvex_decrypt, NULL, NULL, NULL, attributes, NULL},
      {"encryptAsync", NULL, nomvex_encrypt_async, NULL, NULL, NULL, attributes, NULL},
      {"decryptAsync", NULL, nomvex_decrypt_async, NULL, NULL, NULL, attributes, NULL},
      {"expand", NULL, nomvex_expand, NULL, NULL, NULL, attributes, NULL},
      {"ctr", NULL, nomvex_ctr, NULL, NULL, NULL, attributes, NULL},
      {"x25519", NULL, nomvex_x25519, NULL, NULL, NULL, attributes, NULL},
  };
  NAPI(napi_define_properties)(env, exports, 8, methods);
  return exports;
}
