#include "platform/cpu_features.h"

#include <cpuid.h>

namespace kestro::platform {
namespace {

bool detect_avx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  if (!osxsave || !avx) return false;
  // The operating system must save the SSE and AVX register halves (XCR0
  // bits 1 and 2), or AVX instructions fault even though the processor has them.
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6u) != 0x6u) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_AVX2) != 0;
}

}  // namespace

bool cpu_has_avx2() {
  static const bool answer = detect_avx2();
  return answer;
}

}  // namespace kestro::platform
