"""The scripts of scripts/: each says how it is called on --help and refuses what it does not
take, before it installs or builds anything."""

import os
import subprocess

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# Those that take their own arguments only; scripts/play and scripts/web hand theirs on to the
# installed commands, whose options the servers' suite checks.
SCRIPTS = ["test", "lint", "typecheck", "docs", "fuzz", "memcheck", "sanitize", "wheels", "bench"]


def run(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [os.path.join(ROOT, "scripts", args[0]), *args[1:]],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
        stdin=subprocess.DEVNULL,
    )


@pytest.mark.parametrize("name", SCRIPTS)
def test_help_shows_how_the_script_is_called(name):
    result = run(name, "--help")
    assert (result.returncode, result.stderr) == (0, "")
    assert f"scripts/{name}" in result.stdout


@pytest.mark.parametrize("name", SCRIPTS)
def test_an_unknown_option_is_refused(name):
    result = run(name, "--no-such-option")
    assert result.returncode == 2
    assert "--no-such-option" in result.stderr
    assert f"scripts/{name}" in result.stderr


@pytest.mark.parametrize(
    "args, complaint",
    [
        (["fuzz", "--help=1"], "unknown option --help=1"),
        (["fuzz", "ten"], "SECONDS must be a positive integer, not 'ten'"),
        (["fuzz", "0"], "SECONDS must be a positive integer, not '0'"),
        (["lint", "extra"], "at most 0 argument(s)"),
        (["wheels", "a", "b"], "at most 1 argument(s)"),
    ],
)
def test_bad_arguments_are_refused(args, complaint):
    result = run(*args)
    assert result.returncode == 2
    assert complaint in result.stderr
