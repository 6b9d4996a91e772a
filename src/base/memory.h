#pragma once

namespace ferrobin {

// Hands the allocator's free memory back to the system, after work that held much of it at once.
// Costs one walk over the allocator's free lists.
void releaseFreeMemory();

}  // namespace ferrobin
