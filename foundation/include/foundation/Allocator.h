// Process-wide allocator limits for the programs that run worker pools.
#pragma once

namespace pcutil {

// Call first thing in main, before any thread starts.
void LimitAllocatorForWorkers();

}  // namespace pcutil
