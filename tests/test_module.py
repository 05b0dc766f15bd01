"""Module start-up, attributes and the worker-thread cap."""

import re

import pytest

import _vemo_native as native


def test_module_doc_and_eigen_version():
    assert native.__doc__ == (
        "Native three_parallel solver binding (test conformance + shipped native backend)"
    )
    assert native.eigen_version == "3.4.0"
    assert re.fullmatch(r"\d+\.\d+\.\d+", native.eigen_version)


def test_package_reexports_module():
    import vemo

    assert vemo.set_max_threads is native.set_max_threads
    assert vemo.eigen_version == native.eigen_version


def test_loading_again_reuses_the_registered_module():
    # A second load runs the exec step on the cached module; registering again
    # would fail (input_defect is never overwritten), so it must do nothing.
    import importlib.util

    spec = importlib.util.spec_from_file_location("_vemo_native", native.__file__)
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is native
    assert again.input_defect is native.input_defect


@pytest.fixture
def restore_cap():
    before = native.get_max_threads()
    yield
    native.set_max_threads(before)


def test_thread_cap_is_automatic_in_a_fresh_process():
    import subprocess
    import sys

    out = subprocess.run(
        [sys.executable, "-c", "import _vemo_native as m; print(m.get_max_threads())"],
        capture_output=True, text=True, check=True,
    )
    assert out.stdout.strip() == "0"


def test_thread_cap_round_trip(restore_cap):
    native.set_max_threads(1)
    assert native.get_max_threads() == 1
    native.set_max_threads(2**32 - 1)
    assert native.get_max_threads() == 2**32 - 1
    native.set_max_threads(0)
    assert native.get_max_threads() == 0


@pytest.mark.parametrize("bad", [-1, 2**32, 1.5, "2", None])
def test_thread_cap_refuses_bad_values_and_keeps_the_cap(restore_cap, bad):
    native.set_max_threads(3)
    with pytest.raises(TypeError):
        native.set_max_threads(bad)
    assert native.get_max_threads() == 3


def test_thread_cap_docstrings():
    assert native.set_max_threads.__doc__.rstrip().endswith(
        "Cap native worker threads process-wide. 0 = auto, 1 = serial."
    )
    assert native.get_max_threads.__doc__.rstrip().endswith("Current worker-thread cap (0 = auto).")


# Functions in the order the module registers them, after the chart types and
# functions; every one must be present.
CHART_NAMES = ["SphericalShoulderCharts", "SrsCharts", "chart_tangent", "chart_frame"]
REGISTRATION_ORDER = [
    "input_defect",
    "decompose_3axis_test",
    "hp_compute_fg_test",
    "rr_eval_coeffs_test",
    "general_6r_tensor_solve",
    "general_6r_tensor_artifact_solve",
    "set_max_threads",
    "get_max_threads",
    "hp_pencil_roots_test",
    "hp_eliminate_uw_pairs_test",
    "hp_back_substitute_test",
    "hp_solve_ik_test",
    "hp_artifact_solve_test",
    "three_parallel_solve",
    "spherical_two_parallel_solve",
    "srs_canonical_solve",
    "srs_general_solve",
    "feasible_arcs_test",
    "srs_resolve_in_limits",
    "srs_artifact_solve",
    "spherical_shoulder_artifact_solve",
    "jointlock_hp_artifact_solve",
    "jointlock_rr_artifact_solve",
    "native_artifact_solve",
]


def test_functions_appear_in_registration_order():
    # The whole list in order: a missing, extra or moved name fails.
    names = [k for k in vars(native) if callable(getattr(native, k)) and not k.startswith("__")]
    assert names == CHART_NAMES + REGISTRATION_ORDER
    keys = list(vars(native))
    assert keys.index(CHART_NAMES[-1]) < keys.index("eigen_version") < keys.index("input_defect")


SUBINTERPRETER_IMPORT = r"""
import sys
try:
    import _xxsubinterpreters as interpreters
except ImportError:
    print("no sub-interpreters")
    sys.exit(0)
if sys.argv[1] == "main first":
    import _vemo_native
iid = interpreters.create()
interpreters.run_string(iid, '''
try:
    import _vemo_native
    print("imported", _vemo_native.get_max_threads(), flush=True)
except ImportError as e:
    print("ImportError:", e, flush=True)
''')
interpreters.destroy(iid)
import _vemo_native
print("main", _vemo_native.get_max_threads(), flush=True)
"""


@pytest.mark.parametrize("order", ["sub-interpreter first", "main first"])
def test_import_in_a_sub_interpreter_never_hangs(order):
    # In a child process with a timeout, so that a hang fails the test instead
    # of stopping the run. The module either works in the sub-interpreter or
    # refuses to load there with ImportError; the main interpreter imports it
    # either way.
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", SUBINTERPRETER_IMPORT, order],
                         capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    if lines == ["no sub-interpreters"]:
        pytest.skip("this interpreter has no sub-interpreter module")
    assert len(lines) == 2, out.stdout + out.stderr
    assert lines[0].startswith("ImportError: ") or lines[0] == "imported 0"
    assert lines[1] == "main 0"
