#pragma once
// The per-thread state of the CPU device layer that kernels read: CUDA's built-in variables,
// the tally of a block-wide count, and whether this thread's float atomic additions go to
// memory of its own (core/host/private_sums.h).
//
// One definition for the whole module (thread_state.cpp), in the initial-exec TLS model: each
// use is then one load at a fixed offset from the thread pointer, where -fPIC's default model
// makes it a __tls_get_addr call. They are __thread variables of plain types, which start as
// zero and never need a constructor: an extern thread_local would call its initialisation
// function at every use. A module loaded by dlopen takes initial-exec variables from glibc's
// small static TLS surplus, so they are kept few: 56 bytes in all.

namespace morvane::host {

struct GridIndex {
  unsigned int x, y, z;
};

}  // namespace morvane::host

#define MORVANE_THREAD_STATE __thread __attribute__((tls_model("initial-exec")))

extern MORVANE_THREAD_STATE morvane::host::GridIndex threadIdx, blockIdx, blockDim, gridDim;

namespace morvane::host {

// The count of the block running on this thread so far (core/host/block_count.h).
extern MORVANE_THREAD_STATE unsigned int block_tally;

// True while this thread runs a part of a grid whose float atomic additions all go to memory
// that no other thread touches meanwhile: they are then plain additions.
extern MORVANE_THREAD_STATE bool plain_float_sums;

}  // namespace morvane::host
