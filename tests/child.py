"""Runs a snippet of Python in a child process with a time limit, so that a
crash or a hang of the native module fails one test instead of the run."""

import os
import subprocess
import sys
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass
class ChildResult:
    returncode: int  # negative: killed by that signal; None never (a timeout raises)
    stdout: str
    stderr: str
    seconds: float


def run_child(code, timeout=20.0):
    """Runs `code` with the tests folder and the current import path; raises
    AssertionError when it does not finish within `timeout` seconds."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + sys.path)
    start = time.perf_counter()
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             timeout=timeout, env=env, cwd=HERE)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"child did not finish within {timeout} s:\n{code}")
    return ChildResult(out.returncode, out.stdout, out.stderr, time.perf_counter() - start)
