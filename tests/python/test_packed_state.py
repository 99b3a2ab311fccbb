"""The packed path-state buffer: pack, unpack, gathers and concatenation, against NumPy rows
built from the row format (74 core words, integers by bit pattern, flags as 1.0/0.0)."""

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT, jit_refcount

CORE = 74
FLAG_WORDS = (64, 69)
UINT_WORDS = (0, 70, 71, 72, 73)
INT_WORDS = (14, 15)


def word_kind(w):
    if w in FLAG_WORDS:
        return "flag"
    if w in UINT_WORDS:
        return "uint"
    if w in INT_WORDS:
        return "int"
    return "float"


def make_population(n, seed=0):
    """74 per-state arrays with awkward values, and the packed rows they must give (uint32 bits)."""
    rng = np.random.default_rng(seed)
    arrays, rows = [], np.zeros((n, CORE), dtype=np.uint32)
    for w in range(CORE):
        kind = word_kind(w)
        if kind == "flag":
            v = rng.integers(0, 2, n).astype(bool)
            arrays.append(JIT.Bool(v))
            rows[:, w] = np.where(v, 1.0, 0.0).astype(np.float32).view(np.uint32)
        elif kind == "uint":
            v = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)
            v[0] = 0xFFFFFFFF
            arrays.append(JIT.UInt32(v))
            rows[:, w] = v
        elif kind == "int":
            v = rng.integers(-2**31, 2**31, n, dtype=np.int64).astype(np.int32)
            v[0] = -1
            arrays.append(JIT.Int32(v))
            rows[:, w] = v.view(np.uint32)
        else:
            v = rng.normal(size=n).astype(np.float32)
            v[0] = np.nan
            v[1 % n] = -0.0
            arrays.append(JIT.Float(v))
            rows[:, w] = v.view(np.uint32)
    return arrays, rows


def packed_rows(buffer, n, stride):
    return np.asarray(buffer, dtype=np.float32).view(np.uint32).reshape(n, stride)


def padded(rows, stride):
    out = np.zeros((rows.shape[0], stride), dtype=np.uint32)
    out[:, :CORE] = rows
    return out


@pytest.mark.parametrize("stride", [74, 80])
def test_pack_unpack_round_trip_is_bit_exact(stride):
    n = 37
    arrays, rows = make_population(n)
    buffer = ext.pack_state_arrays_raw(arrays, n, stride)
    assert type(buffer) is AD.Float and len(buffer) == n * stride
    np.testing.assert_array_equal(packed_rows(buffer, n, stride), padded(rows, stride))

    unpacked = ext.unpack_state_arrays_raw(buffer, n, stride)
    assert isinstance(unpacked, list) and len(unpacked) == CORE
    expected_type = {"uint": AD.UInt32, "int": AD.Int32, "float": AD.Float, "flag": AD.Float}
    for w, array in enumerate(unpacked):
        assert type(array) is expected_type[word_kind(w)], w
        bits = np.asarray(array).view(np.uint32)
        np.testing.assert_array_equal(bits, rows[:, w], err_msg=f"word {w}")


def test_unpacked_flag_words_pack_again_unchanged():
    # Unpack returns the flag words as floats; packing them again must keep the buffer.
    n, stride = 20, 76
    arrays, rows = make_population(n, seed=3)
    buffer = ext.pack_state_arrays_raw(arrays, n, stride)
    again = ext.pack_state_arrays_raw(ext.unpack_state_arrays_raw(buffer, n, stride), n, stride)
    np.testing.assert_array_equal(packed_rows(again, n, stride), padded(rows, stride))


def test_float_flag_word_counts_every_non_zero_as_true():
    n = 5
    arrays, rows = make_population(n)
    arrays[64] = JIT.Float([0.0, -0.0, 2.5, np.nan, -1.0])
    buffer = ext.pack_state_arrays_raw(arrays, n, CORE)
    assert list(np.asarray(buffer).reshape(n, CORE)[:, 64]) == [0.0, 0.0, 1.0, 1.0, 1.0]


def test_empty_population():
    arrays, _ = make_population(3)
    assert len(ext.pack_state_arrays_raw(arrays, 0, 80)) == 0
    unpacked = ext.unpack_state_arrays_raw(AD.Float(), 0, 80)
    assert len(unpacked) == CORE and all(len(a) == 0 for a in unpacked)


def test_pack_releases_the_references_of_its_items():
    n = 8
    arrays, _ = make_population(n)
    for a in arrays:
        dr.eval(a)
    before = [jit_refcount(a.index) for a in arrays]
    for _ in range(3):
        ext.pack_state_arrays_raw(arrays, n, CORE)
    assert [jit_refcount(a.index) for a in arrays] == before


def test_pack_accepts_unevaluated_and_literal_items():
    n = 6
    arrays, rows = make_population(n)
    arrays[5] = JIT.Float(np.arange(n, dtype=np.float32)) * 2.0  # lazy expression
    arrays[6] = dr.zeros(JIT.Float, n)  # literal
    rows[:, 5] = (np.arange(n, dtype=np.float32) * 2.0).view(np.uint32)
    rows[:, 6] = 0
    buffer = ext.pack_state_arrays_raw(arrays, n, CORE)
    np.testing.assert_array_equal(packed_rows(buffer, n, CORE), rows)


def test_gather_copies_rows_and_leaves_out_of_range_rows_zero():
    n, stride = 6, 80
    arrays, rows = make_population(n)
    buffer = ext.pack_state_arrays_raw(arrays, n, stride)
    indices = [2, 0, 2, -1, n, 10**6, 5]
    gathered = ext.gather_packed_states_raw(buffer, JIT.Int32(indices), len(indices), stride)
    expected = np.zeros((len(indices), stride), dtype=np.uint32)
    for i, j in enumerate(indices):
        if 0 <= j < n:
            expected[i, :CORE] = rows[j]
    np.testing.assert_array_equal(packed_rows(gathered, len(indices), stride), expected)


def test_gather_of_inserted_reflection_fields():
    n, stride = 9, 74
    arrays, rows = make_population(n, seed=7)
    buffer = ext.pack_state_arrays_raw(arrays, n, stride)
    indices = [4, 0, -3, 8, 9]
    fields = ext.gather_inserted_reflection_state_fields_raw(buffer, JIT.Int32(indices), len(indices), stride)
    assert isinstance(fields, tuple) and len(fields) == 7
    assert [type(f) for f in fields] == [AD.Float] * 3 + [AD.UInt32] * 4
    for field, word in zip(fields, (1, 2, 3, 70, 71, 72, 73)):
        expected = [rows[j, word] if 0 <= j < n else 0 for j in indices]
        np.testing.assert_array_equal(np.asarray(field).view(np.uint32), expected, err_msg=f"word {word}")


def test_concat_keeps_order_skips_empty_sources_and_copies_padding():
    stride = 80
    parts = [make_population(n, seed=n) for n in (3, 1, 4)]
    buffers = [ext.pack_state_arrays_raw(a, len(r), stride) for a, r in parts]
    empty = AD.Float()
    sources = [buffers[0], empty, buffers[1], buffers[2], empty]
    sizes = [3, 0, 1, 4, 0]
    out = ext.concat_packed_states_raw(sources, sizes, stride)
    expected = np.concatenate([padded(r, stride) for _, r in parts])
    np.testing.assert_array_equal(packed_rows(out, 8, stride), expected)
    assert len(ext.concat_packed_states_raw([], [], stride)) == 0


@pytest.mark.parametrize("call,kind,message", [
    (lambda a: ext.pack_state_arrays_raw(a[:73], 2, 74), RuntimeError,
     "pack_state_arrays_raw: core_arrays length mismatch"),
    (lambda a: ext.pack_state_arrays_raw(a[:3] + [5] + a[4:], 2, 74), RuntimeError,
     "pack_state_arrays_raw(core_arrays): item 3 expected a Dr.Jit array handle, got <class 'int'> "
     "(Expected a Dr.Jit array handle)"),
    # A bad item is reported before a wrong length.
    (lambda a: ext.pack_state_arrays_raw(a[:3] + [None] + a[4:10], 2, 74), RuntimeError,
     "pack_state_arrays_raw(core_arrays): item 3 expected a Dr.Jit array handle, got <class 'NoneType'> "
     "(Expected a valid Dr.Jit array handle)"),
    (lambda a: ext.concat_packed_states_raw([AD.Float(), AD.Float()], [2], 80), RuntimeError,
     "concat_packed_states_raw: src_arrays/sizes length mismatch"),
    (lambda a: ext.concat_packed_states_raw(["x"], [1, 2], 80), RuntimeError,
     "concat_packed_states_raw: src_arrays/sizes length mismatch"),
    (lambda a: ext.concat_packed_states_raw([AD.Float()], [2.0], 80), RuntimeError, "bad cast"),
    (lambda a: ext.concat_packed_states_raw([AD.Float()], [2**31], 80), RuntimeError, "bad cast"),
    (lambda a: ext.concat_packed_states_raw([AD.Float()], ["2"], 80), RuntimeError, "bad cast"),
    (lambda a: ext.concat_packed_states_raw([AD.Float(), 7], [0, 0], 80), RuntimeError,
     "concat_packed_states_raw(src_arrays): item 1 expected a Dr.Jit array handle, got <class 'int'> "
     "(Expected a Dr.Jit array handle)"),
])
def test_messages(call, kind, message):
    arrays, _ = make_population(2)
    with pytest.raises(kind) as info:
        call(arrays)
    assert str(info.value) == message


@pytest.mark.parametrize("call,fragment", [
    (lambda a, b: ext.pack_state_arrays_raw(a, 2, 73), "pack_state_arrays_raw: stride must be at least 74"),
    (lambda a, b: ext.unpack_state_arrays_raw(b, 1, 73), "unpack_state_arrays_raw: stride must be at least 74"),
    (lambda a, b: ext.gather_inserted_reflection_state_fields_raw(b, JIT.Int32([0]), 1, 10),
     "gather_inserted_reflection_state_fields_raw: stride must be at least 74"),
    (lambda a, b: ext.gather_packed_states_raw(b, JIT.Int32([0]), 1, 0), "gather_packed_states_raw: stride must be at least 1"),
    (lambda a, b: ext.concat_packed_states_raw([b], [1], 0), "concat_packed_states_raw: stride must be at least 1"),
    (lambda a, b: ext.concat_packed_states_raw([b, b], [1, -1], 74), "concat_packed_states_raw: sizes item 1 must be non-negative, got -1"),
    (lambda a, b: ext.concat_packed_states_raw([b, b], [2**31 - 1, 1], 74),
     "concat_packed_states_raw: sizes add up to 2147483648 rows"),
    (lambda a, b: ext.pack_state_arrays_raw(a[:3] + [JIT.UInt8([1, 2])] + a[4:], 2, 74),
     "pack_state_arrays_raw: core_arrays item 3 must hold 4-byte elements"),
    (lambda a, b: ext.pack_state_arrays_raw(a[:3] + [JIT.Float64([1, 2])] + a[4:], 2, 74),
     "pack_state_arrays_raw: core_arrays item 3 must hold 4-byte elements"),
    (lambda a, b: ext.pack_state_arrays_raw(a[:64] + [JIT.Int32([1, 0])] + a[65:], 2, 74),
     "pack_state_arrays_raw: core_arrays item 64 must hold booleans or 32-bit floats"),
    (lambda a, b: ext.pack_state_arrays_raw(a[:69] + [JIT.Bool([True])] + a[70:], 2, 74),
     "pack_state_arrays_raw: core_arrays item 69 holds 1 elements, fewer than the 2 its counts require"),
    # Every array the module holds is measured against its counts, before a kernel reads it.
    (lambda a, b: ext.unpack_state_arrays_raw(AD.Float(), 1, 74),
     "unpack_state_arrays_raw: src holds 0 elements, fewer than the 74 its counts require"),
    (lambda a, b: ext.unpack_state_arrays_raw(b, 3, 74),
     "unpack_state_arrays_raw: src holds 148 elements, fewer than the 222 its counts require"),
    (lambda a, b: ext.gather_packed_states_raw(b, JIT.Int32([0]), 2, 74),
     "gather_packed_states_raw: indices holds 1 elements, fewer than the 2 its counts require"),
    (lambda a, b: ext.gather_inserted_reflection_state_fields_raw(b, JIT.Int32(), 1, 74),
     "gather_inserted_reflection_state_fields_raw: indices holds 0 elements, fewer than the 1 its counts require"),
    (lambda a, b: ext.concat_packed_states_raw([b, b], [2, 3], 74),
     "concat_packed_states_raw: src_arrays item 1 holds 148 elements, fewer than the 222 its counts require"),
    (lambda a, b: ext.concat_packed_states_raw([b, AD.Float()], [1, 1], 74),
     "concat_packed_states_raw: src_arrays item 1 must hold 4-byte elements, got no JIT array"),
    (lambda a, b: ext.concat_packed_states_raw([JIT.UInt8([1] * 148)], [1], 74),
     "concat_packed_states_raw: src_arrays item 0 must hold 4-byte elements, got uint8"),
    (lambda a, b: ext.pack_state_arrays_raw(a[:5] + [JIT.Float()] + a[6:], 2, 74),
     "pack_state_arrays_raw: core_arrays item 5 must hold 4-byte elements, got no JIT array"),
    # Negative counts are refused by name before any output is created.
    # (a negative stride with it would make the product look like a valid length)
    (lambda a, b: ext.pack_state_arrays_raw(a, -1, -4), "pack_state_arrays_raw: n_states must be non-negative, got -1"),
    (lambda a, b: ext.unpack_state_arrays_raw(b, -1, 74), "unpack_state_arrays_raw: n_states must be non-negative, got -1"),
    (lambda a, b: ext.gather_packed_states_raw(b, JIT.Int32([0]), -2, -74),
     "gather_packed_states_raw: n_out must be non-negative, got -2"),
    (lambda a, b: ext.gather_inserted_reflection_state_fields_raw(b, JIT.Int32([0]), -1, 74),
     "gather_inserted_reflection_state_fields_raw: n_out must be non-negative, got -1"),
])
def test_unsafe_arguments_raise_value_error(call, fragment):
    arrays, _ = make_population(2)
    buffer = ext.pack_state_arrays_raw(arrays, 2, 74)
    with pytest.raises(ValueError) as info:
        call(arrays, buffer)
    assert str(info.value).startswith(fragment)


def test_counts_of_zero_need_no_valid_stride():
    arrays, _ = make_population(2)
    assert len(ext.pack_state_arrays_raw(arrays, 0, 0)) == 0
    assert len(ext.gather_packed_states_raw(AD.Float(), JIT.Int32(), 0, 0)) == 0
    assert len(ext.concat_packed_states_raw([AD.Float()], [0], 0)) == 0


def test_list_arguments_must_be_lists():
    arrays, _ = make_population(2)
    with pytest.raises(TypeError):
        ext.pack_state_arrays_raw(tuple(arrays), 2, 74)
    with pytest.raises(TypeError):
        ext.concat_packed_states_raw((AD.Float(),), [0], 74)


def test_signatures_docstrings_and_constants():
    assert (ext.PACKED_CORE_FLOATS, ext.PACKED_MAX_HISTORY_SLOTS, ext.DIFFRACTION_PATH_SLOT_MAX_DEPTH) == (74, 8, 64)
    docs = {
        ext.gather_packed_states_raw: "Gather packed states by index. Single bulk memcpy replaces 52x dr.gather().",
        ext.concat_packed_states_raw: "Concatenate packed state buffers with one CUDA kernel launch.",
        ext.pack_state_arrays_raw: "Pack SoA diffraction state arrays into one contiguous packed-state buffer.",
        ext.unpack_state_arrays_raw: "Unpack a packed-state buffer back into SoA diffraction state arrays.",
        ext.gather_inserted_reflection_state_fields_raw:
            "Gather only the inserted-reflection builder fields from a packed-state buffer.",
    }
    for fn, doc in docs.items():
        ((_, text, _),) = fn.__nb_signature__
        assert text == doc
    # Arguments can be named.
    arrays, rows = make_population(2)
    buffer = ext.pack_state_arrays_raw(core_arrays=arrays, n_states=2, stride=74)
    out = ext.gather_packed_states_raw(src=buffer, indices=JIT.Int32([1]), n_out=1, stride=74)
    np.testing.assert_array_equal(packed_rows(out, 1, 74), rows[1:2])


def test_sizes_that_change_the_lists_while_converted_are_refused():
    stride = 74
    arrays, _ = make_population(2)
    buffer = ext.pack_state_arrays_raw(arrays, 2, stride)
    sources = [buffer, buffer, buffer]

    class Shrinking:
        def __index__(self):
            del sizes[1:]
            del sources[1:]
            return 2

    sizes = [Shrinking(), 2, 2]
    with pytest.raises(RuntimeError, match="src_arrays/sizes length mismatch"):
        ext.concat_packed_states_raw(sources, sizes, stride)
