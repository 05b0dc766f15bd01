"""Husty-Pfurner constants of an arm given by Denavit-Hartenberg parameters.

The arm is T = t_pre * J1 * ... * J6 * t_post with J_i = Rz(theta_i) Tz(d_i)
Tx(a_i) Rx(alpha_i) and theta = q + theta_offset. The solver works in the
frame where joint 1 has no offset and joint 6 keeps only its rotation:
T_hp = Tz(-d1) t_pre^-1 T t_post^-1 (Tz(d6) Tx(a6) Rx(alpha6))^-1.

The constraint matrices come from the fact that the Study vectors of all
motions of a 2R chain Rz Kb Rz Kc span a 4-dimensional linear space (the
product is bilinear in (1, tan) of both angles); its orthogonal complement
gives four linear equations, which are then moved through the known joint
(joint 1 on the left, the right parametric joint on the right) so that they
act on the Study vector P of the frame after joint 3."""

import numpy as np

from arms import Arm, rot, trans

E = np.array([1.0, 0, 0, 0, 0, 0, 0, 0])
K = np.array([0.0, 0, 0, 1, 0, 0, 0, 0])  # sigma_z(v) = E + v K


def quat_mul(p, q):
    return np.array([
        p[0] * q[0] - p[1] * q[1] - p[2] * q[2] - p[3] * q[3],
        p[0] * q[1] + p[1] * q[0] + p[2] * q[3] - p[3] * q[2],
        p[0] * q[2] - p[1] * q[3] + p[2] * q[0] + p[3] * q[1],
        p[0] * q[3] + p[1] * q[2] - p[2] * q[1] + p[3] * q[0],
    ])


def dq_mul(a, b):
    return np.concatenate([quat_mul(a[:4], b[:4]), quat_mul(a[:4], b[4:]) + quat_mul(a[4:], b[:4])])


def dq_conj(s):
    return s * np.array([1, -1, -1, -1, 1, -1, -1, -1], float)


def quat_from_rot(R):
    """Unit quaternion of a rotation (Shepperd: largest diagonal term)."""
    w = np.array([1 + np.trace(R), 1 + R[0, 0] - R[1, 1] - R[2, 2],
                  1 - R[0, 0] + R[1, 1] - R[2, 2], 1 - R[0, 0] - R[1, 1] + R[2, 2]])
    i = int(np.argmax(w))
    s = 2 * np.sqrt(w[i])
    if i == 0:
        q = [s / 4, (R[2, 1] - R[1, 2]) / s, (R[0, 2] - R[2, 0]) / s, (R[1, 0] - R[0, 1]) / s]
    elif i == 1:
        q = [(R[2, 1] - R[1, 2]) / s, s / 4, (R[0, 1] + R[1, 0]) / s, (R[0, 2] + R[2, 0]) / s]
    elif i == 2:
        q = [(R[0, 2] - R[2, 0]) / s, (R[0, 1] + R[1, 0]) / s, s / 4, (R[1, 2] + R[2, 1]) / s]
    else:
        q = [(R[1, 0] - R[0, 1]) / s, (R[0, 2] + R[2, 0]) / s, (R[1, 2] + R[2, 1]) / s, s / 4]
    return np.array(q)


def study(T):
    """Study vector [q; (0, t) q / 2] of a 4x4 transform."""
    q = quat_from_rot(T[:3, :3])
    return np.concatenate([q, 0.5 * quat_mul(np.concatenate([[0.0], T[:3, 3]]), q)])


def left_matrix(a):
    """M with M x = a * x."""
    return np.stack([dq_mul(a, e) for e in np.eye(8)], axis=1)


def right_matrix(b):
    """M with M x = x * b."""
    return np.stack([dq_mul(e, b) for e in np.eye(8)], axis=1)


def rz4(t):
    T = np.eye(4)
    T[:3, :3] = rot([0, 0, 1], t)
    return T


def rx4(t):
    T = np.eye(4)
    T[:3, :3] = rot([1, 0, 0], t)
    return T


def link(a, alpha, d):
    """The fixed part Tz(d) Tx(a) Rx(alpha) of a DH joint."""
    return trans(0, 0, d) @ trans(a, 0, 0) @ rx4(alpha)


def complement(vectors):
    """Orthonormal rows spanning the orthogonal complement of the vectors."""
    _, s, vt = np.linalg.svd(np.asarray(vectors))
    assert s[-1] > 1e-9 * s[0], "2R span is degenerate"
    return vt[len(vectors):]


def two_r_span(first, second):
    """Spanning vectors of the Study vectors of motion(b1) * first * motion(b2) * second,
    b1, b2 running over {E, K}."""
    return [dq_mul(dq_mul(b1, first), dq_mul(b2, second)) for b1 in (E, K) for b2 in (E, K)]


class HpArm:
    """A DH arm with its chain (for fk) and its Husty-Pfurner constants."""

    def __init__(self, alpha, a, d, theta_offset=None, t_pre=None, t_post=None,
                 right_parametric_var=0):
        self.alpha = np.asarray(alpha, float)
        self.a = np.asarray(a, float)
        self.d = np.asarray(d, float)
        self.theta_offset = np.zeros(6) if theta_offset is None else np.asarray(theta_offset, float)
        self.t_pre = np.eye(4) if t_pre is None else np.asarray(t_pre, float)
        self.t_post = np.eye(4) if t_post is None else np.asarray(t_post, float)
        self.right_parametric_var = int(right_parametric_var)
        links = [link(self.a[i], self.alpha[i], self.d[i]) for i in range(6)]
        t_left = np.stack([rz4(o) for o in self.theta_offset])
        t_left[0] = self.t_pre @ t_left[0]
        t_right = np.stack(links)
        t_right[5] = links[5] @ self.t_post
        self.arm = Arm(np.tile([0.0, 0, 1], (6, 1)), t_left, t_right)
        self.t_joint6_offset_inv = np.linalg.inv(links[5])
        self.t_z_neg_d1 = trans(0, 0, -self.d[0])
        self._build()

    def _build(self):
        L = [study(link(self.a[i], self.alpha[i], self.d[i])) for i in range(6)]
        C = [dq_conj(x) for x in L]
        # Left: J2 J3 = conj(sigma_1(u)) P up to scale, with
        # conj(sigma_1(u)) = conj(link1) (E - u K).
        A = complement(two_r_span(L[1], L[2]))
        lc1 = left_matrix(dq_conj(study(link(self.a[0], self.alpha[0], 0.0))))
        self.t_u = np.stack([A @ lc1, -A @ lc1 @ left_matrix(K)], axis=-1)
        # Right: Z = conj(sigma_E) P is the inverse of the motion of joints 4 to 6.
        if self.right_parametric_var == 1:
            # Z = conj(R6) conj(J5) conj(link4) conj(sigma_4(w)), so
            # conj(R6) conj(J5) = Z sigma_4(w) link4 up to scale.
            B = complement([dq_mul(dq_mul(b6, C[4]), b5) for b6 in (E, K) for b5 in (E, K)])
            BR = B @ right_matrix(L[3])
            self.t_w_pre = np.stack([BR, BR @ right_matrix(K)], axis=-1)
        else:
            # Z = conj(sigma_6(w)) conj(J5) conj(J4), so
            # conj(J5) conj(J4) = sigma_6(w) Z up to scale.
            B = complement([dq_mul(dq_mul(C[4], b5), dq_mul(C[3], b4)) for b5 in (E, K)
                            for b4 in (E, K)])
            self.t_w_pre = np.stack([B, B @ left_matrix(K)], axis=-1)

    # Arguments of the native solver, in the order of hp_artifact_solve_test.
    @property
    def dh_a(self):
        return self.a[:5].copy()

    @property
    def dh_l(self):
        return np.tan(self.alpha[:5] / 2)

    @property
    def dh_d(self):
        return self.d[1:5].copy()

    def hp_args(self, drop_idx=7):
        return (self.t_u, self.t_w_pre, self.dh_a, self.dh_l, self.dh_d, self.theta_offset,
                np.linalg.inv(self.t_pre), np.linalg.inv(self.t_post), self.t_z_neg_d1,
                self.t_joint6_offset_inv, self.right_parametric_var, drop_idx)

    def fk(self, q):
        return self.arm.fk(q)

    def theta(self, q):
        return np.asarray(q, float) + self.theta_offset

    def solver_frame(self, T):
        """The target in the solver's frame."""
        return (self.t_z_neg_d1 @ np.linalg.inv(self.t_pre) @ T @ np.linalg.inv(self.t_post)
                @ self.t_joint6_offset_inv)

    def frame_after_joint3(self, q):
        """Transform of joints 1 to 3 in the solver frame (joint 1 without offset)."""
        th = self.theta(q)
        T = rz4(th[0]) @ link(self.a[0], self.alpha[0], 0.0)
        for i in (1, 2):
            T = T @ rz4(th[i]) @ link(self.a[i], self.alpha[i], self.d[i])
        return T

    def uw(self, q):
        """(u, w): tangent half-angles of joint 1 and of the right parametric joint."""
        th = self.theta(q)
        return np.tan(th[0] / 2), np.tan(th[3 if self.right_parametric_var == 1 else 5] / 2)


def random_arm(rng, right_parametric_var=0, frames=True):
    """A general DH arm: twists away from multiples of pi, random offsets and,
    with `frames`, random base and tool transforms."""
    sign = rng.choice([-1.0, 1.0], 6)
    alpha = sign * rng.uniform(0.3, np.pi - 0.3, 6)
    a = rng.uniform(0.05, 0.5, 6)
    d = rng.uniform(-0.4, 0.4, 6)
    off = rng.uniform(-np.pi, np.pi, 6)
    t_pre = t_post = None
    if frames:
        t_pre = np.eye(4)
        t_pre[:3, :3] = rot(rng.normal(size=3), rng.uniform(-np.pi, np.pi))
        t_pre[:3, 3] = rng.uniform(-0.3, 0.3, 3)
        t_post = np.eye(4)
        t_post[:3, :3] = rot(rng.normal(size=3), rng.uniform(-np.pi, np.pi))
        t_post[:3, 3] = rng.uniform(-0.2, 0.2, 3)
    return HpArm(alpha, a, d, off, t_pre, t_post, right_parametric_var)


def arm_records(prefix, arm, chain=None):
    """Fixture records of one arm: the chain (`chain`, an (axes, t_left,
    t_right) triple, in place of the arm's own when given) and the solver
    constants (t_u, t_w_pre as (4, 8, 2), dh_a, dh_l, dh_d, theta_offset,
    t_pre_inv, t_post_inv, t_z_neg_d1, t_joint6_offset_inv, rpv)."""
    (t_u, t_w_pre, dh_a, dh_l, dh_d, off, t_pre_inv, t_post_inv, t_z, t_j6, rpv,
     _) = arm.hp_args()
    axes, t_left, t_right = chain if chain is not None else (arm.arm.axes, arm.arm.t_left,
                                                              arm.arm.t_right)
    fields = dict(axes=axes, t_left=t_left, t_right=t_right, t_u=t_u, t_w_pre=t_w_pre,
                  dh_a=dh_a, dh_l=dh_l, dh_d=dh_d, theta_offset=off, t_pre_inv=t_pre_inv,
                  t_post_inv=t_post_inv, t_z_neg_d1=t_z, t_joint6_offset_inv=t_j6, rpv=[rpv])
    return [(prefix + name, v) for name, v in fields.items()]


def constraint_residual(arm, q):
    """Largest |equation| of the eight constraints at configuration q, each row
    on a unit Study vector: left rows on the frame after joint 3, right rows on
    the inverse of the motion of joints 4 to 6 (both from 4x4 products)."""
    u, w = arm.uw(q)
    T3 = arm.frame_after_joint3(q)
    P = study(T3)
    Z = study(np.linalg.inv(np.linalg.inv(T3) @ arm.solver_frame(arm.fk(q))))
    left = (arm.t_u[..., 0] + u * arm.t_u[..., 1]) @ P
    right = (arm.t_w_pre[..., 0] + w * arm.t_w_pre[..., 1]) @ Z
    return max(np.abs(left).max(), np.abs(right).max())


# Industrial layout: shoulder offset, parallel shoulder and elbow axes
# (joints 2 and 3) and an offset wrist whose axes 4-5 and 5-6 meet.
INDUSTRIAL_OFFSET_WRIST = dict(
    alpha=(-np.pi / 2, 0.0, -np.pi / 2, np.pi / 2, -np.pi / 2, 0.0),
    a=(0.15, 0.6, 0.12, 0.0, 0.0, 0.0),
    d=(0.45, 0.0, 0.0, 0.65, 0.09, 0.1),
    theta_offset=(0.0, -np.pi / 2, 0.0, 0.0, 0.0, 0.0))


def industrial_offset_wrist(right_parametric_var=0):
    g = INDUSTRIAL_OFFSET_WRIST
    return HpArm(g["alpha"], g["a"], g["d"], g["theta_offset"],
                 right_parametric_var=right_parametric_var)


def spherical_wrist_arm(rng, right_parametric_var=0):
    """A general arm whose last three axes meet in one point (a4 = a5 = 0,
    d5 = 0), with random base and tool transforms."""
    arm = random_arm(rng, right_parametric_var)
    a, d = arm.a.copy(), arm.d.copy()
    a[3] = a[4] = 0.0
    d[4] = 0.0
    return HpArm(arm.alpha, a, d, arm.theta_offset, arm.t_pre, arm.t_post, right_parametric_var)
