"""Shared fixtures: fresh boards, boards tracked against the rules model, helpers that reach
chosen positions, and a child interpreter for calls that would hang this one if wrong."""

import os
import subprocess
import sys

import positions
import pytest

import kelmo

HERE = os.path.dirname(os.path.abspath(__file__))


def _run_python(code: str, timeout: float = 30.0) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    try:
        return subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=env,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"child interpreter still running after {timeout} s")


@pytest.fixture
def board():
    return kelmo.Board()


@pytest.fixture
def tracked():
    return positions.Tracked()


@pytest.fixture(scope="session")
def track():
    return positions.Tracked


@pytest.fixture(scope="session")
def deal_until():
    return positions.deal_until


@pytest.fixture(scope="session")
def reach():
    return positions.reach


@pytest.fixture(scope="session")
def emptied():
    return positions.emptied


@pytest.fixture(scope="session")
def snapshot():
    return positions.snapshot


@pytest.fixture(scope="session")
def run_python():
    return _run_python
