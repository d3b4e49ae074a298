"""How long HAProxy takes to mark a draining server DOWN: two servers behind HAProxy on
loopback, as server/tests/test_haproxy.py sets them up (with its harness), a game on the first
so that its drain lasts, SIGTERM to it, then HAProxy's stats socket read every 10 ms until the
server shows DOWN. Rounds of the room server and the web game interleave.

    .venv/bin/python server/bench/haproxy_drain.py [--rounds 5] [--configs DIR]

(run from the root of the tree, with HAProxy installed). Prints each round's time and the median.
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import test_haproxy
from test_haproxy import ROOMS, WEB, two_servers_behind_haproxy


def one_drain(setup, directory: Path) -> float:
    first, _ = setup.names
    with two_servers_behind_haproxy(setup, directory, "--drain-seconds", "600") as (
        servers,
        proxy,
        game,
        _,
    ):
        # Games on both servers (the hash spreads them), so the first one's drain lasts.
        played = [game(n) for n in range(4)]
        assert first in {server for _, server in played}
        started = time.monotonic()
        servers[0].process.send_signal(signal.SIGTERM)
        while proxy.server_states()[first] != "DOWN":
            time.sleep(0.01)
        took = time.monotonic() - started
        servers[0].process.send_signal(signal.SIGINT)
        return took


def main() -> None:
    parser = argparse.ArgumentParser(prog="haproxy_drain.py", description=__doc__)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--configs", help="a folder of other room.cfg and web.cfg to measure")
    args = parser.parse_args()
    if args.configs:
        test_haproxy.HAPROXY_CONFIGS = os.path.abspath(args.configs)
    found: dict[str, list[float]] = {"kelmo-rooms": [], "kelmo-web": []}
    for n in range(args.rounds):
        for name, setup in (("kelmo-rooms", ROOMS), ("kelmo-web", WEB)):
            with tempfile.TemporaryDirectory() as directory:
                found[name].append(one_drain(setup, Path(directory)))
            print(f"round {n + 1} {name}: {found[name][-1]:.2f} s", flush=True)
    for name, times in found.items():
        print(
            f"{name}: median {statistics.median(times):.2f} s, {min(times):.2f}-{max(times):.2f} s"
        )
    os._exit(0)


if __name__ == "__main__":
    main()
