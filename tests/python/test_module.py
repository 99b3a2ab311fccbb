"""Start-up: registration order, signatures, docstring, and import failures."""

import subprocess
import sys
import textwrap

import _morvane_ext as ext
from conftest import AD, JIT, type_name
from expected_registration import EXPECTED_ORDER



def test_registration_order():
    names = [n for n in vars(ext) if not n.startswith("__")]
    assert names == EXPECTED_ORDER


def test_address_function_signatures():
    overloads = [sig for sig, _, _ in ext.drjit_data_ptr.__nb_signature__]
    kinds = [JIT.Float, AD.Float, JIT.Int32, AD.Int32, JIT.UInt32, AD.UInt32]
    assert overloads == [f"def drjit_data_ptr(arg: {type_name(t)}, /) -> int" for t in kinds]
    assert [s for s, _, _ in ext.drjit_data_ptr_inplace.__nb_signature__] == [
        "def drjit_data_ptr_inplace(arg: object, /) -> int"
    ]
    assert [s for s, _, _ in ext.drjit_index_data_ptr.__nb_signature__] == [
        "def drjit_index_data_ptr(arg: int, /) -> int"
    ]
    # No docstrings on the address functions.
    for fn in (ext.drjit_data_ptr, ext.drjit_data_ptr_inplace, ext.drjit_index_data_ptr):
        assert all(doc is None for _, doc, _ in fn.__nb_signature__)


def test_module_docstring():
    assert ext.__doc__ == "Native Dr.Jit/CUDA sample bindings for Tarnel."


def _import_in_subprocess(prelude):
    code = textwrap.dedent(prelude) + textwrap.dedent(
        """
        try:
            import _morvane_ext
        except ImportError as e:
            print(type(e).__name__, '|', e, '|', type(e.__cause__).__name__, '|', e.__cause__)
        else:
            print('imported')
        """
    )
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout


def test_import_fails_without_drjit():
    out = _import_in_subprocess(
        """
        import drjit  # loads Dr.Jit's libraries, which the module links against
        import sys
        for name in [n for n in sys.modules if n == 'drjit' or n.startswith('drjit.')]:
            sys.modules[name] = None
        """
    )
    kind, message, cause_kind, cause = [part.strip() for part in out.split("|")]
    assert kind == "ImportError"
    assert message == "Encountered an error while initializing the extension."
    assert "drjit" in cause and cause_kind in ("ImportError", "ModuleNotFoundError")


def test_import_before_drjit_shares_its_registry():
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(
            f"""
            import _morvane_ext as ext
            import {JIT.__name__} as jit
            y = ext.sample_add_one(jit.Float([1.0, 2.0]))
            print(type(y) is jit.Float, list(y))
            """)],
        capture_output=True, text=True, check=True).stdout
    assert out.strip() == "True [2.0, 3.0]"
