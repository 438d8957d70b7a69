/*
 * Has glibc trim the heap, with 0 bytes of slack kept on top.
 */
#include <malloc.h>

#include "platform/memory.h"

namespace tc::platform {

void return_free_memory() { ::malloc_trim(0); }

}  // namespace tc::platform
