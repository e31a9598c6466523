#ifndef NOMVEX_CPU_H
#define NOMVEX_CPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the processor offers the AES instructions, asked afresh each call. */
int cpu_has_aesni(void);

/* The same answer for the AES methods' guard, remembered after the first
 * query: CPUID traps to the hypervisor on virtual machines and costs
 * microseconds, too much for every small ctr call. */
int cpu_aes_usable(void);

#ifdef NOMVEX_TEST_CPUID
/* Test builds answer CPUID from the test, to play processors we lack. */
void nomvex_test_cpuid(uint32_t leaf, uint32_t regs[4]);
#endif

#ifdef __cplusplus
}
#endif

#endif
