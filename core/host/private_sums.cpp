#include "core/host/private_sums.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace morvane::host {
namespace {

// Clearing a copied float and summing it costs about what an atomic addition costs beyond a
// plain one, measured on the radio-map pairs (random rows, where atomics move cache lines
// between cores) and the suffix-grid walks (neighbouring cells, where they rarely do): copies
// pay where they hold no more floats than the grid adds.
constexpr unsigned long long kCopyFloatsPerAddition = 1;

// Floats of the final sum per pool task: below two tasks' worth it runs on the calling thread.
constexpr std::size_t kSumFloatsPerTask = std::size_t{1} << 16;

// Copies start on a cache line, so that no two tasks share one.
constexpr std::size_t kCopyAlignment = 64;

}  // namespace

unsigned int private_copies(unsigned int workers, std::size_t target_floats,
                            unsigned long long additions) {
  if (workers <= 1 || target_floats == 0) return 0;
  const unsigned long long copies = workers - 1;
  // copies x target_floats x 4 bytes within kPrivateCopyBytes, without overflow.
  if (target_floats > kPrivateCopyBytes / sizeof(float) / copies) return 0;
  if (copies * target_floats / kCopyFloatsPerAddition > additions) return 0;
  return static_cast<unsigned int>(copies);
}

PrivateCopies::PrivateCopies(const SumTargets &targets, unsigned int copies)
    : targets_(targets), floats_(targets.floats()) {
  if (copies == 0 || floats_ == 0) return;
  const std::size_t bytes = copies * floats_ * sizeof(float);
  memory_ = static_cast<float *>(
      std::aligned_alloc(kCopyAlignment, (bytes + kCopyAlignment - 1) / kCopyAlignment * kCopyAlignment));
  if (!memory_) return;
  copies_ = copies;
  offsets_.assign(targets.count + 1, 0);
  for (int a = 0; a < targets.count; ++a) offsets_[a + 1] = offsets_[a] + targets.length_of(a);
  pointers_.resize(static_cast<std::size_t>(copies + 1) * targets.count);
  for (int a = 0; a < targets.count; ++a) pointers_[a] = targets.arrays[a];
  for (unsigned int c = 1; c <= copies; ++c)
    for (int a = 0; a < targets.count; ++a)
      pointers_[c * targets.count + a] = memory_ + (c - 1) * floats_ + offsets_[a];
  used_.assign(copies + 1, 0);
}

PrivateCopies::~PrivateCopies() { std::free(memory_); }

void PrivateCopies::clear(unsigned int c) {
  std::memset(memory_ + (c - 1) * floats_, 0, floats_ * sizeof(float));
  used_[c] = 1;
}

void PrivateCopies::sum_into_targets() const {
  std::vector<unsigned int> used;
  for (unsigned int c = 1; c <= copies_; ++c)
    if (used_[c]) used.push_back(c);
  if (used.empty()) return;

  struct Sum {
    const PrivateCopies &self;
    const std::vector<unsigned int> &used;
    std::size_t tasks;
    // Elements [k0, k1) of the targets taken as one array after another.
    void range(std::size_t k0, std::size_t k1) const {
      const std::vector<std::size_t> &offsets = self.offsets_;
      int a = static_cast<int>(std::upper_bound(offsets.begin(), offsets.end(), k0) - offsets.begin()) - 1;
      for (std::size_t k = k0; k < k1; ++a) {
        const std::size_t j0 = k - offsets[a], j1 = std::min(offsets[a + 1], k1) - offsets[a];
        float *target = self.targets_.arrays[a];
        for (unsigned int c : used) {
          const float *copy = self.pointers_[c * self.targets_.count + a];
#pragma omp simd
          for (std::size_t j = j0; j < j1; ++j) target[j] += copy[j];
        }
        k += j1 - j0;
      }
    }
  } sum{*this, used, 1};

  const std::size_t work = floats_ * used.size();
  sum.tasks = std::min<std::size_t>(pool_workers(), work / kSumFloatsPerTask);
  if (sum.tasks <= 1) return sum.range(0, floats_);
  task_submit_and_wait(nullptr, static_cast<uint32_t>(sum.tasks), [](uint32_t t, void *p) {
    const Sum &s = *static_cast<const Sum *>(p);
    s.range(s.self.floats_ * t / s.tasks, s.self.floats_ * (t + 1) / s.tasks);
  }, &sum);
}

}  // namespace morvane::host
