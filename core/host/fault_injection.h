#pragma once
// Test hook of the CPU device layer: makes the k-th call of one kind fail with a chosen status,
// so that the error paths of launchers can be exercised. The module never arms it.

#include "core/host/runtime.h"

namespace morvane::host {

// Free: the memory is released and the status returned, as when a free reports an earlier
// asynchronous error. Algorithm: a Thrust call leaves the status as the thread's last error, as
// a failed launch inside the algorithm would.
enum class FaultSite { Allocation, Copy, Fill, Launch, Synchronize, Free, Algorithm, Count };

// The k-th call (1-based) of `site` from now on fails with `status`; k < 1 disarms the site.
void inject_fault(FaultSite site, int k, cudaError_t status);

// Disarms every site.
void clear_faults();

// Called by the layer at each site: cudaSuccess, or the injected status when this call is the one.
cudaError_t consume_fault(FaultSite site);

}  // namespace morvane::host
