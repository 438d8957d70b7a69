/*
 * Has the C runtime release unused heap memory; a failure is ignored.
 */
#include <malloc.h>

#include "platform/memory.h"

namespace tc::platform {

void return_free_memory() { (void)::_heapmin(); }

}  // namespace tc::platform
