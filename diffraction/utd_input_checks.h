#pragma once
// Checks of an edge-diffraction call's input record before anything runs: counts that fit, index
// arrays that cover them, and state and receiver arrays of one length each, so that no kernel
// reads or writes outside its buffers. A failed check raises ValueError naming the function
// and the argument.

#include "diffraction/utd_records.h"

namespace tarnel::channel::native_ext {

void check_tiled_input(const UTDTiledOpInput &input, const char *function);
void check_pair_input(const UTDPairOpInput &input, const char *function);

}  // namespace tarnel::channel::native_ext
