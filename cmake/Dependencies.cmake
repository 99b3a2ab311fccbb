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

# The CPU backend compiles against CUDA headers but needs no toolkit: Thrust and CUB (NVIDIA
# CCCL) for its host backend and the runtime API's declarations (with the C runtime headers
# they include), which the CPU device layer defines. They come from pinned Python packages
# found through the interpreter, as nanobind and Dr.Jit are; a system toolkit is not consulted.
set(MORVANE_CPU_HEADER_PACKAGES
  nvidia-cuda-cccl==13.0.85 nvidia-cuda-runtime==13.0.88 nvidia-cuda-crt==13.0.88)
if(MORVANE_BACKEND STREQUAL "CPU")
  execute_process(COMMAND "${Python_EXECUTABLE}" -c [=[
import importlib.metadata as m, os, sys, nvidia
for pin in sys.argv[1:]:
    name, wanted = pin.split("==")
    found = m.version(name)
    if found != wanted:
        sys.exit(f"{name} {found} found, {wanted} required")
print(os.path.join(list(nvidia.__path__)[0], "cu13", "include"), end="")
]=] ${MORVANE_CPU_HEADER_PACKAGES}
    OUTPUT_VARIABLE _nvidia_include ERROR_VARIABLE _nvidia_error RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "The CPU backend needs ${MORVANE_CPU_HEADER_PACKAGES} importable by "
      "${Python_EXECUTABLE}: ${_nvidia_error}")
  endif()
  find_path(MORVANE_CUDA_RUNTIME_INCLUDE_DIR cuda_runtime_api.h crt/host_defines.h
    PATHS "${_nvidia_include}" NO_DEFAULT_PATH NO_CACHE)
  find_path(MORVANE_CCCL_INCLUDE_DIR thrust/version.h
    PATHS "${_nvidia_include}/cccl" NO_DEFAULT_PATH NO_CACHE)
  if(NOT MORVANE_CUDA_RUNTIME_INCLUDE_DIR OR NOT MORVANE_CCCL_INCLUDE_DIR)
    message(FATAL_ERROR "CUDA runtime or CCCL headers not found under ${_nvidia_include}")
  endif()
  set(MORVANE_CUDA_HEADER_DIRS ${MORVANE_CCCL_INCLUDE_DIR} ${MORVANE_CUDA_RUNTIME_INCLUDE_DIR})
  string(REPLACE ";" ", " _pins "${MORVANE_CPU_HEADER_PACKAGES}")
  message(STATUS "_morvane_ext CUDA headers: ${_pins} "
    "(${_nvidia_include})")
endif()
if(MORVANE_BACKEND STREQUAL "CUDA")
  message(STATUS "_morvane_ext CUDA headers: CUDA toolkit ${CUDAToolkit_VERSION} "
    "(${CUDAToolkit_INCLUDE_DIRS})")
endif()
