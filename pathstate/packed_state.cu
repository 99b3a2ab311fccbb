#include "pathstate/packed_state.h"

#include "core/launch.h"
