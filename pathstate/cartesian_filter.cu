#include "pathstate/cartesian_filter.h"

#include "core/launch.h"
