"""A seven-joint shoulder-elbow-wrist (SRS) arm with 0.36 / 0.42 / 0.40 /
0.126 links: every solution at the sixteen swivel samples, the solutions
within joint limits nearest a seed, and the swivel charts of the self-motion.

The SRS constants are built by the test-side builder tests/builders/srs.py
(not part of the installed package), so tests/ goes on the import path.
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from builders import srs as srs_builder  # noqa: E402

import vemo  # noqa: E402


def report(title, fk, qs, target):
    worst = max((np.linalg.norm(fk(q) - target) for q in qs), default=np.inf)
    print(f"{title}: {len(qs)} solution{'' if len(qs) == 1 else 's'}, worst pose error {worst:.1e}")


# Shoulder pivot 0.36 above the base, upper arm 0.42, forearm 0.40, flange
# 0.126 past the wrist centre; Z-Y-Z shoulder, elbow about y, Z-Y-Z wrist.
arm = srs_builder.canonical(shoulder=0.36, l_se=0.42, l_ew=0.40, flange=(0.0, 0.0, 0.126))
chain = arm.arm.args()   # axes (7, 3), t_left (7, 4, 4), t_right (7, 4, 4), types (7,)
consts = arm.srs_args()  # l_se, l_ew, ee_offset, shoulder_pivot, r_post_wrist,
#                          elbow_index, upper_home, forearm_home
q_true = np.array([0.4, 0.6, -0.3, 1.2, 0.5, -0.7, 0.2])
target = arm.fk(q_true)

no_limits = (np.zeros(7), np.zeros(7), np.zeros(7, np.int32))
qs, resids, refined = vemo.srs_artifact_solve(*chain, *consts, *no_limits, target,
                                              respect_limits=0, q_seed=np.zeros(7))
report("SRS arm, no limits", arm.fk, qs, target)

# Joint limits of a typical arm of this size, the three solutions nearest a
# seed; `polished` refines every solution to 1e-12.
lo = np.radians([-170, -120, -170, -120, -170, -120, -175])
hi = -lo
has_limits = np.ones(7, np.int32)
seed = q_true + 0.05
qs, resids, refined = vemo.srs_artifact_solve(*chain, *consts, lo, hi, has_limits, target,
                                              has_seed=True, q_seed=seed, max_solutions=3,
                                              polished=True)
report("SRS arm, limits, three nearest the seed", arm.fk, qs, target)

# The self-motion: one chart per swivel branch, parameterised by the swivel
# angle psi; in_limits gives the psi arcs on which the branch keeps every
# joint inside its limits.
charts = vemo.SrsCharts(*chain, *consts, False, target)
k, psi, dist = charts.locate(q_true, 1e-6)
print(f"{len(charts)} charts; the configuration behind the target lies on chart {k} "
      f"(label {charts.labels[k].tolist()}) at psi = {psi:.4f}")
arcs = charts.in_limits(k, lo, hi)
print("in-limit swivel arcs of that chart:", np.array2string(arcs, precision=3))
lo_psi, hi_psi = next(a for a in arcs if a[0] <= psi <= a[1])  # the arc through q_true
psis = np.linspace(lo_psi, hi_psi, 5)
report("SRS chart samples", arm.fk, charts.q(k, psis), target)
