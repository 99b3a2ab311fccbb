#pragma once
// The two edge-diffraction operations: the primal fields of a checked input record, whose
// outputs take part in Dr.Jit's forward-mode differentiation (central-difference tangents) and
// receive zero gradients in reverse mode.

#include "diffraction/utd_records.h"

namespace tarnel::channel::native_ext {

UTDTiledOpOutput run_utd_tiled_accumulate(const UTDTiledOpInput &input);
UTDPairOpOutput run_utd_pair_accumulate(const UTDPairOpInput &input);

}  // namespace tarnel::channel::native_ext
