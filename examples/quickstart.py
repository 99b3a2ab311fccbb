"""A first call into _morvane_ext: the array family it was built for, a device address and a
lazy addition."""

import importlib
import re

import drjit as dr
import _morvane_ext as ext

# The first drjit_data_ptr overload names the build's Float type: drjit.cuda or drjit.llvm.
family = re.search(r"arg: (drjit\.\w+)\.Float", ext.drjit_data_ptr.__nb_signature__[0][0]).group(1)
jit = importlib.import_module(family)
print(ext.__doc__)
print("arrays:", family, "| CUDA runtime API:", ext.cuda_runtime_version())

x = jit.Float([1.0, 2.0, 3.0])
print("address of x:", hex(ext.drjit_data_ptr(x)))
print("x + 1 =", ext.sample_add_one(x))
