"""Float64 reference of the finite-wedge edge-diffraction pair evaluation (86 state slots, one
receiver), its central-difference tangent, and a builder of consistent wedge states.

The reference follows the evaluation step by step in float64, with SciPy's Fresnel integrals
in place of Boersma's approximation (they agree to about 1e-9). Slot numbers are named in
SLOT; a state is a float64 array of 86 values."""

import numpy as np

from fresnel_oracle import fresnel_ideal

PI = np.pi
N_SLOTS = 86
N_TANGENTS = 81
STEP = 0.001
SCALE = 1.0 / (2.0 * STEP)

SLOT = dict(
    origin=0, edge=3, n0=6, n1=9, n=12, t0=13, t1=14, source=15,
    amplitude=18, slope=20, r0=22, rn=24,
    field_a=38, field_b=40, slope_c=42, slope_d=44, u=46, v=49,
    m0=55, mn=63, face0=71, facen=77, reanchor=83, point_source=84, path_length=85,
)
UNUSED = list(range(26, 38)) + [52, 53, 54]
NO_TANGENT = [13, 14, 83, 84, 85]
ZERO_TANGENT = [75, 76, 81, 82]  # the material flags: their tangents are ignored


def tangent_slot(position):
    """The slot whose tangent sits at `position` of the 81 tangent positions."""
    return position if position < 13 else position + 2


# ---------------------------------------------------------------------------------------------
# Building blocks


def norm(v):
    return float(np.sqrt(max(np.dot(v, v), 0.0)))


def safe_normalize(v, fallback):
    n = norm(v)
    return v / (n + 1e-10) if n > 1e-6 else np.asarray(fallback, float)


def perp(v, d):
    return v - np.dot(v, d) * d


def fallback_axis(d):
    return np.array([0.0, 0.0, 1.0]) if abs(d[2]) < 0.9 else np.array([0.0, 1.0, 0.0])


def b_perp(d):
    return perp(fallback_axis(d), d)


def face_angle(e, n0, d):
    b0 = safe_normalize(np.cross(n0, e), (0.0, 1.0, 0.0))
    c = np.clip(np.dot(d, b0), -1.0, 1.0)
    a = np.arctan2(np.sqrt(max(1 - c * c, 0.0)), c)
    return a if np.dot(n0, d) >= 0 else 2 * PI - a


def transition(x, floored):
    """F(X) = g e^(jX) ((1 - 2S) + j(1 - 2C)), g = sqrt(max(X, floor) pi / 2)."""
    c, s = fresnel_ideal(x)
    g = np.sqrt(max(x, 1e-6 if floored else 0.0) * PI / 2)
    return g * np.exp(1j * x) * ((1 - 2 * s) + 1j * (1 - 2 * c))


def transition_derivative(x):
    """dF/dX of the floored form (X above the floor): F (1 / 2X + j) - j."""
    return transition(x, True) * (0.5 / max(x, 1e-6) + 1j) - 1j


def round_half_away(x):
    return np.sign(x) * np.floor(abs(x) + 0.5)


def guarded_cot(u):
    s = np.sin(u)
    if abs(s) < 1e-6:
        s = 1e-6 if s + 1e-6 >= 0 else -1e-6
    c = np.cos(u) / s
    return c if np.isfinite(c) else 0.0


def term_geometry(beta, sign, n, kl):
    big_n = round_half_away((beta + sign * PI) / (2 * n * PI))
    theta = 2 * n * PI * big_n - beta
    a = 2 * np.cos(theta / 2) ** 2
    return theta, kl * a, guarded_cot((PI + sign * beta) / (2 * n))


def blend_ratio(x, theta, kl, n):
    """r = X / kL and q = kL sin(theta) / kL of the near-singular blend, and its threshold."""
    klg = kl if abs(kl) > 1e-10 else 0.0
    r, q = (max(x / klg, 0.0), kl * np.sin(theta) / klg) if klg != 0 else (0.0, 0.0)
    return r, q, max(n * n, 1.0) * 8e-12


def blends(beta, sign, n, kl):
    theta, x, _ = term_geometry(beta, sign, n, kl)
    r, _, h = blend_ratio(x, theta, kl, n)
    return r <= h


def main_term(beta, sign, n, kl):
    theta, x, cot = term_geometry(beta, sign, n, kl)
    t = cot * transition(x, False)
    r, q, h = blend_ratio(x, theta, kl, n)
    if r <= h:
        sigma = sign if q >= 0 else -sign
        if abs(q) <= 1e-6:
            sigma = 1.0 if cot >= 0 else -1.0
        b = np.sqrt(max(kl, 0.0) * PI) * n * sigma
        w = min(1.0, r / max(h, 1e-20))
        t = complex(w * (t.real - b) + b, w * (t.imag - b) + b)
    return t


def slope_term(beta, sign, n, kl):
    theta, x, cot = term_geometry(beta, sign, n, kl)
    kappa = -sign * (1 + cot * cot) / (2 * n)
    return transition(x, True) * kappa + cot * kl * np.sin(theta) * transition_derivative(x)


def terms(fn, beta_minus, beta_plus, n, kl):
    return [fn(beta_minus, 1, n, kl), fn(beta_minus, -1, n, kl),
            fn(beta_plus, 1, n, kl), fn(beta_plus, -1, n, kl)]


def near_pi_multiple(x, tol):
    return abs(x - round_half_away(x / PI) * PI) <= tol


def cot_arguments(phi, phi_p, n):
    return [(phi + PI - phi_p) / (2 * n), (phi_p + PI - phi) / (2 * n),
            (phi_p + phi + PI) / (2 * n), (PI - phi - phi_p) / (2 * n)]


def snap(phi, phi_p, n):
    if any(near_pi_multiple(x, 1e-6) for x in cot_arguments(phi, phi_p, n)):
        phi = phi_p = n * PI / 2
    inside = all(1e-4 <= a <= n * PI - 1e-4 for a in (phi, phi_p))
    safe = inside and not any(near_pi_multiple(x, 1e-4 / (2 * n))
                              for x in cot_arguments(phi, phi_p, n))
    return phi, phi_p, safe


def wrap_beta(beta, n):
    w_period = max(2 * n * PI, 1e-6)
    w = beta - w_period * np.floor((beta + w_period / 2) / w_period)
    if w > PI:
        w = 2 * PI - w
    elif w < -PI:
        w = -2 * PI - w
    return w


def signed_fresnel(x):
    """(C, S) at |x|, negated for negative x."""
    return np.array(fresnel_ideal(x))


def half_difference(xb, xa):
    d = (signed_fresnel(xb) - signed_fresnel(xa)) / 2
    return complex(d[0] + d[1], d[0] - d[1])


def finite_edge_factor(ts, tr, rho_s, rho_r, tau0, tau1, k, interior, point_source):
    def scale(tc):
        rs = np.sqrt((tc - ts) ** 2 + rho_s ** 2 + 1e-10)
        rr = np.sqrt((tr - tc) ** 2 + rho_r ** 2 + 1e-10)
        return np.sqrt(max(k * (rho_s ** 2 / (rs ** 3 + 1e-10) + rho_r ** 2 / (rr ** 3 + 1e-10)),
                           1e-10) / PI)

    if interior:
        if point_source:
            return 1.0 + 0j
        tst = (rho_s * tr + rho_r * ts) / (rho_s + rho_r + 1e-10)
        c = scale(tst)
        return half_difference(c * (tau1 - tst), c * (tau0 - tst))
    lt = tau1 - tau0
    lam_h = max((2 * PI / max(k, 1e-6)) * 0.5, 1e-10)
    u = max(max(tau0, -tau1), 0.0) / max(min(lt * 0.25, lam_h), 1e-10)
    wt = np.exp(-u * u)
    c0 = scale(0.0)
    num = half_difference(c0 * tau1, c0 * tau0)
    m = half_difference(c0 * lt, 0.0) if tau0 >= 0 else half_difference(0.0, -c0 * lt)
    if abs(m) ** 2 > 1e-10:
        return wt * num * np.conj(m) / (abs(m) ** 2 + 1e-10)
    return wt * num


def fresnel_coefficients(c, eps_r, mu_r, sigma, omega):
    c = min(max(abs(c), 1e-6), 1.0)
    eps_c = eps_r - 1j * sigma / (max(omega, 1e-6) * 8.854188e-12)
    w = np.sqrt(mu_r * eps_c - (1 - c * c) + 0j)
    return (mu_r * c - w) / (mu_r * c + w), (eps_c * c - w) / (eps_c * c + w)


def face_matrix(nf, material, c, omega, s_in, s_out, inc, dif):
    eps_r, mu_r, sigma, gain, fresnel_flag = material
    if fresnel_flag > 0.5:
        rte, rtm = fresnel_coefficients(c, eps_r, mu_r, sigma, omega)
        rte, rtm = gain * rte, gain * rtm
    else:
        rte = rtm = -gain + 0j
    z, y = np.array([0.0, 0, 1]), np.array([0.0, 1, 0])
    t_in = safe_normalize(perp(np.cross(nf, s_in), s_in),
                          safe_normalize(perp(z, s_in), b_perp(s_in)))
    p_in = safe_normalize(np.cross(s_in, t_in), safe_normalize(perp(y, s_in), b_perp(s_in)))
    r = safe_normalize(perp(np.cross(nf, s_in), s_out), b_perp(s_out) / (norm(b_perp(s_out)) + 1e-10))
    x = np.cross(nf, s_out)
    if np.dot(x, r) < 0:
        x = -x
    t_out = safe_normalize(perp(x, s_out), r)
    p_out = safe_normalize(np.cross(s_out, t_out), safe_normalize(perp(y, s_out), b_perp(s_out)))

    def reflect(w):
        return rte * np.dot(w, t_in) * t_out + rtm * np.dot(w, p_in) * p_out

    return np.array([[np.dot(row, reflect(col)) for col in inc] for row in dif])


def edge_basis(s, e, preferred):
    y = np.array([0.0, 1, 0])
    phi = safe_normalize(perp(preferred, s), safe_normalize(perp(e, s), b_perp(s)))
    beta = safe_normalize(np.cross(s, phi), safe_normalize(perp(y, s), b_perp(s)))
    return phi, beta


# ---------------------------------------------------------------------------------------------
# The pair evaluation


def pair_outputs(state, receiver, k, omega=0.0, tx_pol=(0.0, 0.0, 1.0)):
    """The eight results (scalar re, im, Re Ex, Im Ex, Re Ey, Im Ey, Re Ez, Im Ez) of one state
    (86 float64 values) at one receiver, and a dict of the branches taken."""
    S = np.asarray(state, float)
    R = np.asarray(receiver, float)
    vec = lambda j: S[j:j + 3]
    cplx = lambda j: complex(S[j], S[j + 1])
    flag = lambda j: bool(S[j] > 0.5)
    out = np.zeros(8)
    info = dict(stop=None)
    O, e, n0, n1, n = vec(0), vec(3), vec(6), vec(9), S[12]
    t0, t1, Sp = S[13], S[14], vec(15)
    e_hat = safe_normalize(e, (0.0, 0.0, 1.0))

    # 1. Re-anchoring
    P, tau0, tau1, f = O, t0, t1, 1.0 + 0j
    reanchored = interior = point_source = False
    if flag(83):
        A = O + t0 * e_hat
        L = t1 - t0
        dr, ds = R - A, Sp - A
        drp, dsp = perp(dr, e_hat), perp(ds, e_hat)
        c = np.clip(np.dot(drp / max(norm(drp), 1e-6), dsp / max(norm(dsp), 1e-6)), -1, 1)
        alpha = PI - np.arctan2(np.sqrt(max(1 - c * c, 0.0)), c)
        m_hat = safe_normalize(np.cross(dsp, drp), e_hat)
        v = (dr * np.cos(alpha) + np.cross(m_hat, dr) * np.sin(alpha)
             + m_hat * np.dot(m_hat, dr) * (1 - np.cos(alpha)))
        w = v - ds
        w_hat = w / max(norm(w), 1e-6)
        dsw, ew = np.cross(ds, w_hat), np.cross(e_hat, w_hat)
        sigma = 1.0 if np.dot(dsw, ew) >= 0 else -1.0
        t_star = norm(dsw) * sigma / max(norm(ew), 1e-6)
        if not (L > 1e-6 and np.isfinite(t_star)):
            info["stop"] = "reanchor"
            return out, info
        Q = A + t_star * e_hat
        interior = 0 < t_star < L
        point_source = flag(84)
        if not point_source:
            sr, sq = norm(O - Sp) + 1e-10, norm(Q - Sp) + 1e-10
            f = (sr / sq) * np.exp(-1j * k * (sq - sr))
        P, tau0, tau1, reanchored = Q, -t_star, (t1 - t0) - t_star, True
        info["t_star"] = t_star

    # 2. Geometry at P
    in_perp, out_perp = perp(P - Sp, e), perp(R - P, e)
    phi_p = face_angle(e, n0, -in_perp / (norm(in_perp) + 1e-10))
    phi = face_angle(e, n0, out_perp / (norm(out_perp) + 1e-10))

    def outside(p):
        return (np.dot(n0, p) >= -1e-6 or np.dot(n1, p) >= -1e-6) and norm(p) > 1e-6

    s_in, s_out = norm(P - Sp) + 1e-10, norm(R - P) + 1e-10
    if not outside(-in_perp):
        info["stop"] = "source inside"
        return out, info
    # the cut is a single-precision comparison: 1e-10 vanishes beside 0.05 there
    cut = float(np.float32(0.05))
    if not (float(np.float32(s_in)) > cut and float(np.float32(s_out)) > cut):
        info["stop"] = "distance"
        return out, info
    wrapped = point_source and not outside(out_perp)
    oblique = flag(76) or flag(82)
    sin_b0 = np.sqrt(max(np.clip((norm(in_perp) + 1e-10) / s_in, 1e-6, 1)
                         * np.clip((norm(out_perp) + 1e-10) / s_out, 1e-6, 1), 1e-6))
    info.update(phi=phi, phi_prime=phi_p, wrapped=wrapped, oblique=oblique, reanchored=reanchored,
                interior=interior, point_source=point_source)

    # 3-4. Snap, terms
    phi_s, phi_ps, safe = snap(phi, phi_p, n)
    info.update(snapped=(phi_s != phi), safe=safe)
    beta_m = wrap_beta(phi - phi_p, n) if wrapped else phi - phi_p
    beta_p = phi + phi_p
    red = s_out * s_in / (s_out + s_in + 1e-10)
    if oblique:
        b = max(sin_b0, 1e-6)
        kl = k * b * red * b
        p0 = -np.exp(-1j * PI / 4) / (b * 2 * n * np.sqrt(2 * PI * k + 1e-10))
    else:
        kl = k * red
        p0 = -np.exp(-1j * PI / 4) / (2 * n * np.sqrt(2 * PI * k + 1e-10))
    T = terms(main_term, beta_m, beta_p, n, kl)
    info["blended"] = any(terms(blends, beta_m, beta_p, n, kl))

    # 6-7. Finite edge, spreading
    s_in_e = s_in + max(S[85] - norm(O - Sp), 0.0)
    fr = finite_edge_factor(np.dot(Sp - P, e_hat), np.dot(R - P, e_hat),
                            (s_in_e - s_in) + norm(perp(P - Sp, e_hat)) + 1e-10,
                            norm(perp(R - P, e_hat)) + 1e-10, tau0, tau1, k,
                            reanchored and interior, point_source)
    prop = np.sqrt(s_in_e / (s_out * (s_out + s_in_e) + 1e-10)) * np.exp(-1j * k * s_out)
    u_ps = np.exp(-1j * k * s_in) / (s_in * 2 * max(k, 1e-6))
    info["finite_edge"] = fr
    # the length whose phase every result carries
    info["phase_length"] = s_out + (s_in if point_source else (sq - sr if reanchored else 0.0))

    # 8. Scalar
    r0, rn = cplx(22), cplx(24)
    D = p0 * (T[0] + T[1] + rn * T[2] + r0 * T[3])
    Ds = 0j
    if abs(cplx(20)) ** 2 > 1e-24 and safe:
        Sl = terms(slope_term, phi_s - phi_ps, phi_s + phi_ps, n, kl)
        Ds = (-1j / k) * p0 * (rn * Sl[2] + r0 * Sl[3] - (Sl[0] + Sl[1]))
    u0, u1 = (u_ps, 0j) if point_source else (f * cplx(18), f * cplx(20))
    scalar = (D * prop * fr) * u0 + (Ds * prop * fr) * u1
    out[0], out[1] = scalar.real, scalar.imag
    info.update(D=D, Ds=Ds)

    # 9. Vector
    s_in_hat = (P - Sp) / s_in if norm(P - Sp) > 1e-6 else np.array([0.0, 0, 1])
    s_out_hat = (R - P) / s_out if norm(R - P) > 1e-6 else np.array([0.0, 0, 1])
    inc = edge_basis(s_in_hat, e_hat, np.cross(s_in_hat, e_hat))
    dif = edge_basis(s_out_hat, e_hat, np.cross(e_hat, s_out_hat))
    if point_source:
        p = perp(np.asarray(tx_pol, float), s_in_hat)
        if not norm(p) > 1e-6:
            p = b_perp(s_in_hat)
        E = p / (norm(p) + 1e-10) * u_ps
        Es = np.zeros(3, complex)
    else:
        u, v = vec(46), vec(49)
        E = f * (cplx(38) * u + cplx(40) * v)
        Es = f * (cplx(42) * u + cplx(44) * v)
    e_in = np.array([np.dot(E, inc[0]), np.dot(E, inc[1])])
    es_in = np.array([np.dot(Es, inc[0]), np.dot(Es, inc[1])])
    mat = lambda j: np.array([[cplx(j), cplx(j + 2)], [cplx(j + 4), cplx(j + 6)]])
    M0, Mn = mat(55), mat(63)
    if omega > 0 and flag(76):
        M0 = face_matrix(n0, S[71:76], np.clip(abs(np.sin(phi_p)), 1e-6, 1), omega,
                         s_in_hat, s_out_hat, inc, dif)
    if omega > 0 and flag(82):
        Mn = face_matrix(n1, S[77:82], np.clip(abs(np.sin(n * PI - phi)), 1e-6, 1), omega,
                         s_in_hat, s_out_hat, inc, dif)
    I2 = np.eye(2)
    J = p0 * (-(T[0] + T[1]) * I2 + M0 * T[3] + Mn * T[2])
    Js = np.zeros((2, 2), complex)
    if abs(es_in[0]) ** 2 + abs(es_in[1]) ** 2 > 1e-24 and safe:
        bm = wrap_beta(phi_s - phi_ps, n) if wrapped else phi_s - phi_ps
        Sl = terms(slope_term, bm, phi_s + phi_ps, n, kl)
        Js = (-1j / k) * p0 * ((Sl[0] + Sl[1]) * I2 + M0 * Sl[3] + Mn * Sl[2])
    c_out = (J @ e_in + Js @ es_in) * fr
    field = (dif[0] * c_out[0] + dif[1] * c_out[1]) * prop
    out[2::2], out[3::2] = field.real, field.imag
    info.update(M0=M0, Mn=Mn)
    return out, info


def pair_jvp(state, tangents, receiver, receiver_tangent, k, omega=0.0, tx_pol=(0.0, 0.0, 1.0),
             step=STEP, phase_split=False):
    """Central difference of pair_outputs along the 86 slot tangents (slots without a tangent
    position keep their values) and the receiver tangent, with `step`.

    phase_split: the difference as the tangent kernels take it. Each evaluation's results f+-
    carry the phase of their own length L+-; they are turned back to the mean length,
    g+- = f+- e^(+-j k (L+ - L-) / 2), and d = (g+ - g-) / (2 step) - j k (L+ - L-) / (2 step)
    (g+ + g-) / 2: the phase's own derivative exactly, the rest by the difference. Where either
    evaluation stops early, the plain difference."""
    state = np.asarray(state, float)
    dx = np.asarray(tangents, float).copy()
    dx[NO_TANGENT] = 0.0
    r, dr = np.asarray(receiver, float), np.asarray(receiver_tangent, float)
    f_plus, plus_info = pair_outputs(state + step * dx, r + step * dr, k, omega, tx_pol)
    f_minus, minus_info = pair_outputs(state - step * dx, r - step * dr, k, omega, tx_pol)
    if not phase_split or plus_info["stop"] or minus_info["stop"]:
        return (f_plus - f_minus) / (2 * step)
    dl = plus_info["phase_length"] - minus_info["phase_length"]
    g_plus = (f_plus[0::2] + 1j * f_plus[1::2]) * np.exp(0.5j * k * dl)
    g_minus = (f_minus[0::2] + 1j * f_minus[1::2]) * np.exp(-0.5j * k * dl)
    d = (g_plus - g_minus) / (2 * step) - 1j * k * dl / (2 * step) * (g_plus + g_minus) / 2
    out = np.empty(8)
    out[0::2], out[1::2] = d.real, d.imag
    return out


# ---------------------------------------------------------------------------------------------
# Consistent wedges


def edge_frame(edge):
    """An orthonormal (b0, n0) perpendicular to the unit edge with b0 = n0 x e."""
    e = np.asarray(edge, float) / np.linalg.norm(edge)
    helper = np.array([1.0, 0, 0]) if abs(e[0]) < 0.9 else np.array([0.0, 1, 0])
    b0 = perp(helper, e)
    b0 /= np.linalg.norm(b0)
    return e, b0, np.cross(e, b0)


def wedge_point(origin, frame, rho, angle, axial):
    """The point at distance rho from the edge, at `angle` from face 0 and `axial` along it."""
    e, b0, n0 = frame
    return (np.asarray(origin, float) + rho * (np.cos(angle) * b0 + np.sin(angle) * n0)
            + axial * e)


def wedge_state(n=1.5, origin=(0.0, 0.0, 0.0), edge=(0.0, 0.0, 1.0), source=(4.0, 1.0, 0.0),
                interval=(-5.0, 5.0), amplitude=1.0 + 0j, slope=0j, r0=-1.0 + 0j, rn=-1.0 + 0j,
                field=(1.0 + 0j, 0j), slope_field=(0j, 0j), m0=None, mn=None, face0=None,
                facen=None, reanchor=False, point_source=False, path_length=0.0):
    """A state of a wedge of exterior angle n pi on the unit edge through `origin`: outward
    unit face normals from the edge frame, the source given as (rho, angle from face 0,
    axial offset), incident weights on the basis u, v = phi', beta' of the ray from the
    source to the origin. m0, mn: 2 x 2 complex (default -I); face0, facen: (eps_r, mu_r,
    sigma, gain, fresnel flag, material flag)."""
    frame = edge_frame(edge)
    e, b0, n0 = frame
    n1 = np.cos(n * PI - PI / 2) * b0 + np.sin(n * PI - PI / 2) * n0
    sp = wedge_point(origin, frame, *source)
    S = np.zeros(N_SLOTS)
    S[0:3], S[3:6], S[6:9], S[9:12], S[12] = origin, e, n0, n1, n
    S[13], S[14] = interval
    S[15:18] = sp
    S[18:20] = amplitude.real, amplitude.imag
    S[20:22] = slope.real, slope.imag
    S[22:24] = r0.real, r0.imag
    S[24:26] = rn.real, rn.imag
    ray = np.asarray(origin, float) - sp
    ray /= np.linalg.norm(ray)
    u, v = edge_basis(ray, e, np.cross(ray, e))
    for j, w in zip((38, 40, 42, 44), (*field, *slope_field)):
        S[j:j + 2] = w.real, w.imag
    S[46:49], S[49:52] = u, v
    for j, m in ((55, m0), (63, mn)):
        m = -np.eye(2, dtype=complex) if m is None else np.asarray(m, complex)
        S[j:j + 8] = np.stack([m.real.ravel(), m.imag.ravel()], axis=1).ravel()
    for j, mat in ((71, face0), (77, facen)):
        if mat is not None:
            S[j:j + 6] = mat
    S[83], S[84], S[85] = float(reanchor), float(point_source), path_length
    return S


def receiver_at(state, rho, angle, axial):
    """A receiver given as (rho, angle from face 0, axial offset) of the state's wedge."""
    return wedge_point(state[0:3], edge_frame(state[3:6]), rho, angle, axial)
