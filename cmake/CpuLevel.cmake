# The instruction set that the CPU backend's host code is compiled for, chosen once, at
# configure time, by MORVANE_CPU_LEVEL (a CMake variable, or an environment variable of the
# same name):
#   x86-64      any x86-64 CPU (SSE2): the portable level
#   x86-64-v2   SSE4.2 and POPCNT
#   x86-64-v3   AVX2, FMA and BMI2 (Haswell, Zen and newer)
#   x86-64-v4   AVX-512 F, BW, CD, DQ and VL
#   native      everything the configuring machine has (-march=native)
# The default is the level of the machine that configures the build: a source build runs where
# it was built, and on a CPU without the level's instructions the module would stop with an
# illegal instruction. On processors other than x86-64 the default is the compiler's own
# target (an empty level), and `native` the configuring machine's.
#
# MORVANE_CPU_FLAGS holds the compiler options of the level. The kernels keep every product
# rounded as written (-ffp-contract=off, cmake/Backend.cmake) whatever the level offers: where
# it has FMA, g++ 12's vectoriser would still fuse the products of complex arithmetic into
# vfmaddsub instructions despite -ffp-contract=off, so only the loops marked `omp simd`
# (MORVANE_INDEPENDENT_ITERATIONS, core/device.h: the item loops of core/map_launch.h, over
# separate arrays per component, and plain copies) are vectorised there.

set(MORVANE_CPU_LEVELS x86-64 x86-64-v2 x86-64-v3 x86-64-v4 native)

# The highest x86-64 level of the configuring machine, "" elsewhere.
function(morvane_detect_cpu_level result)
  set(${result} "" PARENT_SCOPE)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(_source "${CMAKE_BINARY_DIR}/morvane_cpu_level.cpp")
  file(WRITE "${_source}" [=[
#include <cstdio>
int main() {
  __builtin_cpu_init();
  const bool v2 = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt");
  const bool v3 = v2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                  __builtin_cpu_supports("bmi2");
  const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                  __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                  __builtin_cpu_supports("avx512vl");
  std::printf("%s", v4 ? "x86-64-v4" : v3 ? "x86-64-v3" : v2 ? "x86-64-v2" : "x86-64");
}
]=])
  try_run(_run_result _compile_result "${CMAKE_BINARY_DIR}" "${_source}"
    RUN_OUTPUT_VARIABLE _level)
  if(_compile_result AND _run_result EQUAL 0 AND _level MATCHES "^x86-64")
    set(${result} "${_level}" PARENT_SCOPE)
  else()
    set(${result} x86-64 PARENT_SCOPE)
  endif()
endfunction()

if(MORVANE_BACKEND STREQUAL "CPU")
  if(NOT DEFINED MORVANE_CPU_LEVEL)
    if(DEFINED ENV{MORVANE_CPU_LEVEL})
      set(_morvane_level "$ENV{MORVANE_CPU_LEVEL}")
      set(_morvane_level_origin "from the environment")
    else()
      morvane_detect_cpu_level(_morvane_level)
      set(_morvane_level_origin "the configuring machine's")
    endif()
    set(MORVANE_CPU_LEVEL "${_morvane_level}" CACHE STRING
      "Instruction set of the CPU backend: x86-64, x86-64-v2, x86-64-v3, x86-64-v4 or native")
    set_property(CACHE MORVANE_CPU_LEVEL PROPERTY STRINGS ${MORVANE_CPU_LEVELS})
  else()
    set(_morvane_level_origin "as given")
  endif()
  if(NOT MORVANE_CPU_LEVEL STREQUAL "" AND NOT MORVANE_CPU_LEVEL IN_LIST MORVANE_CPU_LEVELS)
    message(FATAL_ERROR "MORVANE_CPU_LEVEL must be one of ${MORVANE_CPU_LEVELS}, "
      "not '${MORVANE_CPU_LEVEL}'")
  endif()
  if(MORVANE_CPU_LEVEL STREQUAL "")
    set(MORVANE_CPU_FLAGS "")
    message(STATUS "_morvane_ext CPU level: the compiler's default target")
  else()
    set(MORVANE_CPU_FLAGS -march=${MORVANE_CPU_LEVEL})
    if(MORVANE_CPU_LEVEL MATCHES "^(x86-64-v3|x86-64-v4|native)$")
      list(APPEND MORVANE_CPU_FLAGS -fno-tree-vectorize)
    endif()
    message(STATUS "_morvane_ext CPU level: ${MORVANE_CPU_LEVEL} (${_morvane_level_origin}; "
      "MORVANE_CPU_LEVEL=x86-64 builds for any x86-64 CPU)")
  endif()
endif()
