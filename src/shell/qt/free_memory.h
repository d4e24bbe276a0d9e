#pragma once
// Memory that the allocator keeps for reuse after it was freed, handed back
// to the system.

namespace zemlor::shell {

// Returns the allocator's unused memory to the system. Where the allocator
// offers no such call, does nothing.
void returnFreeMemory();

}  // namespace zemlor::shell
