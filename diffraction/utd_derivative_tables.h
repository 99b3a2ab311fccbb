#pragma once
// The per-slot tables that the derivative launches take besides the primal values: the input
// tangents of a forward-mode launch and the gradient buffers of a reverse-mode launch.

#include <array>
#include <cstddef>
#include <vector>

#include "core/backend.h"
#include "diffraction/utd_accumulate.h"
#include "diffraction/utd_records.h"

namespace tarnel::channel::native_ext {

// Dr.Jit's tangent of a registered input (its derivative part): a plain array, empty when the
// input tracks no derivative.
Float registered_tangent(const FloatAD &registered);

// The input tangents of one forward-mode launch. A tangent is used when its length equals its
// primal's; any other tangent, and a zero literal, counts as zero and reads from one zero array
// per length. Only the slots whose tangents the kernels read get an entry; everything is made
// resident as one group.
class UTDForwardTangents {
 public:
  UTDForwardTangents(const UTDStateArrays &registered_states,
                     const UTDReceiverArrays &registered_receivers,
                     const UTDStateArrays &primal_states, const UTDReceiverArrays &primal_receivers);

  UTDSlotTable slots;
  UTDPoints receivers;

 private:
  std::vector<Float> held_;
};

// The gradient buffers of one reverse-mode launch: zeros of each primal's length (one array per
// length, since the reverse kernels write nothing), made resident as one group, and their
// accumulation into the registered inputs after the launch.
class UTDGradientBuffers {
 public:
  UTDGradientBuffers(const UTDStateArrays &primal_states, const UTDReceiverArrays &primal_receivers);

  // Adds each buffer to the gradient of its registered input.
  void accumulate_into(const UTDStateArrays &registered_states,
                       const UTDReceiverArrays &registered_receivers) const;

  UTDSlotTable slots;
  UTDPoints receivers;

 private:
  // Index into buffers_ of the zero array of `length` elements, made on first use.
  std::size_t zeros(std::size_t length);

  std::vector<Float> buffers_;
  // The buffer of each state slot in slot order, then of receivers x, y, z.
  std::array<std::size_t, kUtdStateSlotCount + 3> buffer_of_{};
};

}  // namespace tarnel::channel::native_ext
