/*
 * Reads the AES feature bit from CPUID, either afresh or through an answer remembered for the
 * whole process.
 */
#include "cpu.h"

#include <cpuid.h>

#ifdef NOMVEX_TEST_CPUID
#define cpuid_query nomvex_test_cpuid
#else
static void cpuid_query(uint32_t leaf, uint32_t regs[4]) { __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]); }
#endif

int cpu_has_aesni(void) {
  uint32_t regs[4] = {0, 0, 0, 0};
  cpuid_query(0, regs);
  /* Leaf 0 reports the highest basic leaf; at zero, leaf 1 with its feature bits does not exist. */
  if (regs[0] == 0) return 0;
  cpuid_query(1, regs);
  return (int)((regs[2] >> 25) & 1u);
}

int cpu_aes_usable(void) {
#ifdef NOMVEX_TEST_CPUID
  return cpu_has_aesni();
#else
  /* 0 unknown, 1 present, 2 absent; every thread computes the same value. */
  static int known;
  int state = __atomic_load_n(&known, __ATOMIC_RELAXED);
  if (state == 0) {
    state = cpu_has_aesni() ? 1 : 2;
    __atomic_store_n(&known, state, __ATOMIC_RELAXED);
  }
  return state == 1;
#endif
}
