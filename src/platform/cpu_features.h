// What the processor offers, asked once per process: the in-process embedder
// and the readiness check both need AVX2. Any thread may call it.
#pragma once

namespace kestro::platform {

// Whether the processor has AVX2 and the operating system saves its
// registers; tested once per process, then read without locking.
bool cpu_has_avx2();

}  // namespace kestro::platform
