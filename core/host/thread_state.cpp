/*
 * Defines the module's one instance of each per-thread variable its header declares.
 */
#include "core/host/thread_state.h"

MORVANE_THREAD_STATE morvane::host::GridIndex threadIdx, blockIdx, blockDim, gridDim;

namespace morvane::host {

MORVANE_THREAD_STATE unsigned int block_tally;
MORVANE_THREAD_STATE bool plain_float_sums;

}  // namespace morvane::host
