"""examples/quickstart.py, the module's own example, runs as the README promises."""

import os
import re
import subprocess
import sys

QUICKSTART = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "quickstart.py"
)


def test_the_quickstart_runs_and_shows_each_step():
    result = subprocess.run(
        [sys.executable, QUICKSTART], capture_output=True, text=True, timeout=60, check=False
    )
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0] == "   1   2   3   4"
    assert re.fullmatch(r"A may play \d+ moves, the first [A-C][1-4]([A-C][1-4])?", lines[5])
    assert lines[6] == "B9 is refused: Coordenada inválida."
    assert re.fullmatch(r"A played \S+, the computer answered [A-C][1-4]([A-C][1-4])?:", lines[7])
    assert lines[8] == "   1   2   3   4" and len(lines) == 13
