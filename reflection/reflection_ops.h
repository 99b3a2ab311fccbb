#pragma once
// The two reflection custom operations: the primal kernel at creation, the tangent kernel on
// every forward-mode propagation, the reverse kernel (the tangent kernel's transpose) on every
// reverse-mode propagation.

#include <cstdint>

#include "core/custom_op.h"
#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {

// The bounds of the chain, receiver and plane indices: the shortest array each indexes.
ChainIndexBounds chain_index_bounds(const ChainGeometry<ArrayMembers> &chain,
                                    const PlaneMaterial<ArrayMembers> &plane, int64_t receivers);

}  // namespace tarnel::channel::native_ext

using ReflectionOpInputArrays = ReflectionOpInput<tarnel::channel::native_ext::ArrayMembers>;
using FWeightReflectionOpInputArrays =
    FWeightReflectionOpInput<tarnel::channel::native_ext::ArrayMembers>;
using ReflectionOpOutputArrays = ReflectionOpOutput<tarnel::channel::native_ext::ArrayMembers>;

class ReflectionAccumulateOp
    : public TarnelCustomOp<ReflectionOpOutputArrays, ReflectionOpInputArrays> {
 public:
  using TarnelCustomOp::TarnelCustomOp;
  ~ReflectionAccumulateOp() override = default;
  void eval(ReflectionOpOutputArrays &outputs, ReflectionOpInputArrays detached);
  void forward() override;
  void backward() override;
  const char *name() const override { return "ReflectionAccumulate"; }

 private:
  ReflectionOpInputArrays detached_inputs_{};
};

class FWeightReflectionAccumulateOp
    : public TarnelCustomOp<ReflectionOpOutputArrays, FWeightReflectionOpInputArrays> {
 public:
  using TarnelCustomOp::TarnelCustomOp;
  ~FWeightReflectionAccumulateOp() override = default;
  void eval(ReflectionOpOutputArrays &outputs, FWeightReflectionOpInputArrays detached);
  void forward() override;
  void backward() override;
  const char *name() const override { return "FWeightReflectionAccumulate"; }

 private:
  FWeightReflectionOpInputArrays detached_inputs_{};
};
