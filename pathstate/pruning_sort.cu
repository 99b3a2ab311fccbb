#include "pathstate/pruning_sort.h"

#include "core/launch.h"
