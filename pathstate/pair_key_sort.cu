#include "pathstate/pair_key_sort.h"

#include <cstddef>

#include <thrust/execution_policy.h>
#include <thrust/scan.h>
#include <thrust/sort.h>

#include "core/device_algorithms.h"
#include "core/launch.h"
#include "core/sampling.h"

namespace tarnel::channel::native_ext {
namespace {

constexpr int kMaxBuckets = 256;
constexpr int kBucketsPerRun = 4;
constexpr int kSamplesPerBucket = 32;
constexpr long long kKeysPerRun = 4096;

__global__ void sample_keys_kernel(const unsigned long long *keys, long long n,
                                   unsigned long long *samples, int n_samples) {
  const int j = blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= n_samples) return;
  samples[j] = keys[stratified_sample(n, j, n_samples)];
}

// Splitters between the buckets: the last sorted sample of each bucket's share but the last.
// The number of buckets is a power of two, so that a key finds its bucket in a fixed number of
// steps without a branch.
struct Splitters {
  const unsigned long long *samples;
  int per_bucket, buckets;

  __device__ unsigned long long splitter(int i) const { return samples[(i + 1) * per_bucket - 1]; }

  // The bucket of a key: the number of splitters at or below it.
  __device__ int bucket_of(unsigned long long key) const {
    int bucket = 0;
    for (int step = buckets / 2; step >= 1; step /= 2)
      bucket += splitter(bucket + step - 1) <= key ? step : 0;
    return bucket;
  }
};

// counts[b * runs + t]: keys of run t in bucket b; the entry after the last is 0, so that the
// scan ends with n.
__global__ void count_bucket_keys_kernel(const unsigned long long *keys, long long n, int runs,
                                         Splitters splitters, int *counts) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= runs) return;
  int histogram[kMaxBuckets] = {};
  const ItemRun run = item_run(n, t, runs);
  for (long long i = run.begin; i < run.end; ++i)
    ++histogram[splitters.bucket_of(keys[i])];
  const int buckets = splitters.buckets;
  for (int b = 0; b < buckets; ++b) counts[b * runs + t] = histogram[b];
  if (t == 0) counts[buckets * runs] = 0;
}

__global__ void scatter_bucket_keys_kernel(const unsigned long long *keys, long long n, int runs,
                                           Splitters splitters, const int *offsets, unsigned long long *out) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= runs) return;
  int cursor[kMaxBuckets];
  const int buckets = splitters.buckets;
  for (int b = 0; b < buckets; ++b) cursor[b] = offsets[b * runs + t];
  const ItemRun run = item_run(n, t, runs);
  for (long long i = run.begin; i < run.end; ++i)
    out[cursor[splitters.bucket_of(keys[i])]++] = keys[i];
}

__global__ void sort_buckets_kernel(unsigned long long *keys, int runs, int buckets,
                                    const int *offsets) {
  const int b = blockIdx.x * blockDim.x + threadIdx.x;
  if (b >= buckets) return;
  thrust::sort(thrust::seq, keys + offsets[b * runs], keys + offsets[(b + 1) * runs]);
}

}  // namespace

const unsigned long long *sort_keys_in_buckets(unsigned long long *keys,
                                               unsigned long long *scratch, long long n) {
  const int runs = coarse_thread_count(n, kKeysPerRun);
  int buckets = 2;
  while (buckets < runs * kBucketsPerRun && buckets < kMaxBuckets) buckets *= 2;
  const int n_samples = buckets * kSamplesPerBucket;
  if (runs < 2 || n < n_samples) {
    thrust::sort(device_execution_policy(), keys, keys + n);
    return keys;
  }
  DeviceScratch<unsigned long long> samples(static_cast<std::size_t>(n_samples),
                                            "malloc pair key samples");
  const std::size_t entries = static_cast<std::size_t>(buckets) * runs + 1;
  DeviceScratch<int> offsets(entries, "malloc pair key buckets");
  MORVANE_LAUNCH_1D(sample_keys_kernel, n_samples, static_cast<const unsigned long long *>(keys),
                    n, samples.get(), n_samples);
  thrust::sort(device_execution_policy(), samples.get(), samples.get() + n_samples);
  const Splitters splitters{samples.get(), kSamplesPerBucket, buckets};
  launch_coarse<count_bucket_keys_kernel>("count_bucket_keys_kernel launch", runs,
                                          static_cast<const unsigned long long *>(keys), n, runs,
                                          splitters, offsets.get());
  thrust::exclusive_scan(device_execution_policy(), offsets.get(), offsets.get() + entries,
                         offsets.get());
  launch_coarse<scatter_bucket_keys_kernel>("scatter_bucket_keys_kernel launch", runs,
                                            static_cast<const unsigned long long *>(keys), n, runs,
                                            splitters, static_cast<const int *>(offsets.get()),
                                            scratch);
  launch_coarse<sort_buckets_kernel>("sort_buckets_kernel launch", buckets, scratch, runs,
                                     buckets, static_cast<const int *>(offsets.get()));
  return scratch;
}

}  // namespace tarnel::channel::native_ext
