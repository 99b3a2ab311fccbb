"""The figures that the README's commentary on examples/radio_map.py gives: what makes up its
derivative check, what its central difference is worth, and how its arc across the shadow
boundary compares with the knife-edge factor; measured with the example's own functions."""

import math

import numpy as np

import drjit as dr
import radio_map as example

from accuracy.table import Table

TITLE = "The radio-map example"
ABOUT = ("examples/radio_map.py checks four results against closed forms; these are the "
         "figures behind the README's commentary on checks 3 and 4, from the example's own "
         "scene and functions.")


def derivative_shares():
    """Each path's share of d(path gain)/d(transmitter height) at check 3's receiver, from
    forward mode, the line of sight and the diffracted field apart with their cross term."""
    height = example.ad.Float(example.TX[2])
    dr.enable_grad(height)
    los, ground, wall, diffracted = example.all_paths(example.transmitter(height),
                                                      example.points([example.DERIVATIVE_CHECK_RX]))
    powers = {"line of sight": example.power_in_drjit([los]),
              "its cross term with the diffracted field":
                  2 * sum(a * b for a, b in zip(los.field, diffracted.field)),
              "ground reflection": example.power_in_drjit([ground]),
              "wall reflection": example.power_in_drjit([wall]),
              "diffracted field": example.power_in_drjit([diffracted])}
    dr.set_grad(height, 1.0)
    dr.forward_to(*powers.values())
    derivatives = {name: dr.grad(p)[0] for name, p in powers.items()}
    total = sum(derivatives.values())
    return {name: d / total for name, d in derivatives.items()}


def phase_rate():
    """d/dh of the phase difference k (L_diffracted - L_direct) at check 3's receiver, in
    float64: over the vertical edge the diffracted length is the unfolded plan distance and
    the height difference."""
    tx, rx = np.array(example.TX), np.array(example.DERIVATIVE_CHECK_RX)
    edge = np.array(example.EDGE_TOP[:2])
    unfolded = np.linalg.norm(tx[:2] - edge) + np.linalg.norm(rx[:2] - edge)
    rise = tx[2] - rx[2]
    return example.K * (rise / math.hypot(unfolded, rise) - rise / np.linalg.norm(rx - tx))


def tables(smallest=False):
    shares = Table(
        "Check 3: the paths' shares of d(path gain)/d(transmitter height)",
        "Forward mode at check 3's receiver, each path's power (and the direct and diffracted "
        "fields' cross term) differentiated apart, over the whole derivative.",
        ["path"], [("share", ".3f")])
    for name, share in derivative_shares().items():
        if name != "diffracted field":  # its power hardly moves with the height
            shares.add([name], [share])
    forward, one_cm, _ = example.check_height_derivative(0.01)
    _, two_cm, _ = example.check_height_derivative(0.02)
    truncation = (one_cm - two_cm) / 3  # h² term, from the steps 1 cm and 2 cm
    difference = Table(
        "Check 3: its central difference",
        "The direct and the diffracted field interfere in the path gain, their phase "
        "difference turning with the transmitter height, so the central difference over ±1 cm "
        "is off by its h² term on their cross term, estimated from the differences over ±1 cm "
        "and ±2 cm; forward mode against the difference so extrapolated.",
        ["quantity"], [("value", ".2e")])
    difference.add(["phase rate of the direct against the diffracted path (rad/m)"], [phase_rate()])
    difference.add(["the ±1 cm difference's h² term, relative"], [abs(truncation / one_cm)])
    difference.add(["forward mode against the extrapolated difference, relative"],
                   [abs(forward - (one_cm + truncation)) / abs(one_cm + truncation)])
    steps, allowed, at_boundary = example.check_shadow_boundary()
    offsets = np.array([-example.BOUNDARY_OFFSET, example.BOUNDARY_OFFSET])
    factor = example.db(np.abs(example.knife_edge_factor(
        [example.fresnel_parameter(p, o) for p, o in zip(example.arc_points(offsets),
                                                          offsets)])) ** 2)
    lit = np.linspace(-5.0, 0.0, 5001)
    arc = Table(
        "Check 4: the arc across the shadow boundary",
        "The line of sight plus the diffracted field along check 4's arc, 30 m behind the edge, "
        "in dB against the direct path alone, and the knife-edge factor of the uniform theory "
        "there: the diffraction coefficient's other terms make the difference. The factor's "
        "Fresnel ripple on the lit side is what the map's contours there follow.",
        ["quantity"], [("dB", ".3f")])
    arc.add(["largest step between neighbours"], [steps])
    arc.add(["the knife-edge factor's largest step between the same points"], [allowed])
    for offset, got, want in zip(offsets, at_boundary, factor):
        arc.add([f"{offset:+.0e} rad from the boundary, against the factor"], [got - want])
    arc.add(["the factor's largest ripple on the lit side"],
            [np.max(example.db(np.abs(example.knife_edge_factor(lit)) ** 2))])
    return [shares, difference, arc]
