#ifndef NOMVEX_WIPE_H
#define NOMVEX_WIPE_H

#include <stddef.h>

/* Zeroes storage that held key material. The volatile byte stores keep an
 * optimising build from dropping the writes to storage never read again. */
static inline void wipe_bytes(void *p, size_t n) {
  volatile unsigned char *bytes = (volatile unsigned char *)p;
  for (size_t i = 0; i < n; ++i) bytes[i] = 0;
}

#endif
