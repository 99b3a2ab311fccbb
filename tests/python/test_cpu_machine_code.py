"""The CPU build's machine code, read back with objdump from the build the tests run against
(MORVANE_TEST_BUILD): nothing beyond the instruction set it was configured for
(MORVANE_CPU_LEVEL), no products fused by the vectoriser, vector instructions in the item
loops, and the kernels' per-thread state read without __tls_get_addr."""

import glob
import os
import re
import shutil
import subprocess

import pytest

import _morvane_ext as ext
from conftest import ON_CPU

BUILD = os.environ.get("MORVANE_TEST_BUILD", "")
pytestmark = [
    pytest.mark.skipif(not ON_CPU, reason="the CPU build's machine code"),
    pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump (binutils)"),
    pytest.mark.skipif(not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")),
                       reason="MORVANE_TEST_BUILD names no build directory (tests/run sets it)"),
]

DEVICE_OBJECTS = os.path.join(BUILD, "CMakeFiles", "morvane_device.dir")


def cache(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


def disassembly(path):
    return subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", path], check=True,
                          capture_output=True, text=True).stdout


def functions(text):
    """{name: body} of a disassembly."""
    out, name = {}, None
    for line in text.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            name = head.group(1)
            out[name] = []
        elif name:
            out[name].append(line)
    return {k: "\n".join(v) for k, v in out.items()}


def mnemonics(text):
    return re.findall(r"^\s*[0-9a-f]+:\s+([a-z][a-z0-9.]*)", text, re.M)


@pytest.fixture(scope="module")
def module_code():
    return disassembly(ext.__file__)


LEVEL = cache("MORVANE_CPU_LEVEL")
# What each level must not contain: VEX-encoded instructions (v...) below x86-64-v3, 512-bit
# registers and mask registers below x86-64-v4.
BEYOND_LEVEL = {
    "x86-64": lambda code: [m for m in mnemonics(code) if m.startswith("v")],
    "x86-64-v2": lambda code: [m for m in mnemonics(code) if m.startswith("v")],
    "x86-64-v3": lambda code: re.findall(r"%zmm\d+|%k[1-7]", code),
}


@pytest.mark.skipif(LEVEL not in BEYOND_LEVEL, reason=f"no limit to check at level {LEVEL!r}")
def test_the_module_stays_within_its_level(module_code):
    # A build for x86-64 must run on any x86-64 CPU: one AVX instruction stops it there.
    found = BEYOND_LEVEL[LEVEL](module_code)
    assert not found, f"{len(found)} instructions beyond {LEVEL}, e.g. {sorted(set(found))[:5]}"


def test_no_fused_add_subtract(module_code):
    # The kernels round every product as written; g++'s vectoriser fuses the products of
    # complex arithmetic into these where FMA is available, -ffp-contract=off or not.
    fused = re.findall(r"\bvfm(?:addsub|subadd)\w*", module_code)
    assert not fused, f"{len(fused)} fused add-subtract instructions"


@pytest.mark.skipif(LEVEL not in ("x86-64-v3", "x86-64-v4") or cache("MORVANE_SANITIZE") == "ON",
                    reason="8-wide vectors from x86-64-v3 on, in builds without sanitizers")
def test_vector_power_loops_are_packed():
    code = functions(disassembly(os.path.join(DEVICE_OBJECTS, "radiomap",
                                              "radio_map_accumulate.cu.o")))
    for kernel in ("forward", "jvp", "backward"):
        # The item loops (core/host/item_loop.h), inlined into the range runner or not.
        loops = [body for name, body in code.items()
                 if f"launch_radiomap_vector_power_{kernel}(" in name
                 and ("Ranges::run" in name or "store_items" in name)]
        assert loops, f"no item loop of radiomap_vector_power_{kernel}_kernel"
        assert any(re.search(r"\bvmulps\b[^\n]*%ymm", body) for body in loops), kernel
        # Outputs beyond a core's cache go out with streaming stores.
        assert any(re.search(r"\bvmovntps\b", body) for body in loops), kernel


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
