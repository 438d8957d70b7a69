// The process's heap.
#pragma once

namespace tc::platform {

// Gives memory the heap holds free back to the system (after a burst such as
// parsing whole certificate stores, before a long idle life).
void return_free_memory();

}  // namespace tc::platform
