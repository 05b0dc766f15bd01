"""Hostile and careless calls: bad constants, absurd requests and a few valid
calls that used to trip internal limits. Every row runs its call in a child
process with a time limit, so that a crash or a hang fails that row instead of
the run; inside the child the call itself must answer well within a bound."""

import json
import os
import pickle

import numpy as np
import pytest

from arms import Arm, pose_error, ur_like
from child import run_child

# Rows whose fix lands separately; the reason says which.
PENDING = {
}

CHILD_TIMEOUT = 10.0  # a hang fails the row
CALL_BOUND = 3.0  # the answer, measured around the call inside the child

NO_LIMITS6 = (np.zeros(6), np.zeros(6), np.zeros(6, np.int32))
NO_LIMITS7 = (np.zeros(7), np.zeros(7), np.zeros(7, np.int32))

# Inputs built once per run: the builders take seconds, the children only call.
_CACHE = {}


def cached(key, make):
    if key not in _CACHE:
        _CACHE[key] = make()
    return _CACHE[key]


def far(T, dx):
    T = np.array(T)
    T[0, 3] += dx
    return T


def call(fn, *args, **kw):
    return (fn, args, kw)


# --- the families' inputs ---------------------------------------------------

def rr_arm():
    def make():
        from builders.rr import random_arm
        arm = random_arm(2)
        a = arm.args()
        chain = [a[k] for k in ("axes", "t_left", "t_right", "types")]
        consts = [a[k] for k in ("alpha", "a", "d", "theta_offset", "t_pre_inv", "t_post_inv",
                                 "linearity_joint", "left_bilinear", "right_bilinear",
                                 "drop_joint")]
        tensor = [a[k] for k in ("p_sin", "p_cos", "mono_factors", "po_rc", "po_mono",
                                 "po_coeff", "q_rc", "q_mono", "q_coeff")]
        T = Arm(*arm.chain()).fk(np.array([0.3, -1.0, 2.0, 0.5, -0.7, 1.2]))
        return chain, consts, tensor, T
    return cached("rr", make)


def rr_nan_tensor(tensor):
    tensor = list(tensor)
    q = np.array(tensor[8], float)
    q[0] = np.nan
    tensor[8] = q
    return tensor


ARTIFACT_OPTIONS = (1, False, np.zeros(6), "wrap_linf", False, 0.0, -1, True, 15)


def row_general_6r_solve_nan():
    chain, consts, tensor, T = rr_arm()
    # The fault showed after one valid call in the same process.
    pre = [call("general_6r_tensor_solve", *chain, *consts, *tensor, T)]
    return pre, call("general_6r_tensor_solve", *chain, *consts, *rr_nan_tensor(tensor), T)


def row_general_6r_artifact_nan():
    chain, consts, tensor, T = rr_arm()
    pre = [call("general_6r_tensor_artifact_solve", *chain, *NO_LIMITS6, *consts, *tensor, T,
                *ARTIFACT_OPTIONS)]
    return pre, call("general_6r_tensor_artifact_solve", *chain, *NO_LIMITS6, *consts,
                     *rr_nan_tensor(tensor), T, *ARTIFACT_OPTIONS)


def hp_arm():
    def make():
        from builders.hp import random_arm, study
        arm = random_arm(np.random.default_rng(60))
        q = np.random.default_rng(61).uniform(-2.5, 2.5, 6) - arm.theta_offset
        T = arm.fk(q)
        return dict(chain=arm.arm.args(), hp=arm.hp_args(), T=T,
                    sigma_e=study(arm.solver_frame(T)), t_u=arm.t_u, t_w_pre=arm.t_w_pre,
                    dh=(arm.dh_a, arm.dh_l, arm.dh_d), rpv=arm.right_parametric_var)
    return cached("hp", make)


def row_hp_artifact_far(dx):
    def row():
        h = hp_arm()
        return [], call("hp_artifact_solve_test", *h["chain"], *h["hp"], far(h["T"], dx))
    return row


def row_hp_eliminate_nan_t_u():
    h = hp_arm()
    t_u = np.array(h["t_u"])
    t_u[1, 2, 0] = np.nan
    return [], call("hp_eliminate_uw_pairs_test", t_u, h["t_w_pre"], h["sigma_e"])


def row_hp_solve_ik_zero_t_u():
    h = hp_arm()
    return [], call("hp_solve_ik_test", np.zeros((4, 8, 2)), h["t_w_pre"], h["sigma_e"], *h["dh"],
                    h["rpv"])


def row_hp_artifact_huge_t_w_pre():
    h = hp_arm()
    hp = list(h["hp"])
    hp[1] = np.full((4, 8, 2), 1e300)
    return [], call("hp_artifact_solve_test", *h["chain"], *hp, h["T"])


def jointlock():
    def make():
        from builders.jointlock import hp_module_args, jointlock_case, random_dh_arm
        rng = np.random.default_rng(5)
        arm = random_dh_arm(rng)
        case = jointlock_case(arm, 6, rng, right_parametric_var=1, n_samples=4)
        return list(hp_module_args(case)), Arm(*arm.chain()).fk(case["qs"][0])
    return cached("jointlock", make)


T_U, T_W_PRE = 6, 7  # positions of the stacked matrices in the joint-lock arguments


def jointlock_call(args, T):
    return call("jointlock_hp_artifact_solve", *args, *NO_LIMITS7, T, q_seed=np.zeros(7))


def row_jointlock_far(dx):
    def row():
        args, T = jointlock()
        return [], jointlock_call(args, far(T, dx))
    return row


def row_jointlock_huge_slice():
    args, T = jointlock()
    args = list(args)
    t_u = np.array(args[T_U])
    t_u[5] = 1e300
    args[T_U] = t_u
    return [], jointlock_call(args, T)


def row_jointlock_constants(value):
    def row():
        args, T = jointlock()
        args = list(args)
        args[T_U] = np.full_like(args[T_U], value)
        args[T_W_PRE] = np.full_like(args[T_W_PRE], value)
        return [], jointlock_call(args, T)
    return row


SIN = np.array([[0.0, 0, 1, 0, 0]])
PARAM_GRID = (np.arange(180) * 2 * np.pi) / 180 - np.pi


def row_feasible_arcs_huge_amplitudes():
    return [], call("feasible_arcs_test", SIN * 1e300, [0], [-0.6], [0.6], PARAM_GRID)


def row_feasible_arcs_huge_grid():
    return [], call("feasible_arcs_test", SIN, [0], [-0.6], [0.6],
                    np.linspace(-np.pi, np.pi, 10_000_000))


FOLDED_POSES = 3


def folded_elbow():
    """The equal-link spherical-wrist arm with the elbow folded back (joint 4
    at +-pi) at a few poses, limits of +-2.9 rad on every joint."""
    def make():
        from builders.spherical_shoulder import coef_of, spherical_wrist_arm
        arm = spherical_wrist_arm()
        rng = np.random.default_rng(11)
        poses = []
        for k in range(FOLDED_POSES):
            q = rng.uniform(-2.9, 2.9, 7)
            q[3] = np.pi if k % 2 == 0 else -np.pi
            poses.append(arm.fk(q))
        lim = (np.full(7, -2.9), np.full(7, 2.9), np.ones(7, np.int32))
        return arm, coef_of(arm), lim, poses
    return cached("folded", make)


def row_folded_elbow(k, respect_limits):
    def row():
        arm, coef, lim, poses = folded_elbow()
        return [], call("spherical_shoulder_artifact_solve", *arm.chain(), coef, *lim, poses[k],
                        respect_limits=respect_limits, q_seed=np.zeros(7))
    return row


Q_UR = np.array([0.4, -1.1, 1.3, -0.7, 0.9, 0.5])
WIDE = (np.full(6, -1e6), np.full(6, 1e6), np.ones(6, np.int32))


def row_windings(**kw):
    def row():
        arm = ur_like()
        return [], call("native_artifact_solve", "vemo.three_parallel", *arm.args(), *WIDE,
                        arm.fk(Q_UR), **kw)
    return row


SEEDED = dict(has_seed=True, q_seed=Q_UR + 0.01, has_seed_tolerance=True, max_solutions=5)


# --- what each row must give ------------------------------------------------

def value_error(*parts):
    """A ValueError whose message holds every one of `parts`."""
    def expect(out):
        assert out["kind"] == "ValueError", out
        for p in parts:
            assert p in out["message"], out
    return expect


def value_error_exactly(message):
    def expect(out):
        assert out["kind"] == "ValueError", out
        assert out["message"] == message, out
    return expect


def empty_result(out):
    assert out["kind"] == "result", out
    qs = out["value"][0]
    assert len(qs) == 0, out


def reaching(arm_of, tol, at_least=1, within=None):
    """Solutions, each reaching the target by an independent forward
    kinematics, and (with `within`) each within (seed, tol) per joint."""
    def expect(out, row_call):
        assert out["kind"] == "result", out
        qs = out["value"][0]
        arm, T = arm_of(row_call)
        assert len(qs) >= at_least
        for q in qs:
            assert pose_error(arm.fk(q), T) <= tol, q
            if within is not None:
                seed, width = within
                assert np.all(np.abs(q - seed) <= width), q
    expect.needs_call = True
    return expect


def folded_arm(row_call):
    _, args, _ = row_call
    return folded_elbow()[0], args[-1]


def ur_arm(_):
    return ur_like(), ur_like().fk(Q_UR)


OLD_WINDINGS = ("winding enumeration would exceed 4194304 solutions; cap the solution count or "
                "narrow the joint limits")

ROWS = [
    ("general_6r_solve_nan_q_coeff", row_general_6r_solve_nan, value_error("q_coeff")),
    ("general_6r_artifact_nan_q_coeff", row_general_6r_artifact_nan, value_error("q_coeff")),
    ("hp_artifact_far_1e3", row_hp_artifact_far(1e3), empty_result),
    ("hp_artifact_far_1e70", row_hp_artifact_far(1e70), empty_result),
    ("hp_artifact_far_1e100", row_hp_artifact_far(1e100), empty_result),
    ("jointlock_hp_far_1e3", row_jointlock_far(1e3), empty_result),
    ("jointlock_hp_far_1e70", row_jointlock_far(1e70), empty_result),
    ("jointlock_hp_far_1e100", row_jointlock_far(1e100), empty_result),
    # A valid call: the elbow joint of every solution lies at +-pi, outside its
    # limit, so with limits respected nothing may come back; wrapped, the
    # solutions do. Never an internal limit's error.
    *[(f"spherical_shoulder_folded_elbow_{k}", row_folded_elbow(k, True),
       reaching(folded_arm, 1e-7, at_least=0)) for k in range(FOLDED_POSES)],
    *[(f"spherical_shoulder_folded_elbow_wrapped_{k}", row_folded_elbow(k, 2),
       reaching(folded_arm, 1e-7)) for k in range(FOLDED_POSES)],
    ("hp_eliminate_nan_t_u", row_hp_eliminate_nan_t_u, value_error("t_u")),
    ("hp_solve_ik_zero_t_u", row_hp_solve_ik_zero_t_u, value_error("t_u")),
    ("hp_artifact_huge_t_w_pre", row_hp_artifact_huge_t_w_pre, value_error("t_w_pre")),
    ("jointlock_hp_huge_t_u_slice", row_jointlock_huge_slice, value_error("t_u")),
    ("jointlock_hp_zero_constants", row_jointlock_constants(0.0), value_error("t_u")),
    ("jointlock_hp_nan_constants", row_jointlock_constants(np.nan), value_error("t_u")),
    ("feasible_arcs_huge_amplitudes", row_feasible_arcs_huge_amplitudes, value_error()),
    ("feasible_arcs_huge_grid", row_feasible_arcs_huge_grid, value_error()),
    # A seed tolerance on limits spanning a million radians, with a cap: only
    # the windings within the tolerance are built, and they come back.
    ("windings_seed_tolerance_capped", row_windings(**SEEDED, seed_tolerance=0.5),
     reaching(ur_arm, 1e-7, within=(Q_UR + 0.01, 0.5))),
    # A tolerance that keeps more windings than can be built: the error names
    # the tolerance, since capping the count would not help.
    ("windings_seed_tolerance_too_wide", row_windings(**SEEDED, seed_tolerance=1e300),
     value_error_exactly("winding enumeration would exceed 4194304 solutions within the seed "
                         "tolerance; narrow the seed tolerance or the joint limits")),
    # No seed and no cap: the count is what to change.
    ("windings_uncapped", row_windings(q_seed=np.zeros(6)), value_error_exactly(OLD_WINDINGS)),
]

CHILD = """
import json, pickle, sys, time
import numpy as np
import _vemo_native as native
with open({path!r}, "rb") as f:
    pre, (name, args, kw) = pickle.load(f)
for fn, a, k in pre:
    getattr(native, fn)(*a, **k)
start = time.perf_counter()
try:
    value = getattr(native, name)(*args, **kw)
    out = dict(kind="result")
except Exception as e:
    value = None
    out = dict(kind=type(e).__name__, message=str(e))
out["seconds"] = time.perf_counter() - start
with open({path!r} + ".out", "wb") as f:
    pickle.dump(value, f)
print(json.dumps(out))
"""


def params(rows):
    for name, build, expect in rows:
        marks = [pytest.mark.xfail(reason=PENDING[name], strict=False)] if name in PENDING else []
        yield pytest.param(build, expect, id=name, marks=marks)


@pytest.mark.parametrize("build,expect", params(ROWS))
def test_hostile_input(build, expect, tmp_path):
    pre, row_call = build()
    path = os.path.join(tmp_path, "call.pkl")
    with open(path, "wb") as f:
        pickle.dump((pre, row_call), f)
    r = run_child(CHILD.format(path=path), timeout=CHILD_TIMEOUT)
    assert r.returncode == 0, f"child ended with {r.returncode}:\n{r.stderr[-2000:]}"
    out = json.loads(r.stdout.strip().splitlines()[-1])
    with open(path + ".out", "rb") as f:
        out["value"] = pickle.load(f)
    assert out["seconds"] < CALL_BOUND, out
    if getattr(expect, "needs_call", False):
        expect(out, row_call)
    else:
        expect(out)


def test_every_pending_row_is_a_row():
    names = {name for name, _, _ in ROWS}
    assert set(PENDING) <= names
