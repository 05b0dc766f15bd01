"""A six-joint arm without a closed form (no two axes parallel or meeting,
offsets at the elbow and the wrist) solved by both general methods:
Raghavan-Roth elimination over a coefficient tensor, and the Husty-Pfurner
method.

Both methods take arm constants that the library never derives. This example
builds them with the test-side builders in tests/builders/ (not part of the
installed package), so it puts tests/ on the import path first.
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from builders.hp import HpArm  # noqa: E402
from builders.rr import RrArm  # noqa: E402

import vemo  # noqa: E402


def report(title, fk, qs, target):
    worst = max((np.linalg.norm(fk(q) - target) for q in qs), default=np.inf)
    print(f"{title}: {len(qs)} solution{'' if len(qs) == 1 else 's'}, worst pose error {worst:.1e}")


# Standard DH rows: joint i moves as Rz(q_i + theta_offset_i) Tz(d_i) Tx(a_i)
# Rx(alpha_i). The builder fits the coefficient tensor of the arm's fourteen
# loop equations (a few seconds).
pi = np.pi
rr_arm = RrArm(alpha=[pi / 2, 0.3, -pi / 2, pi / 2, -pi / 2, 0.4],
               a=[0.1, 0.4, 0.05, 0.0, 0.03, 0.0],
               d=[0.3, 0.05, 0.0, 0.35, 0.02, 0.1])
args = rr_arm.args()  # chain, RR constants and roles, tensor: a dict in argument order
q_true = np.array([0.3, -0.4, 1.2, 0.7, -0.9, 0.5])
target = rr_arm.fk(q_true)

no_limits = (np.zeros(6), np.zeros(6), np.zeros(6, np.int32))
qs, resids, refined = vemo.general_6r_tensor_artifact_solve(
    args["axes"], args["t_left"], args["t_right"], args["types"], *no_limits,
    args["alpha"], args["a"], args["d"], args["theta_offset"], args["t_pre_inv"],
    args["t_post_inv"], args["linearity_joint"], args["left_bilinear"],
    args["right_bilinear"], args["drop_joint"], args["p_sin"], args["p_cos"],
    args["mono_factors"], args["po_rc"], args["po_mono"], args["po_coeff"], args["q_rc"],
    args["q_mono"], args["q_coeff"], target,
    # This entry point takes every option explicitly.
    respect_limits=0, has_seed=False, q_seed=np.zeros(6), seed_metric="wrap_linf",
    has_seed_tolerance=False, seed_tolerance=0.0, max_solutions=-1, allow_rescue=True,
    refinement_max_iters=15)
report("Raghavan-Roth", rr_arm.fk, qs, target)

# The same arm for the Husty-Pfurner method: its constraint matrices and the
# DH data in the solver's layout, with w the half-angle tangent of joint 4.
hp_arm = HpArm(rr_arm.alpha, rr_arm.a, rr_arm.d, rr_arm.theta_offset, right_parametric_var=1)
chain = hp_arm.arm.args()
(t_u, t_w_pre, dh_a, dh_l, dh_d, theta_offset, t_pre_inv, t_post_inv, t_z_neg_d1,
 t_joint6_offset_inv, right_parametric_var, drop_idx) = hp_arm.hp_args()
qs, resids = vemo.hp_artifact_solve_test(
    *chain, t_u, t_w_pre, dh_a, dh_l, dh_d, theta_offset, t_pre_inv, t_post_inv,
    t_z_neg_d1, t_joint6_offset_inv, right_parametric_var, drop_idx, target)
report("Husty-Pfurner", hp_arm.fk, qs, target)
