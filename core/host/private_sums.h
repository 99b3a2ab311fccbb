#pragma once
// Float sums of a grid into targets of modest size without contended atomics: the grid's pool
// tasks each add into a private copy of the targets with plain additions, and the copies are
// summed into the targets once at the end (Dr.Jit's ReduceMode.Expand is the same idea). A
// grid on the calling thread adds into the targets themselves, also with plain additions.
//
// The copies take at most kPrivateCopyBytes; where the targets are too large for that, or so
// large beside the grid's additions that clearing and summing the copies would cost more than
// the atomics they save, the grid keeps its atomic additions. Sums differ from the atomic
// form's only in the order of their float additions.
//
// The kernel's float atomic additions must all go into the targets: while a task adds into
// its copy, every float atomicAdd of its thread is a plain addition (thread_state.h).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include <nanothread/nanothread.h>

#include "core/host/grid.h"

namespace morvane::host {

// `count` float arrays of `length` elements each (or of lengths[a] elements, array a, where
// `lengths` is given), into which a grid's threads add, each item about `additions_per_item`
// times.
struct SumTargets {
  float *const *arrays;
  int count;
  std::size_t length;
  unsigned long long additions_per_item;
  const std::size_t *lengths = nullptr;

  std::size_t length_of(int a) const { return lengths ? lengths[a] : length; }
  std::size_t floats() const {
    std::size_t total = 0;
    for (int a = 0; a < count; ++a) total += length_of(a);
    return total;
  }
};

// The most extra memory that the private copies of one launch may take: 64 MiB.
inline constexpr std::size_t kPrivateCopyBytes = std::size_t{64} << 20;

// Private copies of `target_floats` floats for a pooled grid of `additions` float additions
// into them on `workers` threads: one per worker beside the targets themselves, or 0 (the
// atomic form) when they would take more than kPrivateCopyBytes or hold more floats than the
// grid adds.
unsigned int private_copies(unsigned int workers, std::size_t target_floats,
                            unsigned long long additions);

// Sets plain_float_sums for the lifetime of the guard.
class PlainFloatSums {
 public:
  PlainFloatSums() { plain_float_sums = true; }
  ~PlainFloatSums() { plain_float_sums = false; }
  PlainFloatSums(const PlainFloatSums &) = delete;
  PlainFloatSums &operator=(const PlainFloatSums &) = delete;
};

// Memory of the private copies: `copies` zero-filled copies of the targets, each cleared by
// the task that first adds into it, and their sum into the targets.
class PrivateCopies {
 public:
  // No memory (empty()) when the allocation fails: the grid then keeps its atomic form.
  PrivateCopies(const SumTargets &targets, unsigned int copies);
  ~PrivateCopies();
  PrivateCopies(const PrivateCopies &) = delete;
  PrivateCopies &operator=(const PrivateCopies &) = delete;

  bool empty() const { return memory_ == nullptr; }
  unsigned int copies() const { return copies_; }
  // The arrays of copy c (1 ... copies); copy 0 is the targets themselves.
  float *const *arrays(unsigned int c) const { return pointers_.data() + c * targets_.count; }
  // Clears copy c (1 ... copies) and marks it for the sum.
  void clear(unsigned int c);
  // Adds every cleared copy into the targets, in parallel where that pays.
  void sum_into_targets() const;

 private:
  SumTargets targets_;
  unsigned int copies_ = 0;
  float *memory_ = nullptr;
  std::size_t floats_ = 0;            // of all targets together
  std::vector<float *> pointers_;      // (copies + 1) x count array pointers
  std::vector<std::size_t> offsets_;   // of each array within a copy, and the end
  std::vector<unsigned char> used_;   // per copy: cleared, so part of the sum
};

// How a summing grid runs its blocks: Blocks::run(call, plan, items, begin, end) runs blocks
// [begin, end) of `plan` with `call`, the grid's kernel bound to one set of target arrays.
// ThreadBlocks calls a kernel once per thread; ItemRangeBlocks calls call(first, last) once on
// the items of the blocks (those below `items`).
struct ThreadBlocks {
  template <typename Kernel>
  static void run(const Kernel &kernel, const GridPlan &plan, unsigned long long, unsigned int begin,
                  unsigned int end) {
    BlockRunner<Kernel> runner{&kernel, plan.block_size, plan.blocks};
    BlockRunner<Kernel>::run(begin, end, &runner);
  }
};

struct ItemRangeBlocks {
  template <typename Body>
  static void run(const Body &body, const GridPlan &plan, unsigned long long items,
                  unsigned int begin, unsigned int end) {
    const unsigned long long first = 1ull * begin * plan.block_size;
    const unsigned long long last = std::min(items, 1ull * end * plan.block_size);
    if (first < last) body(static_cast<int>(first), static_cast<int>(last));
  }
};

// Runs the blocks x threads_per_block grid whose float atomic additions go into `targets`,
// its blocks run by Blocks with `bind(arrays)`, the grid's callable with the targets' arrays
// replaced by `arrays`.
template <typename Blocks, typename Bind>
void run_summing(int blocks, int threads_per_block, GridWork work, const SumTargets &targets,
                 const Bind &bind) {
  if (!begin_grid(blocks, threads_per_block)) return;
  const unsigned int workers = pool_workers();
  const GridPlan plan = plan_grid(static_cast<unsigned int>(blocks),
                                  static_cast<unsigned int>(threads_per_block), work, workers);
  const unsigned long long items =
      std::min<unsigned long long>(work.items, 1ull * blocks * threads_per_block);
  using Call = decltype(bind(targets.arrays));
  struct Whole {
    const Call &call;
    const GridPlan &plan;
    unsigned long long items;
    static void run(unsigned int begin, unsigned int end, void *p) {
      const Whole &w = *static_cast<const Whole *>(p);
      Blocks::run(w.call, w.plan, w.items, begin, end);
    }
  };
  const auto run_on_targets = [&] {
    const Call call = bind(targets.arrays);
    Whole whole{call, plan, items};
    run_plan(plan, &Whole::run, &whole);
  };
  if (plan.tasks <= 1) {
    PlainFloatSums plain;
    run_on_targets();
    return;
  }
  const std::size_t floats = targets.floats();
  const unsigned long long additions =
      items > ~0ull / std::max(targets.additions_per_item, 1ull)
          ? ~0ull
          : items * targets.additions_per_item;
  PrivateCopies copies(targets, private_copies(workers, floats, additions));
  if (copies.empty()) {
    run_on_targets();
    return;
  }

  // Task u adds into copy u (copy 0: the targets) and takes the plan's block ranges one at a
  // time, so that a task that starts late takes fewer.
  std::vector<Call> calls;
  calls.reserve(copies.copies() + 1);
  calls.push_back(bind(targets.arrays));
  for (unsigned int c = 1; c <= copies.copies(); ++c) calls.push_back(bind(copies.arrays(c)));
  struct Shared {
    const GridPlan &plan;
    std::vector<Call> &calls;
    PrivateCopies &copies;
    unsigned long long items;
    std::atomic<unsigned int> next{0};
  } shared{plan, calls, copies, items};
  task_submit_and_wait(nullptr, copies.copies() + 1, [](uint32_t unit, void *p) {
    Shared &s = *static_cast<Shared *>(p);
    bool cleared = unit == 0;
    PlainFloatSums plain;
    for (unsigned int r; (r = s.next.fetch_add(1, std::memory_order_relaxed)) < s.plan.tasks;) {
      if (!cleared) {
        s.copies.clear(unit);
        cleared = true;
      }
      const BlockSpan span = plan_range(s.plan, r);
      Blocks::run(s.calls[unit], s.plan, s.items, span.begin, span.end);
    }
  }, &shared);
  copies.sum_into_targets();
}

// Launches `bind(arrays)()` for every thread of a blocks x threads_per_block grid whose float
// atomic additions go into `targets`: `bind` gives the kernel invocation with the targets'
// arrays replaced by `arrays`.
template <typename Bind>
void run_summing_grid(int blocks, int threads_per_block, GridWork work,
                      const SumTargets &targets, const Bind &bind) {
  run_summing<ThreadBlocks>(blocks, threads_per_block, work, targets, bind);
}

// The same with `bind(arrays)(first, last)` run on the items [first, last) of runs of whole
// blocks, item i standing for thread i.
template <typename Bind>
void run_summing_ranges(int blocks, int threads_per_block, GridWork work,
                        const SumTargets &targets, const Bind &bind) {
  run_summing<ItemRangeBlocks>(blocks, threads_per_block, work, targets, bind);
}

}  // namespace morvane::host
