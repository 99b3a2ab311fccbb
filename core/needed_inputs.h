#pragma once
// The derivative-tracking inputs of a custom operation whose gradients one reverse-mode launch
// forms, as a set of input ordinals, and the addresses of their buffers: the operation's derivative-tracking members numbered 0,
// 1, ... in its input record's member order (core/gradient_buffers.h builds it). A kernel takes
// the set by value and visits only its members, so an input without a derivative variable, or
// one its operation does not differentiate along, costs nothing.
//
// This header needs no Dr.Jit: kernel sources include it.

#include <cstdint>

#include "core/device.h"

namespace tarnel::channel::native_ext {

template <int Count> struct NeededInputs {
  static constexpr int kInputs = Count;
  static constexpr int kWords = (Count + 63) / 64;
  uint64_t word[kWords] = {};

  __host__ __device__ void insert(int input) {
    word[input / 64] |= uint64_t{1} << (input % 64);
  }
  __host__ __device__ bool contains(int input) const {
    return ((word[input / 64] >> (input % 64)) & 1u) != 0;
  }
  // The number of members (host code: launchers size their work by it).
  int size() const {
    int members = 0;
    for (int w = 0; w < kWords; ++w) members += __builtin_popcountll(word[w]);
    return members;
  }
  __host__ __device__ bool empty() const {
    for (int w = 0; w < kWords; ++w)
      if (word[w] != 0) return false;
    return true;
  }

  // f(input) for every member, in ascending order. A bit scan, without an index into the
  // set, so that the set stays in registers (or in a GPU thread's parameter space).
  template <typename F> __device__ void for_each(F &&f) const {
    for (int w = 0; w < kWords; ++w)
      for (uint64_t bits = word[w]; bits != 0; bits &= bits - 1)
        f(w * 64 + __ffsll(static_cast<long long>(bits)) - 1);
  }
};

// The gradient buffers of a reverse launch as its kernel takes them: one device address per
// input ordinal, null for an input outside the set.
template <int Count> struct GradientAddresses {
  float *buffer[Count] = {};
};

}  // namespace tarnel::channel::native_ext
