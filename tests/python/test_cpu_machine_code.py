"""The CPU build's machine code, read back with objdump from the build the tests run against
(MORVANE_TEST_BUILD): the kernels' per-thread state read without __tls_get_addr."""

import glob
import os
import re
import shutil
import subprocess

import pytest

from conftest import ON_CPU

BUILD = os.environ.get("MORVANE_TEST_BUILD", "")
pytestmark = [
    pytest.mark.skipif(not ON_CPU, reason="the CPU build's machine code"),
    pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump (binutils)"),
    pytest.mark.skipif(not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")),
                       reason="MORVANE_TEST_BUILD names no build directory (tests/run sets it)"),
]

DEVICE_OBJECTS = os.path.join(BUILD, "CMakeFiles", "morvane_device.dir")


def test_kernels_read_their_thread_state_at_fixed_offsets():
    # Built-in variables read through __tls_get_addr (or a thread_local's initialisation
    # function) cost a call at every use inside the block loops.
    objects = glob.glob(os.path.join(DEVICE_OBJECTS, "**", "*.cu.o"), recursive=True)
    assert objects
    for path in objects:
        relocations = subprocess.run(["objdump", "-r", path], check=True, capture_output=True,
                                     text=True).stdout
        dynamic = re.findall(r"R_X86_64_TLS(?:GD|LD)\s+\S+|__tls_get_addr|\b_ZTH\w+", relocations)
        assert not dynamic, f"{os.path.relpath(path, BUILD)}: {sorted(set(dynamic))[:4]}"
    radio_map = subprocess.run(["objdump", "-r", os.path.join(DEVICE_OBJECTS, "radiomap",
                                                              "radio_map_accumulate.cu.o")],
                               check=True, capture_output=True, text=True).stdout
    assert re.search(r"R_X86_64_GOTTPOFF\s+threadIdx", radio_map)
