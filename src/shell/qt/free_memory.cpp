#include "shell/qt/free_memory.h"

#include <cstdlib>  // any C library header defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zemlor::shell {

void returnFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed chunks in its arenas, one per thread that allocated;
  // only the top of each is ever returned by itself.
  malloc_trim(0);
#endif
}

}  // namespace zemlor::shell
