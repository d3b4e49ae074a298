"""How long a fresh process's first searches take, cold and after a warm-up, against the same
searches once the process is warm: the cost a worker's first players pay.

    .venv/bin/python server/bench/first_search.py [--depth 3] [--runs 20]

Each run is a new interpreter (a worker is a new process), which times the first game's
searches at --depth with and without `serving.warm_up` first; cold and warmed runs alternate,
so that the machine's load falls on both alike. It prints the median and the worst of each
search position over the runs.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, time
warm = sys.argv[1] == "warm"
depth = int(sys.argv[2])
from kelmo_server import metrics, serving
from kelmo_server.game import GameSession
if warm:
    serving.warm_up()
times = []
game = metrics.TimedSession(human=None, depth=depth)
while game.outcome() is None and len(times) < 8:
    started = time.perf_counter()
    game.computer_move()
    times.append(time.perf_counter() - started)
print(json.dumps(times))
"""


def run(kind: str, depth: int) -> list[float]:
    out = subprocess.run(
        [sys.executable, "-c", CHILD, kind, str(depth)],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    times: list[float] = json.loads(out.stdout)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(prog="first_search.py", description=__doc__)
    parser.add_argument("--depth", type=int, default=3)
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    found: dict[str, list[list[float]]] = {"cold": [], "warm": []}
    for _ in range(args.runs):
        for kind in found:
            found[kind].append(run(kind, args.depth))
    for kind, runs in found.items():
        first = [r[0] * 1e3 for r in runs]
        later = [t * 1e3 for r in runs for t in r[1:]]
        print(
            f"{kind}: first search median {statistics.median(first):.3f} ms,"
            f" worst {max(first):.3f} ms; later searches median"
            f" {statistics.median(later):.3f} ms, worst {max(later):.3f} ms"
        )


if __name__ == "__main__":
    main()
