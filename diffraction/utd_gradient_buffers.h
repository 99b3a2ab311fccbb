#pragma once
// The gradient buffers of a reverse-mode launch: zeros of each primal input's length, passed to
// the reverse kernels (which write nothing) and then accumulated into the registered inputs,
// so that reverse mode gives every input a zero gradient.

#include <array>
#include <cstddef>
#include <vector>

#include "core/backend.h"
#include "diffraction/utd_accumulate.h"
#include "diffraction/utd_records.h"

namespace tarnel::channel::native_ext {

class UTDGradientBuffers {
 public:
  // One zero array per distinct length serves every input of that length; all are allocated
  // as they are made, so nothing is left to evaluate.
  UTDGradientBuffers(const UTDStateArrays &primal_states, const UTDReceiverArrays &primal_receivers);

  // Adds each input's buffer to the gradient of its registered member.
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
