"""The finite-wedge pair evaluation through the kernels' slot tables (test-only probe library),
against the float64 reference of utd_reference.py and against textbook UTD values."""

import numpy as np
import pytest

from fresnel_oracle import transition_ideal
from math_probe import load_probe
import utd_reference as U

probe = load_probe()

F32 = np.float32
PI = np.pi


def device_pairs(states, receivers, k, omega=0.0, tx_pol=(0.0, 0.0, 1.0), absent_interval=False):
    """Rows of eight results, one per (state, receiver)."""
    states, receivers = np.atleast_2d(states), np.atleast_2d(receivers)
    m = len(states)
    rows = np.hstack([states, receivers, np.tile([k, omega, *tx_pol], (m, 1))])
    return probe("probe_utd_pair", rows, 8, int(absent_interval))


def as_f32(x):
    """The float32 value as float64, so that the reference sees the device's inputs."""
    return np.asarray(x, F32).astype(np.float64)


def reference(state, receiver, k, omega=0.0, tx_pol=(0.0, 0.0, 1.0)):
    return U.pair_outputs(as_f32(state), as_f32(receiver), float(F32(k)), float(F32(omega)),
                          as_f32(tx_pol))


def assert_close_to_reference(got, want, rtol=2e-4):
    """Agreement relative to the largest result of the pair (results cancel in places)."""
    scale = max(np.max(np.abs(want)), 1e-30)
    err = np.max(np.abs(got - want)) / scale
    assert err <= rtol, (err, got, want)


LOSSY = (5.0, 1.0, 0.02, 0.9, 1.0, 1.0)  # eps_r, mu_r, sigma, gain, Fresnel, material
OMEGA = 2 * PI * 2.4e9
MATRIX = [[-0.9 + 0.1j, 0.05j], [0.02 + 0.0j, -0.7 - 0.2j]]
BASE = dict(n=1.5, source=(4.0, 0.7, 0.3), amplitude=1.0 + 0.5j, slope=0.3 + 0.1j,
            r0=-0.8 + 0.1j, rn=-0.9j, field=(1.0 + 0.2j, -0.4 + 0.3j),
            slope_field=(0.2j, 0.1 + 0.0j), m0=MATRIX)

# (id, state changes, receiver (rho, angle, axial), k, omega, branches the reference must take)
SCENES = [
    ("lit", {}, (3.0, 1.0, 0.4), 10.0, 0.0,
     dict(reanchored=False, oblique=False, snapped=False, blended=False)),
    ("shadow", {}, (3.0, 4.2, -0.4), 10.0, 0.0, dict(reanchored=False)),
    ("low k", {}, (3.0, 2.0, 0.4), 0.7, 0.0, dict(reanchored=False)),
    ("extra path", dict(path_length=9.0), (3.0, 2.0, 0.4), 10.0, 0.0, {}),
    ("no slope", dict(slope=0j, slope_field=(0j, 0j)), (3.0, 3.0, 0.4), 10.0, 0.0, {}),
    ("reanchored interior", dict(reanchor=True), (3.0, 2.5, 2.0), 10.0, 0.0,
     dict(reanchored=True, interior=True, point_source=False)),
    ("reanchored, point beyond the interval", dict(reanchor=True, interval=(2.0, 6.0)),
     (3.0, 2.5, 1.0), 10.0, 0.0, dict(reanchored=True, interior=False)),
    ("reanchored oblique", dict(reanchor=True, source=(2.0, 0.4, -3.0)), (5.0, 3.9, 4.0), 6.0,
     0.0, dict(reanchored=True, interior=True)),
    ("point source", dict(reanchor=True, point_source=True), (3.0, 2.5, 2.0), 10.0, 0.0,
     dict(point_source=True, interior=True, wrapped=False)),
    ("point source, receiver inside the wedge", dict(reanchor=True, point_source=True),
     (3.0, 5.3, 1.0), 10.0, 0.0, dict(point_source=True, wrapped=True)),
    ("point source beyond the interval",
     dict(reanchor=True, point_source=True, interval=(2.0, 6.0)), (3.0, 2.5, 1.0), 10.0, 0.0,
     dict(point_source=True, interior=False)),
    ("material face 0", dict(face0=LOSSY), (3.0, 2.2, 0.4), 10.0, OMEGA, dict(oblique=True)),
    ("material face n", dict(facen=LOSSY), (3.0, 3.7, 0.4), 10.0, OMEGA, dict(oblique=True)),
    ("both faces, non-Fresnel face n",
     dict(face0=LOSSY, facen=(3.0, 1.0, 0.0, 0.8, 0.0, 1.0)), (3.0, 2.9, -0.6), 10.0, OMEGA,
     dict(oblique=True)),
    ("material flag with omega 0: stored matrices, oblique form", dict(face0=LOSSY),
     (3.0, 2.2, 0.4), 10.0, 0.0, dict(oblique=True)),
    ("reflection boundary of face 0: snap and blend", {}, (3.0, PI - 0.7, 0.0), 10.0, 0.0,
     dict(snapped=True, safe=True, blended=True, rtol=1e-3)),
    ("incident shadow boundary: snap and blend", {}, (3.0, PI + 0.7, 0.0), 10.0, 0.0,
     dict(snapped=True, blended=True, rtol=1e-3)),
    ("half-plane", dict(n=2.0, source=(4.0, 0.9, 0.0)), (3.0, 3.0, 0.0), 10.0, 0.0, {}),
    ("wide wedge index", dict(n=1.9, source=(4.0, 0.9, 0.7)), (3.0, 5.0, 0.0), 10.0, 0.0, {}),
]


@pytest.mark.parametrize("changes, where, k, omega, branches",
                         [s[1:] for s in SCENES], ids=[s[0] for s in SCENES])
def test_pair_matches_the_reference(changes, where, k, omega, branches):
    state = U.wedge_state(**{**BASE, **changes})
    receiver = U.receiver_at(state, *where)
    tx_pol = (0.3, -0.2, 0.9)
    want, info = reference(state, receiver, k, omega, tx_pol)
    assert info["stop"] is None
    # on a boundary the result depends more steeply on the float32 angles
    branches = dict(branches)
    rtol = branches.pop("rtol", 2e-4)
    for key, value in branches.items():
        assert info[key] == value, key
    got = device_pairs(state, receiver, k, omega, tx_pol)[0].astype(np.float64)
    assert np.all(np.isfinite(got))
    assert_close_to_reference(got[:2], want[:2], rtol)
    assert_close_to_reference(got[2:], want[2:], rtol)


def test_many_random_pairs_match_the_reference():
    rng = np.random.default_rng(11)
    states, receivers, wants = [], [], []
    while len(states) < 150:
        n = rng.uniform(1.1, 2.0)
        changes = dict(n=n, source=(rng.uniform(0.5, 6), rng.uniform(0.05, n * PI - 0.05),
                                    rng.uniform(-2, 2)),
                       reanchor=bool(rng.integers(2)), face0=LOSSY if rng.integers(2) else None)
        state = U.wedge_state(**{**BASE, **changes})
        receiver = U.receiver_at(state, rng.uniform(0.5, 6), rng.uniform(0.05, 2 * PI - 0.05),
                                 rng.uniform(-2, 2))
        want, info = reference(state, receiver, 8.0, OMEGA)
        # keep clear of the thresholds where float32 and float64 may take different branches
        if info["stop"] is not None or info.get("snapped") or not info.get("safe", True):
            continue
        states.append(state)
        receivers.append(receiver)
        wants.append(want)
    got = device_pairs(np.array(states), np.array(receivers), 8.0, OMEGA).astype(np.float64)
    for g, w in zip(got, wants):
        assert_close_to_reference(g[:2], w[:2], 1e-3)
        assert_close_to_reference(g[2:], w[2:], 1e-3)


def _stop_cases():
    base = U.wedge_state(**BASE)
    origin = base[0:3]
    inside = U.wedge_state(**{**BASE, "source": (4.0, 5.5, 0.0)})
    near = base.copy()
    near[15:18] = origin + np.array([F32(0.05), 0.0, 0.0])
    short = U.wedge_state(**{**BASE, "reanchor": True, "interval": (1.0, 1.0 + 5e-7)})
    return [
        ("source inside the wedge", inside, U.receiver_at(base, 3.0, 2.0, 0.0)),
        ("source at 0.05", near, U.receiver_at(base, 3.0, 2.0, 0.0)),
        ("receiver at 0.05", base, origin + np.array([0.0, F32(0.05), 0.0])),
        ("reanchoring on an interval of 5e-7", short, U.receiver_at(base, 3.0, 2.0, 0.0)),
    ]


@pytest.mark.parametrize("state, receiver", [c[1:] for c in _stop_cases()],
                         ids=[c[0] for c in _stop_cases()])
def test_stops_leave_both_results_zero(state, receiver):
    _, info = reference(state, receiver, 10.0)
    assert info["stop"] is not None
    got = device_pairs(state, receiver, 10.0)[0]
    assert np.array_equal(got, np.zeros(8, F32))


def test_absent_interval_is_nan_and_stops_a_reanchored_pair():
    plain = U.wedge_state(**BASE)
    reanchored = U.wedge_state(**{**BASE, "reanchor": True})
    receiver = U.receiver_at(plain, 3.0, 2.0, 0.4)
    got = device_pairs(np.array([plain, reanchored]), np.array([receiver, receiver]), 10.0,
                       absent_interval=True)
    assert np.all(np.isnan(got[0]))
    assert np.array_equal(got[1], np.zeros(8, F32))
    # the stored interval is what the null address replaces
    assert np.all(np.isfinite(device_pairs(plain, receiver, 10.0)))


def test_unread_slots_and_fields_change_nothing():
    state = U.wedge_state(**{**BASE, "reanchor": True})
    receiver = U.receiver_at(state, 3.0, 2.5, 1.0)
    changed = state.copy()
    changed[U.UNUSED] = np.nan
    # the scalar result ignores the field slots, the field vector the scalar slots
    scalar_only, vector_only = state.copy(), state.copy()
    scalar_only[38:71] = 7.0
    vector_only[18:26] = -3.0
    got = device_pairs(np.array([state, changed, scalar_only, vector_only]),
                       np.tile(receiver, (4, 1)), 10.0)
    assert np.array_equal(got[0], got[1])
    assert np.array_equal(got[0, :2], got[2, :2])
    assert np.array_equal(got[0, 2:], got[3, 2:])


def test_nan_flags_read_as_false():
    state = U.wedge_state(**{**BASE, "face0": LOSSY})
    receiver = U.receiver_at(state, 3.0, 2.0, 0.4)
    cleared, nan = state.copy(), state.copy()
    cleared[[75, 76, 81, 82, 83, 84]] = 0.0
    nan[[75, 76, 81, 82, 83, 84]] = np.nan
    got = device_pairs(np.array([cleared, nan]), np.tile(receiver, (2, 1)), 10.0, OMEGA)
    assert np.array_equal(got[0], got[1])


def test_stored_matrices_are_used_without_material_or_omega():
    state = U.wedge_state(**{**BASE, "face0": (*LOSSY[:5], 0.0)})
    flagged = U.wedge_state(**{**BASE, "face0": LOSSY})
    receiver = U.receiver_at(state, 3.0, 2.2, 0.4)
    got = device_pairs(np.array([state, flagged, flagged]), np.tile(receiver, (3, 1)), 10.0)
    with_omega = device_pairs(np.array([state, flagged]), np.tile(receiver, (2, 1)), 10.0, OMEGA)
    assert np.array_equal(with_omega[0], got[0])  # no material flag: omega does not matter
    assert not np.array_equal(with_omega[1, 2:], got[1, 2:])  # flag and omega: computed M0


# ---------------------------------------------------------------------------------------------
# Physics


def half_plane_coefficient(phi, phi_prime, k, s, s_prime, hard):
    """Kouyoumjian-Pathak's half-plane coefficient at normal incidence:
    -e^(-j pi/4) / (2 sqrt(2 pi k)) [F(kL a(b-)) / cos(b-/2) -+ F(kL a(b+)) / cos(b+/2)],
    a(b) = 2 cos^2(b/2), L = s s' / (s + s')."""
    kl = k * s * s_prime / (s + s_prime)

    def term(beta):
        return transition_ideal(kl * 2 * np.cos(beta / 2) ** 2) / np.cos(beta / 2)

    sign = 1.0 if hard else -1.0
    return (-np.exp(-1j * PI / 4) / (2 * np.sqrt(2 * PI * k))
            * (term(phi - phi_prime) + sign * term(phi + phi_prime)))


@pytest.mark.parametrize("hard", [False, True], ids=["soft", "hard"])
@pytest.mark.parametrize("phi", [0.8, 2.5, 3.6, 5.2])
def test_conducting_half_plane_against_textbook_utd(hard, phi):
    k, rho_s, rho_r, phi_prime, length = 10.0, 4.0, 3.0, 0.9, 1e5
    r = 1.0 + 0j if hard else -1.0 + 0j
    state = U.wedge_state(n=2.0, source=(rho_s, phi_prime, 0.0), reanchor=True,
                          interval=(-length, length), r0=r, rn=r)
    receiver = U.receiver_at(state, rho_r, phi, 0.0)
    got = device_pairs(state, receiver, k)[0].astype(np.float64)
    d = half_plane_coefficient(phi, phi_prime, k, rho_r, rho_s, hard)
    want = d * np.sqrt(rho_s / (rho_r * (rho_r + rho_s))) * np.exp(-1j * k * rho_r)
    # the finite-edge factor of an edge of 2e5 differs from 1 by about 1e-3
    assert abs(complex(*got[:2]) - want) <= 3e-3 * abs(want)


def test_finite_edge_factor_tends_to_one_for_a_long_reanchored_edge():
    k, phi_prime, phi = 10.0, 0.9, 4.0
    d = half_plane_coefficient(phi, phi_prime, k, 3.0, 4.0, False)
    want = d * np.sqrt(4.0 / (3.0 * 7.0)) * np.exp(-1j * k * 3.0)
    errors = []
    for length in (1e2, 1e3, 1e4, 1e5):
        state = U.wedge_state(n=2.0, source=(4.0, phi_prime, 0.0), reanchor=True,
                              interval=(-length, length), r0=-1 + 0j, rn=-1 + 0j)
        got = device_pairs(state, U.receiver_at(state, 3.0, phi, 0.0), k)[0]
        errors.append(abs(complex(*got[:2]) / want - 1))
    assert errors[0] < 0.05 and errors[-1] < 2e-3 and errors[-1] < errors[0] / 10, errors


def test_point_source_amplitude():
    """A unit point source at Sp: e^(-jks') / (2 k s') at the edge, the factor of an interior
    point is exactly 1, spreading sqrt(s' / (s (s + s')))."""
    k, phi_prime, phi = 6.0, 0.9, 2.7
    state = U.wedge_state(n=2.0, source=(4.0, phi_prime, 0.0), reanchor=True, point_source=True,
                          interval=(-3.0, 3.0), r0=-1 + 0j, rn=-1 + 0j, amplitude=5.0 + 5j)
    got = device_pairs(state, U.receiver_at(state, 3.0, phi, 0.0), k)[0].astype(np.float64)
    incident = np.exp(-1j * k * 4.0) / (2 * k * 4.0)
    d = half_plane_coefficient(phi, phi_prime, k, 3.0, 4.0, False)
    want = d * incident * np.sqrt(4.0 / (3.0 * 7.0)) * np.exp(-1j * k * 3.0)
    assert abs(complex(*got[:2]) - want) <= 2e-5 * abs(want)


@pytest.mark.parametrize("m", [-1.0, 1.0])
@pytest.mark.parametrize("n, phi", [(2.0, 2.5), (2.0, 4.1), (1.5, 3.3)])
def test_field_vector_at_normal_incidence_is_the_scalar_coefficient_per_component(m, n, phi):
    """With face matrices m I and the ray perpendicular to the edge, beta' = -e and
    beta = +e: the incident-side terms enter the matrix with the opposite sign to D, so the
    component along the edge is D(R0 = Rn = -m) times the incident one, and the component
    along phi = e x s is -D(R0 = Rn = -m) times the incident phi' component."""
    k, a, b = 10.0, 0.6 - 0.2j, -0.3 + 0.8j
    common = dict(n=n, source=(4.0, 0.9, 0.0), reanchor=True, interval=(-5.0, 5.0))
    vector_state = U.wedge_state(**common, field=(a, b), m0=m * np.eye(2), mn=m * np.eye(2))
    receiver = U.receiver_at(vector_state, 3.0, phi, 0.0)
    states = [vector_state] + [U.wedge_state(**common, amplitude=w, r0=-m + 0j, rn=-m + 0j)
                               for w in (-b, a)]
    got = device_pairs(np.array(states), np.tile(receiver, (3, 1)), k).astype(np.float64)
    field = got[0, 2::2] + 1j * got[0, 3::2]
    e = vector_state[3:6]
    s_hat = (receiver - vector_state[0:3]) / np.linalg.norm(receiver - vector_state[0:3])
    phi_hat = np.cross(e, s_hat)
    along_edge, along_phi = complex(*got[1, :2]), -complex(*got[2, :2])
    scale = max(abs(along_edge), abs(along_phi))
    assert abs(field @ e - along_edge) <= 1e-5 * scale
    assert abs(field @ phi_hat - along_phi) <= 1e-5 * scale
