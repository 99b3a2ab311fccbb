# Chooses the backend once, at configure time.
#   MORVANE_BACKEND=CUDA  kernels compiled by nvcc, Dr.Jit arrays drjit.cuda.*, the CUDA runtime
#   MORVANE_BACKEND=CPU   kernels compiled as host C++, Dr.Jit arrays drjit.llvm.*, the CPU device layer
#   MORVANE_BACKEND=AUTO  CUDA when nvcc and a CUDA device are present, CPU otherwise (default)
# The variable can be given to CMake or taken from the environment of the same name.
if(NOT DEFINED MORVANE_BACKEND)
  if(DEFINED ENV{MORVANE_BACKEND} AND NOT "$ENV{MORVANE_BACKEND}" STREQUAL "")
    set(_morvane_backend_default "$ENV{MORVANE_BACKEND}")
  else()
    set(_morvane_backend_default AUTO)
  endif()
  set(MORVANE_BACKEND "${_morvane_backend_default}" CACHE STRING "Kernel backend: AUTO, CUDA or CPU")
endif()
string(TOUPPER "${MORVANE_BACKEND}" MORVANE_BACKEND)
set_property(CACHE MORVANE_BACKEND PROPERTY STRINGS AUTO CUDA CPU)

if(MORVANE_BACKEND STREQUAL "AUTO")
  include(CheckLanguage)
  check_language(CUDA)
  set(_morvane_has_gpu OFF)
  if(CMAKE_CUDA_COMPILER)
    find_program(_morvane_nvidia_smi nvidia-smi)
    if(_morvane_nvidia_smi)
      execute_process(COMMAND ${_morvane_nvidia_smi} -L
        RESULT_VARIABLE _smi_rc OUTPUT_VARIABLE _smi_out ERROR_QUIET)
      if(_smi_rc EQUAL 0 AND _smi_out MATCHES "GPU")
        set(_morvane_has_gpu ON)
      endif()
    endif()
  endif()
  if(_morvane_has_gpu)
    set(MORVANE_BACKEND CUDA)
  else()
    set(MORVANE_BACKEND CPU)
  endif()
endif()

if(NOT MORVANE_BACKEND MATCHES "^(CUDA|CPU)$")
  message(FATAL_ERROR "MORVANE_BACKEND must be AUTO, CUDA or CPU, not '${MORVANE_BACKEND}'")
endif()
message(STATUS "_morvane_ext backend: ${MORVANE_BACKEND}")

if(MORVANE_BACKEND STREQUAL "CUDA")
  # Compute capability 7.5 and newer: sm_75 machine code plus compute_75 PTX.
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES 75)
  endif()
  enable_language(CUDA)
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  find_package(CUDAToolkit REQUIRED)
endif()

# Settings for the library of kernels and launchers.
function(morvane_configure_device_target target)
  get_target_property(_sources ${target} SOURCES)
  if(MORVANE_BACKEND STREQUAL "CUDA")
    target_compile_definitions(${target} PUBLIC MORVANE_BACKEND_CUDA=1)
    target_link_libraries(${target} PUBLIC CUDA::cudart_static)
    # Dr.Jit's stream is blocking, so the legacy default stream orders with it.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--default-stream=legacy>)
  else()
    set_source_files_properties(${MORVANE_KERNEL_SOURCES} PROPERTIES LANGUAGE CXX)
    target_sources(${target} PRIVATE
      core/host/runtime.cpp
      core/host/grid.cpp
      core/host/thread_state.cpp
      core/host/private_sums.cpp
      core/host/fault_injection.cpp)
    target_compile_definitions(${target} PUBLIC MORVANE_BACKEND_CPU=1
      THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP)
    target_include_directories(${target} SYSTEM PUBLIC ${MORVANE_CUDA_HEADER_DIRS})
    target_link_libraries(${target} PUBLIC drjit-core nanothread)
    # Everything that links the kernels is compiled for one instruction set
    # (cmake/CpuLevel.cmake), so that inline code is the same in every unit. Kernels round every
    # product as written, as __fmul_rn does on the GPU, whatever the level offers (no
    # contraction into FMA); sqrtf is one instruction, since no caller reads errno; and
    # `omp simd` marks loops of independent iterations (MORVANE_INDEPENDENT_ITERATIONS,
    # core/device.h) without OpenMP's runtime.
    target_compile_options(${target} PUBLIC ${MORVANE_CPU_FLAGS} -ffp-contract=off
      -fno-math-errno -fopenmp-simd)
  endif()
endfunction()

# Settings for the Python module.
function(morvane_configure_binding_target target)
  if(MORVANE_BACKEND STREQUAL "CUDA")
    target_compile_definitions(${target} PRIVATE MORVANE_BACKEND_CUDA=1)
  else()
    target_compile_definitions(${target} PRIVATE MORVANE_BACKEND_CPU=1)
  endif()
endfunction()
