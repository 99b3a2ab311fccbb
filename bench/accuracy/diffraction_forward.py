"""The diffracted field over long paths: the radio-map example's wall edge at 3.5 GHz,
receivers 10 m to 3 km behind it in its shadow and on its lit side, through both diffraction
functions (the tests' scene of long paths)."""

import test_utd_long_paths as scene

from accuracy.table import Table

TITLE = "Diffracted field over long paths"
ABOUT = ("The evaluation is single precision except for the lengths of its phase (s', s and the "
         "re-anchoring's extra path), formed in double precision from the single-precision "
         "points, so that k·s, up to 2·10^5 rad here, keeps its phase.")
SMALLEST = (3000.0,)


def tables(smallest=False):
    table = Table(
        "Forward against float64",
        "The field vector of both functions (the larger deviation of the two) and the pair "
        "form's complex scalar, against the float64 reference at the same single-precision "
        "inputs, relative.",
        ["configuration", "receiver distance"],
        [(f"{side}, {part}", ".1e") for side in scene.SIDES for part in ("field", "scalar")])
    for configuration in scene.CONFIGURATIONS:
        per_side = {side: {function: scene.deviations(configuration, function, side)
                           for function in scene.FUNCTIONS} for side in scene.SIDES}
        for i, distance in enumerate(scene.DISTANCES):
            if smallest and distance not in SMALLEST:
                continue
            values = []
            for side, by_function in per_side.items():
                values.append(max(rows[i]["field"] for rows in by_function.values()))
                values.append(by_function["utd_pair_vectors"][i]["scalar"])
            label = f"{distance / 1000:g} km" if distance >= 1000 else f"{distance:g} m"
            table.add([configuration, label], values)
    return [table]
