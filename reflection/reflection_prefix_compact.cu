#include "reflection/reflection_prefix_compact.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/launch.h"

namespace tarnel::channel::native_ext {
namespace {

// first_seen of a prefix that represents no group: above every key.
constexpr int kNoKey = 2147483647;

// The smallest grid step; a tolerance below it (or NaN) uses it.
constexpr double kMinTolerance = 1e-12;

// The 64-bit integer nearest to c * inv_tol (ties to even), saturated at the 64-bit range; NaN
// gives 0. Spelled out so that the host build agrees with the GPU's conversion.
__host__ __device__ inline long long grid_key(float c, double inv_tol) {
  const double scaled = static_cast<double>(c) * inv_tol;
  if (scaled != scaled) return 0;
  if (scaled >= 9223372036854775808.0) return INT64_MAX;
  if (scaled < -9223372036854775808.0) return INT64_MIN;
  return static_cast<long long>(rint(scaled));
}

struct GridKey {
  long long x, y, z;
};

// What the marking kernel reads of the prefixes.
struct PrefixRows {
  const int *valid_depth;
  const int *discovery_count;
  const int *first_seen_key;
  const int *ids;
  const float *x, *y, *z;
  const int *id_remap;  // null when id_remap_length is 0
  int id_remap_length;
  int stride;
  int depth;
  double inv_tol;

  __host__ __device__ long long row(int i) const { return static_cast<long long>(i) * stride; }

  __host__ __device__ bool eligible(int i) const {
    return valid_depth[i] >= depth && discovery_count[i] >= 1;
  }

  // The id at level l, through the remapping table where it has a non-negative entry.
  __host__ __device__ int id(int i, int l) const {
    const int a = ids[row(i) + l];
    if (id_remap && a >= 0 && a < id_remap_length && id_remap[a] >= 0) return id_remap[a];
    return a;
  }

  // Grid point of the last compared level.
  __host__ __device__ GridKey key(int i) const {
    const long long at = row(i) + depth - 1;
    return {grid_key(x[at], inv_tol), grid_key(y[at], inv_tol), grid_key(z[at], inv_tol)};
  }

  __host__ __device__ bool same_ids(int i, int j) const {
    for (int l = 0; l < depth; ++l)
      if (id(i, l) != id(j, l)) return false;
    return true;
  }
};

__host__ __device__ inline bool same_key(const GridKey &a, const GridKey &b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

__global__ void mark_prefix_representatives_kernel(
    int n_prefixes, int prefix_stride, int prefix_depth, double inv_tol, const int *valid_depth,
    const int *discovery_count, const int *first_seen_key, const int *prefix_ids,
    const float *prefix_x, const float *prefix_y, const float *prefix_z, const int *id_remap,
    int id_remap_length, int *rep_flags, int *first_seen, int *discovery, int *count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n_prefixes) return;
  rep_flags[i] = 0;
  first_seen[i] = kNoKey;
  discovery[i] = 0;
  const PrefixRows rows{valid_depth, discovery_count, first_seen_key, prefix_ids,
                        prefix_x,    prefix_y,        prefix_z,       id_remap,
                        id_remap_length, prefix_stride, prefix_depth, inv_tol};
  if (!rows.eligible(i)) return;
  const GridKey own = rows.key(i);
  int best = i, best_key = first_seen_key[i];
  unsigned int total = 0;  // wraps, as 32-bit device arithmetic does, instead of overflowing
  for (int j = 0; j < n_prefixes; ++j) {
    if (!rows.eligible(j) || !rows.same_ids(i, j) || !same_key(own, rows.key(j))) continue;
    total += static_cast<unsigned int>(discovery_count[j]);
    const int key = first_seen_key[j];
    if (key < best_key || (key == best_key && j < best)) {
      best = j;
      best_key = key;
    }
  }
  if (best != i) return;
  rep_flags[i] = 1;
  first_seen[i] = best_key;
  discovery[i] = static_cast<int>(total);
  atomicAdd(count, 1);
}

__global__ void write_ordered_prefix_representatives_kernel(int n_prefixes, const int *rep_flags,
                                                            const int *first_seen,
                                                            const int *scratch_discovery,
                                                            int *representatives,
                                                            int *discovery) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n_prefixes || rep_flags[i] == 0) return;
  // The rank by (first_seen, index) places the representative, whatever order threads ran in.
  const int key = first_seen[i];
  int rank = 0;
  for (int j = 0; j < n_prefixes; ++j)
    if (rep_flags[j] != 0 && (first_seen[j] < key || (first_seen[j] == key && j < i))) ++rank;
  representatives[rank] = i;
  discovery[rank] = scratch_discovery[i];
}

}  // namespace

void reflection_prefix_compact(const int *valid_depth, const int *discovery_count,
                               const int *first_seen_key, const int *prefix_ids,
                               const float *prefix_x, const float *prefix_y,
                               const float *prefix_z, const int *id_remap, int id_remap_length,
                               int n_prefixes, int prefix_stride, int prefix_depth,
                               double tolerance, int *count, int *representatives,
                               int *discovery) {
  if (n_prefixes < 1 || prefix_stride < 1 || prefix_depth < 1) return;
  const std::size_t n = static_cast<std::size_t>(n_prefixes);
  check_cuda(cudaMemset(count, 0, sizeof(int)), "reflection_prefix_compact count memset");
  check_cuda(cudaMemset(representatives, 0xFF, n * sizeof(int)),
             "reflection_prefix_compact representative memset");
  check_cuda(cudaMemset(discovery, 0, n * sizeof(int)),
             "reflection_prefix_compact discovery memset");
  DeviceScratch<int> rep_flags(n, "reflection_prefix_compact malloc rep_flags");
  DeviceScratch<int> first_seen(n, "reflection_prefix_compact malloc first_seen");
  DeviceScratch<int> scratch_discovery(n, "reflection_prefix_compact malloc discovery");
  // fmax returns the other operand for a NaN tolerance.
  const double inv_tol = 1.0 / fmax(tolerance, kMinTolerance);
  // Every prefix is compared with every other one, level by level.
  const unsigned long long compare_work = 1ull * n_prefixes * prefix_depth;
  MORVANE_LAUNCH_1D_WORK(mark_prefix_representatives_kernel, n_prefixes, compare_work, n_prefixes,
                         prefix_stride, prefix_depth, inv_tol, valid_depth, discovery_count,
                         first_seen_key, prefix_ids, prefix_x, prefix_y, prefix_z, id_remap,
                         id_remap_length, rep_flags.get(), first_seen.get(),
                         scratch_discovery.get(), count);
  // Same stream: starts once every prefix is marked.
  MORVANE_LAUNCH_1D(write_ordered_prefix_representatives_kernel, n_prefixes, n_prefixes,
                    rep_flags.get(), first_seen.get(), scratch_discovery.get(), representatives,
                    discovery);
}

}  // namespace tarnel::channel::native_ext
