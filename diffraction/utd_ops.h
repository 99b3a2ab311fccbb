#pragma once
// The two edge-diffraction custom operations. Creation evaluates the primal fields with one
// launch; forward() propagates tangents with the central-difference tangent kernels;
// backward() the output gradients with the reverse kernels, the transpose of the same
// difference, into the inputs that track derivatives. Every launch reads the operation's own
// primal copy of the input, never the caller's arrays.

#include "core/custom_op.h"
#include "diffraction/utd_records.h"

class UTDTiledAccumulateOp : public TarnelCustomOp<UTDTiledOpOutput, UTDTiledOpInput> {
 public:
  using TarnelCustomOp::TarnelCustomOp;

  void eval(UTDTiledOpOutput &outputs, UTDTiledOpInput detached);
  void forward() override;
  void backward() override;
  const char *name() const override { return "UTDTiledAccumulate"; }

  // Filled once by eval; released before the registered records.
  UTDTiledOpInput primal{};
};

class UTDPairAccumulateOp : public TarnelCustomOp<UTDPairOpOutput, UTDPairOpInput> {
 public:
  using TarnelCustomOp::TarnelCustomOp;

  void eval(UTDPairOpOutput &outputs, UTDPairOpInput detached);
  void forward() override;
  void backward() override;
  const char *name() const override { return "UTDPairAccumulate"; }

  UTDPairOpInput primal{};
};
