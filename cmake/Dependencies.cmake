# Dr.Jit and nanobind, pinned: the module shares nanobind's type registry with Dr.Jit's own
# extension, which only works with the nanobind version Dr.Jit was built with.
set(MORVANE_DRJIT_VERSION 1.5.0)
set(MORVANE_NANOBIND_VERSION 2.14.0)

find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
  OUTPUT_VARIABLE _nanobind_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "nanobind==${MORVANE_NANOBIND_VERSION} is not importable by ${Python_EXECUTABLE}")
endif()
find_package(nanobind CONFIG REQUIRED PATHS "${_nanobind_dir}" NO_DEFAULT_PATH)
# nanobind's own version check accepts newer patch levels; the registry does not.
if(NOT nanobind_VERSION VERSION_EQUAL MORVANE_NANOBIND_VERSION)
  message(FATAL_ERROR "nanobind ${nanobind_VERSION} found, ${MORVANE_NANOBIND_VERSION} required")
endif()

execute_process(COMMAND "${Python_EXECUTABLE}" -c "import drjit; print(drjit.get_cmake_dir())"
  OUTPUT_VARIABLE _drjit_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "drjit==${MORVANE_DRJIT_VERSION} is not importable by ${Python_EXECUTABLE}")
endif()
find_package(drjit ${MORVANE_DRJIT_VERSION} EXACT CONFIG REQUIRED PATHS "${_drjit_dir}" NO_DEFAULT_PATH)
if(NOT drjit_VERSION VERSION_EQUAL MORVANE_DRJIT_VERSION)
  message(FATAL_ERROR "Dr.Jit ${drjit_VERSION} found, ${MORVANE_DRJIT_VERSION} required")
endif()
get_target_property(_drjit_core_lib drjit-core IMPORTED_LOCATION_RELEASE)
get_filename_component(MORVANE_DRJIT_LIBRARY_DIR "${_drjit_core_lib}" DIRECTORY)

# The CPU backend compiles against the CUDA toolkit's headers, not its compiler: Thrust's host
# backend (NVIDIA CCCL) and the runtime API's declarations, which the CPU device layer defines.
if(MORVANE_BACKEND STREQUAL "CPU")
  find_package(CUDAToolkit REQUIRED)
  find_path(MORVANE_CCCL_INCLUDE_DIR thrust/version.h
    HINTS ${CUDAToolkit_INCLUDE_DIRS} PATH_SUFFIXES cccl
    DOC "Directory holding thrust/ and cub/ (NVIDIA CCCL)")
  if(NOT MORVANE_CCCL_INCLUDE_DIR)
    message(FATAL_ERROR "Thrust headers (NVIDIA CCCL) not found in the CUDA toolkit")
  endif()
  set(MORVANE_CUDA_HEADER_DIRS ${CUDAToolkit_INCLUDE_DIRS} ${MORVANE_CCCL_INCLUDE_DIR})
endif()
