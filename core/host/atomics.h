/*
 * Host forms of CUDA's atomic functions, each returning the value memory held before the update.
 * Integer additions map straight to GCC's fetch-add builtin. Maximum, minimum and float addition
 * go through atomic_update, a compare-and-swap retry loop that reapplies its update to whatever
 * value it last saw. atomicCAS wraps one strong compare-exchange. Every operation uses relaxed
 * ordering, so each update of one word is indivisible but orders no other memory.
 */
#pragma once
// CUDA's atomic functions on host memory. Each returns the old value, as on the GPU.

#include <cstdint>

#include "core/host/intrinsics.h"
#include "core/host/thread_state.h"

namespace morvane::host {

// On a failed exchange the builtin writes the current value into old, so update runs again on
// fresh data. The weak form may also fail spuriously, which the loop absorbs.
template <typename T, typename Update> inline T atomic_update(T *address, Update update) {
  T old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(address, &old, update(old), /*weak=*/true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
  return old;
}

}  // namespace morvane::host

inline int atomicAdd(int *address, int value) {
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline unsigned int atomicAdd(unsigned int *address, unsigned int value) {
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline unsigned long long atomicAdd(unsigned long long *address, unsigned long long value) {
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline float atomicAdd(float *address, float value) {
  // Into memory of this thread's own (private_sums.h) a plain addition; elsewhere a
  // compare-and-swap loop on the bit pattern.
  if (morvane::host::plain_float_sums) {
    const float old = *address;
    *address = old + value;
    return old;
  }
  // Exchanging the bits compares patterns rather than floats, so a NaN stored at address still
  // equals itself and the loop ends.
  auto *bits = reinterpret_cast<unsigned int *>(address);
  const unsigned int old = morvane::host::atomic_update(
      bits, [value](unsigned int b) { return __float_as_uint(__uint_as_float(b) + value); });
  return __uint_as_float(old);
}

inline int atomicMax(int *address, int value) {
  // With old 3 and value 5 it stores 5 and returns 3. With old 7 it rewrites 7 and returns 7.
  return morvane::host::atomic_update(address, [value](int old) { return old < value ? value : old; });
}
inline unsigned int atomicMax(unsigned int *address, unsigned int value) {
  return morvane::host::atomic_update(address,
                                      [value](unsigned int old) { return old < value ? value : old; });
}
inline int atomicMin(int *address, int value) {
  return morvane::host::atomic_update(address, [value](int old) { return value < old ? value : old; });
}
inline unsigned int atomicMin(unsigned int *address, unsigned int value) {
  return morvane::host::atomic_update(address,
                                      [value](unsigned int old) { return value < old ? value : old; });
}

// The strong form fails only when the value really differed. The builtin then copies the current
// value into compare.
template <typename T> inline T morvane_atomic_cas(T *address, T compare, T value) {
  __atomic_compare_exchange_n(address, &compare, value, /*weak=*/false, __ATOMIC_RELAXED,
                              __ATOMIC_RELAXED);
  return compare;  // holds the old value whether or not the swap happened
}
inline int atomicCAS(int *address, int compare, int value) {
  return morvane_atomic_cas(address, compare, value);
}
inline unsigned int atomicCAS(unsigned int *address, unsigned int compare, unsigned int value) {
  return morvane_atomic_cas(address, compare, value);
}
inline unsigned long long atomicCAS(unsigned long long *address, unsigned long long compare,
                                    unsigned long long value) {
  return morvane_atomic_cas(address, compare, value);
}
