#include "pathstate/cartesian_filter.h"

#include <cstdint>
#include <stdexcept>

#include <thrust/copy.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/sort.h>

#include "core/device_algorithms.h"
#include "core/launch.h"
#include "pathstate/pair_key_sort.h"
#include "pathstate/pair_list_host_shape.h"

namespace tarnel::channel::native_ext {
namespace {

__global__ void cartesian_filter_bruteforce_kernel(const int *state_edge, const int *edge_history,
                                                   int history_size, const float *state_power,
                                                   int n_states, int n_edges, float threshold,
                                                   int *out_states, int *out_edges, int *counter) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n_states * n_edges) return;
  const int s = i / n_edges;
  const int e = i - s * n_edges;
  // An ordered comparison: a NaN power or threshold keeps the candidate.
  if (state_power[s] <= threshold) return;
  if (e == state_edge[s]) return;
  for (int h = 0; h < history_size; ++h) {
    const int past = edge_history[static_cast<long long>(h) * n_states + s];
    if (past >= 0 && past == e) return;
  }
  const int slot = atomicAdd(counter, 1);
  out_states[slot] = s;
  out_edges[slot] = e;
}

// (first, second) as one unsigned 64-bit key, whatever key_base is (see pair_sort_key).
__global__ void build_pair_sort_keys_kernel(const int *first, const int *second,
                                            unsigned long long *keys, int n_pairs,
                                            int /*key_base*/) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n_pairs) return;
  keys[i] = pair_sort_key(first[i], second[i]);
}

__global__ void unique_sorted_cartesian_pairs_kernel(const int *first, const int *second,
                                                     int n_pairs, int *out_first, int *out_second,
                                                     int *counter) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= 1) return;
  if (n_pairs < 1) {
    *counter = 0;
    return;
  }
  int last_first = first[0], last_second = second[0];
  out_first[0] = last_first;
  out_second[0] = last_second;
  int kept = 1;
  for (int j = 1; j < n_pairs; ++j) {
    if (first[j] == last_first && second[j] == last_second) continue;
    last_first = first[j];
    last_second = second[j];
    out_first[kept] = last_first;
    out_second[kept] = last_second;
    ++kept;
  }
  *counter = kept;
}

// Selection predicate of the pair compaction: a pair is kept where its mask value is non-zero.
struct active_pair_mask {
  __host__ __device__ bool operator()(int mask) const { return mask != 0; }
};

}  // namespace

void cartesian_filter_bruteforce(const int *state_edge, const int *edge_history, int history_size,
                                 const float *state_power, int n_states, int n_edges,
                                 float power_threshold, int *out_states, int *out_edges,
                                 int *counter, StepShape shape) {
  const int n = product_thread_count(n_states, n_edges, "cartesian_filter_bruteforce",
                                     "n_states * n_edges");
  if (n < 1) return;
  if (history_size > CF_MAX_HISTORY_SLOTS)
    throw std::runtime_error("history_size exceeds CF_MAX_HISTORY_SLOTS");
  if (shape == StepShape::Host)
    return filter_candidates_in_order(state_edge, edge_history, history_size, state_power,
                                      n_states, n_edges, power_threshold, out_states, out_edges,
                                      counter);
  MORVANE_LAUNCH_1D(cartesian_filter_bruteforce_kernel, n, state_edge, edge_history, history_size,
                    state_power, n_states, n_edges, power_threshold, out_states, out_edges,
                    counter);
}

int read_compacted_count(const int *counter) {
  int count = 0;
  check_cuda(cudaMemcpy(&count, counter, sizeof(int), cudaMemcpyDeviceToHost),
             "read_compacted_count memcpy");
  return count;
}

void sort_cartesian_pairs(int *first, int *second, int n_pairs, int key_base, StepShape shape) {
  if (n_pairs <= 1) return;
  DeviceScratch<unsigned long long> keys(static_cast<std::size_t>(n_pairs), "malloc pair sort keys");
  if (shape == StepShape::Host) return sort_pairs_by_keys(first, second, n_pairs, keys.get());
  MORVANE_LAUNCH_1D(build_pair_sort_keys_kernel, n_pairs, first, second, keys.get(), n_pairs,
                    key_base);
  // Arithmetic keys with the default order: a radix sort on the GPU.
  thrust::sort_by_key(device_execution_policy(), keys.get(), keys.get() + n_pairs,
                      thrust::make_zip_iterator(first, second));
}

void unique_sorted_cartesian_pairs(const int *first, const int *second, int n_pairs,
                                   int *out_first, int *out_second, int *counter,
                                   StepShape shape) {
  if (shape == StepShape::Host && n_pairs >= 1)
    return unique_pairs_in_order(first, second, n_pairs, out_first, out_second, counter);
  MORVANE_LAUNCH_SINGLE(unique_sorted_cartesian_pairs_kernel, first, second, n_pairs, out_first,
                        out_second, counter);
}

int compact_index_pairs(const int *first, const int *second, const int *mask, int n_pairs,
                        int *out_first, int *out_second, int *counter, StepShape shape) {
  if (n_pairs <= 0) return 0;
  int count = 0;
  if (shape == StepShape::Host) {
    count = compact_pairs_in_order(first, second, mask, n_pairs, out_first, out_second);
  } else {
    const auto pairs = thrust::make_zip_iterator(first, second);
    const auto out = thrust::make_zip_iterator(out_first, out_second);
    const auto end = thrust::copy_if(device_execution_policy(), pairs, pairs + n_pairs, mask, out,
                                     active_pair_mask{});
    count = static_cast<int>(end - out);
  }
  if (counter)
    check_cuda(cudaMemcpy(counter, &count, sizeof(int), cudaMemcpyHostToDevice),
               "compact_index_pairs count memcpy");
  return count;
}

}  // namespace tarnel::channel::native_ext
