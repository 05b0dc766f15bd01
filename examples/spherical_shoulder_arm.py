"""A seven-joint arm with a spherical shoulder, an elbow with offsets and an
offset last joint: its solutions, and the charts of its self-motion
parameterised by the seventh joint's angle.

The solver takes a (3, 48) coefficient matrix that the library never
derives; this example builds it with the test-side builder
tests/builders/spherical_shoulder.py (not part of the installed package), so
tests/ goes on the import path.
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from builders.spherical_shoulder import coef_of, offset_wrist_arm  # noqa: E402

import vemo  # noqa: E402


def report(title, fk, qs, target):
    worst = max((np.linalg.norm(fk(q) - target) for q in qs), default=np.inf)
    print(f"{title}: {len(qs)} solution{'' if len(qs) == 1 else 's'}, worst pose error {worst:.1e}")


arm = offset_wrist_arm()
chain = arm.chain()  # axes (7, 3), t_left (7, 4, 4), t_right (7, 4, 4), types (7,)
coef = coef_of(arm)  # (3, 48): the reversed geometry as a sinusoid of joint 7
q_true = np.array([0.3, -0.5, 0.8, 1.1, -0.4, 0.6, 0.9])
target = arm.fk(q_true)

no_limits = (np.zeros(7), np.zeros(7), np.zeros(7, np.int32))
qs, resids, refined = vemo.spherical_shoulder_artifact_solve(
    *chain, coef, *no_limits, target, respect_limits=0, q_seed=np.zeros(7))
report("Spherical-shoulder arm, no limits", arm.fk, qs, target)

# One solution near a seed, within limits of +-2.9 rad on every joint.
lo, hi, has_limits = np.full(7, -2.9), np.full(7, 2.9), np.ones(7, np.int32)
qs, resids, refined = vemo.spherical_shoulder_artifact_solve(
    *chain, coef, lo, hi, has_limits, target, has_seed=True, q_seed=q_true + 0.02,
    max_solutions=1)
report("Spherical-shoulder arm, nearest the seed", arm.fk, qs, target)

# The self-motion: eight charts (elbow, shoulder and wrist choice) per arc of
# joint-7 angles on which the elbow closes.
charts = vemo.SphericalShoulderCharts(*chain, coef, target)
print(f"{len(charts)} charts over the joint-7 arcs", np.array2string(charts.arcs, precision=3))
k, t, dist = charts.locate(q_true, 1e-6)
print(f"the configuration behind the target lies on chart {k} (label "
      f"{charts.labels[k].tolist()}) at t = {t:.4f}")
dom = charts.domain(k)
ts = np.linspace(dom[0, 0], dom[0, 1], 7)[1:-1]
report("Spherical-shoulder chart samples", arm.fk, charts.q(k, ts), target)
