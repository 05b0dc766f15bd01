"""Seven-joint arms in Denavit-Hartenberg form and their locked six-joint
sub-chains, for the joint-lock solver tests.

An arm is given by seven DH rows (alpha, a, d, theta_offset), a base and a
tool transform; joint j moves as Rz(q_j + theta_offset_j) Tz(d_j) Tx(a_j)
Rx(alpha_j). Holding joint `lock` at a value v leaves a six-joint chain that
`locked_dh` describes again in DH form (the held joint is folded into its
neighbours' DH rows, or into the base or tool at either end), such that

    fk7(q) = pre @ dh_fk(sub, q6 + sub_theta_offset) @ post

for q6 the six unlocked values of q and q[lock] = v. `locked_chain` gives the
same sub-chain in the product-of-exponentials form of the module."""

import numpy as np


def rz(t):
    c, s = np.cos(t), np.sin(t)
    return np.array([[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]])


def rx(t):
    c, s = np.cos(t), np.sin(t)
    return np.array([[1.0, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1]])


def tz(d):
    T = np.eye(4)
    T[2, 3] = d
    return T


def tx(a):
    T = np.eye(4)
    T[0, 3] = a
    return T


def dh(theta, alpha, a, d):
    return rz(theta) @ tz(d) @ tx(a) @ rx(alpha)


class DhArm:
    """A revolute arm of DH rows with a base and a tool transform."""

    def __init__(self, alpha, a, d, theta_offset, base=None, tool=None):
        self.alpha = np.asarray(alpha, float)
        self.a = np.asarray(a, float)
        self.d = np.asarray(d, float)
        self.theta_offset = np.asarray(theta_offset, float)
        self.base = np.eye(4) if base is None else np.asarray(base, float)
        self.tool = np.eye(4) if tool is None else np.asarray(tool, float)

    @property
    def n(self):
        return len(self.alpha)

    def joint(self, j, q):
        return dh(q + self.theta_offset[j], self.alpha[j], self.a[j], self.d[j])

    def fk(self, q):
        T = self.base.copy()
        for j in range(self.n):
            T = T @ self.joint(j, q[j])
        return T @ self.tool

    def chain(self):
        """(axes, t_left, t_right, types) of the module's chain model: every
        axis z, t_left identity (the base in front of joint 0), t_right the
        rest of the DH row (the tool after the last joint)."""
        n = self.n
        axes = np.tile([0.0, 0.0, 1.0], (n, 1))
        t_left = np.repeat(np.eye(4)[None], n, axis=0)
        t_right = np.stack([self.joint(j, 0.0) for j in range(n)])
        t_left[0] = self.base
        t_right[-1] = t_right[-1] @ self.tool
        return axes, t_left, t_right, np.zeros(n, np.int32)


def random_dh_arm(rng, n=7):
    """A general arm: random twists away from 0 and pi, random lengths and
    offsets, random base and tool."""

    def pose():
        w = rng.normal(size=3)
        ang = np.linalg.norm(w)
        k = np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]]) / ang
        T = np.eye(4)
        T[:3, :3] = np.eye(3) + np.sin(ang) * k + (1 - np.cos(ang)) * k @ k
        T[:3, 3] = rng.uniform(-0.1, 0.1, 3)
        return T

    alpha = rng.choice([-1, 1], n) * rng.uniform(0.3, 2.8, n)
    return DhArm(alpha, rng.uniform(0.05, 0.4, n), rng.uniform(-0.3, 0.3, n),
                 rng.uniform(-np.pi, np.pi, n), pose(), pose())


def panda_like():
    """The seven-joint research arm with elbow and wrist offsets (joint 1 at
    height 0.333, upper arm 0.316, elbow offsets 0.0825 and -0.0825, forearm
    0.384, wrist offset 0.088, flange 0.107), its modified DH table
    regrouped into the rows Rz Tz Tx Rx used here."""
    h = np.pi / 2
    return DhArm(alpha=[-h, h, h, -h, h, h, 0.0], a=[0, 0, 0.0825, -0.0825, 0, 0.088, 0],
                 d=[0.333, 0, 0.316, 0, 0.384, 0, 0], theta_offset=np.zeros(7), tool=tz(0.107))


def dh_of_transform(F):
    """(gamma, d, a, alpha, delta, e) with
    F = Rz(gamma) Tz(d) Tx(a) Rx(alpha) Rz(delta) Tz(e): the common normal
    from the z axis of the frame to the z axis of F."""
    z = np.array([0.0, 0.0, 1.0])
    u, p, fx = F[:3, 2], F[:3, 3], F[:3, 0]
    n = np.cross(z, u)
    if np.linalg.norm(n) < 1e-6:
        raise ValueError("parallel axes: no unique common normal")
    # Feet of the common normal: t1 z on the first axis, p + t2 u on the second.
    t1, t2 = np.linalg.lstsq(np.stack([z, -u], axis=1), p, rcond=None)[0]
    diff = p + t2 * u - t1 * z
    dist = np.linalg.norm(diff)
    x = diff / dist if dist > 1e-9 else n / np.linalg.norm(n)
    gamma = np.arctan2(x[1], x[0])
    alpha = np.arctan2(np.dot(np.cross(z, u), x), np.dot(z, u))
    delta = np.arctan2(np.dot(np.cross(x, fx), u), np.dot(x, fx))
    out = (gamma, t1, dist, alpha, delta, -t2)
    G = rz(gamma) @ tz(t1) @ tx(dist) @ rx(alpha) @ rz(delta) @ tz(-t2)
    assert np.allclose(G, F, atol=1e-12), "common-normal decomposition failed"
    return out


def locked_dh(arm, lock, v):
    """The sub-chain of `arm` with joint `lock` held at v, in DH form:
    a dict of alpha, a, d, theta_offset (6 each) and the fixed transforms
    pre and post around the six DH joints."""
    keep = [j for j in range(7) if j != lock]
    alpha, a, d, off = (arm.alpha[keep].copy(), arm.a[keep].copy(), arm.d[keep].copy(),
                        arm.theta_offset[keep].copy())
    pre, post = arm.base.copy(), arm.tool.copy()
    if lock == 0:
        pre = pre @ arm.joint(0, v)
    elif lock == 6:
        post = arm.joint(6, v) @ post
    else:
        # Rz(q_{L-1} + off) [Tz Tx Rx]_{L-1} A_L(v) Rz(q_{L+1} + off) ...:
        # the fixed part between the two rotations becomes one DH row plus
        # a turn and a shift along the next axis.
        k = lock - 1
        F = (tz(arm.d[lock - 1]) @ tx(arm.a[lock - 1]) @ rx(arm.alpha[lock - 1])
             @ arm.joint(lock, v))
        gamma, dd, aa, al, delta, e = dh_of_transform(F)
        off[k] += gamma
        d[k], a[k], alpha[k] = dd, aa, al
        off[k + 1] += delta
        d[k + 1] += e
    return {"alpha": alpha, "a": a, "d": d, "theta_offset": off, "pre": pre, "post": post}


def dh_fk(sub, theta):
    T = np.eye(4)
    for j in range(6):
        T = T @ dh(theta[j], sub["alpha"][j], sub["a"][j], sub["d"][j])
    return T


def locked_chain(axes, t_left, t_right, types, lock, v):
    """The six-joint chain (axes, t_left, t_right, types) of a seven-joint
    chain with joint `lock` held at v, the held motion folded into the
    neighbouring joint's fixed transforms."""
    axes, t_left, t_right, types = (np.asarray(axes, float), np.asarray(t_left, float),
                                    np.asarray(t_right, float), np.asarray(types, np.int32))
    u = axes[lock] / np.linalg.norm(axes[lock])
    M = np.eye(4)
    if types[lock] == 0:
        k = np.array([[0, -u[2], u[1]], [u[2], 0, -u[0]], [-u[1], u[0], 0]])
        M[:3, :3] = np.eye(3) + np.sin(v) * k + (1 - np.cos(v)) * k @ k
    else:
        M[:3, 3] = v * u
    held = t_left[lock] @ M @ t_right[lock]
    keep = [j for j in range(7) if j != lock]
    s_axes, s_left, s_right, s_types = (axes[keep].copy(), t_left[keep].copy(),
                                        t_right[keep].copy(), types[keep].copy())
    if lock == 0:
        s_left[0] = held @ s_left[0]
    else:
        s_right[lock - 1] = s_right[lock - 1] @ held
    return s_axes, s_left, s_right, s_types


def drop(q, lock):
    return np.delete(np.asarray(q, float), lock)


def jointlock_case(arm, lock, rng, right_parametric_var=0, distinct=None, n_samples=6,
                   with_rr=True, rr_roles=None):
    """Everything the joint-lock solves take for `arm` locked at joint
    `lock`, built with the Raghavan-Roth and Husty-Pfurner builders: a dict of
    `q_lock` (16,), `locks` (per lock a dict of the sub-chain `sub` (axes,
    t_left, t_right), the `rr` and `hp` builder arms), `tensors` (the distinct
    RR tensors) with `tensor_of` (16,), and `qs`, sample configurations whose
    locked joint takes one of the locked values. With `distinct`, the 16
    locks cycle through that many values. Without `with_rr` only the
    Husty-Pfurner constants are built (`rr` None, no tensors). `rr_roles`
    are the Raghavan-Roth joint roles of every sub-chain (the builder's
    default roles when None)."""
    from builders.hp import HpArm, constraint_residual
    from builders.rr import RrArm

    if distinct is None:
        q_lock = np.sort(rng.uniform(-np.pi, np.pi, 16))
        tensor_of = np.zeros(16, int) if lock in (0, 6) else np.arange(16)
    else:
        vals = rng.uniform(-np.pi, np.pi, distinct)
        q_lock = vals[np.arange(16) % distinct]
        tensor_of = np.arange(16) % distinct if lock not in (0, 6) else np.zeros(16, int)
    chain = arm.chain()
    qs = rng.uniform(-np.pi, np.pi, (n_samples, 7))
    qs[:, lock] = q_lock[rng.integers(0, 16, n_samples)]
    locks, tensors = [], {}
    for i in range(16):
        s = locked_dh(arm, lock, q_lock[i])
        rr = RrArm(s["alpha"], s["a"], s["d"], s["theta_offset"], s["pre"],
                   s["post"], rr_roles) if with_rr else None
        hp = HpArm(s["alpha"], s["a"], s["d"], s["theta_offset"], s["pre"], s["post"],
                   right_parametric_var)
        sub = locked_chain(*chain, lock, q_lock[i])
        t = int(tensor_of[i])
        if with_rr:
            if t not in tensors:
                tensors[t] = rr.tensor()
            rr._tensor = tensors[t]
        # Independent checks at the samples of this locked value: the three
        # descriptions reproduce the arm, the equations hold.
        for q in qs[qs[:, lock] == q_lock[i]]:
            q6 = drop(q, lock)
            T = arm.fk(q)
            assert np.allclose(hp.fk(q6), T, atol=1e-12)
            if with_rr:
                assert np.allclose(rr.fk(q6), T, atol=1e-12)
                assert np.max(np.abs(rr.residuals(q6))) < 1e-8
            assert constraint_residual(hp, q6) < 1e-9
        locks.append(dict(sub=sub[:3], rr=rr, hp=hp))
    return dict(lock_idx=lock, q_lock=q_lock, locks=locks,
                tensors=[tensors[t] for t in sorted(tensors)], tensor_of=tensor_of, qs=qs,
                chain=chain)


TENSOR_KEYS = ("p_sin", "p_cos", "mono_factors", "po_rc", "po_mono", "po_coeff", "q_rc",
               "q_mono", "q_coeff")


def rr_module_args(case):
    """Positional arguments of jointlock_rr_artifact_solve up to (not
    including) the limits: chain, lock, stacked RR constants, tensor lists."""
    cs = [x["rr"].consts() for x in case["locks"]]
    stack = lambda k, dt=float: np.stack([np.asarray(c[k], dt) for c in cs])  # noqa: E731
    lists = [[case["tensors"][t][k] for t in case["tensor_of"]] for k in TENSOR_KEYS]
    return (*case["chain"], case["lock_idx"], case["q_lock"], stack("alpha"), stack("a"),
            stack("d"), stack("theta_offset"), stack("t_pre_inv"), stack("t_post_inv"),
            stack("linearity_joint", np.int32), stack("left_bilinear", np.int32),
            stack("right_bilinear", np.int32), stack("drop_joint", np.int32), *lists)


def hp_module_args(case, drop_idx=7):
    """Positional arguments of jointlock_hp_artifact_solve up to (not
    including) the limits: chain, lock, stacked HP constants, sub-chains."""
    hs = [x["hp"].hp_args(drop_idx) for x in case["locks"]]
    consts = [np.stack([np.asarray(h[k]) for h in hs]) for k in range(12)]
    consts[10] = consts[10].astype(np.int32)
    consts[11] = consts[11].astype(np.int32)
    subs = [np.stack([x["sub"][k] for x in case["locks"]]) for k in range(3)]
    return (*case["chain"], case["lock_idx"], case["q_lock"], *consts, *subs,
            np.zeros((16, 6), np.int32))
