"""What a room full of watchers costs its worker per move, over 127.0.0.1.

    python server/bench/watchers.py                      0 and 200 watchers (the default cap)
    python server/bench/watchers.py --watchers 0 200 --rounds 5 --moves 40

It starts the installed kelmo-rooms of the running interpreter's environment (one worker,
--watch-pace 0.02 so that the computer plays itself quickly, --max-watchers as large as the
largest count asked for), and for each count, in turn and again each round (interleaved), opens
a room the computer plays against itself with that many watchers reading every event, then
reads --moves moves on one of them and takes the worker's CPU time (utime + stime of
/proc/PID/stat) over them: the CPU time per move, of the search and of telling everyone. It
prints, per count, the median and the spread over the rounds. Bounded: --rounds, --moves, and
--seconds in all.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import statistics
import subprocess
import sys
import sysconfig
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


async def watch_room(port: int, code: str, watchers: int, moves: int, pid: int) -> float:
    """The worker's CPU seconds per move while `watchers` watch room `code`."""
    streams = []
    for _ in range(watchers + 1):
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
        join = {"op": "join", "room": code, "depth": 1, "opponent": "watch"}
        writer.write(json.dumps(join).encode() + b"\n")
        streams.append((reader, writer))

    async def joined(reader: asyncio.StreamReader) -> None:
        while json.loads(await reader.readline())["event"] != "joined":
            pass

    async def drain(reader: asyncio.StreamReader) -> None:
        while await reader.readline():
            pass

    # Counted once every watcher is in; each reads all it is sent, as a page would, and the
    # first one counts the moves.
    await asyncio.gather(*(joined(r) for r, _ in streams))
    readers = [asyncio.ensure_future(drain(r)) for r, _ in streams[1:]]
    counter = streams[0][0]
    seen = 0
    start = None
    while seen < moves:
        event = json.loads(await counter.readline())
        if event["event"] == "moved":
            if start is None:
                start = cpu_seconds(pid)
            else:
                seen += 1
        elif event["event"] == "over":
            break
    assert start is not None
    spent = cpu_seconds(pid) - start
    for _, writer in streams:
        writer.close()
    for task in readers:
        task.cancel()
    await asyncio.gather(*readers, return_exceptions=True)
    return spent / max(seen, 1)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--watchers", type=int, nargs="+", default=[0, 200])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--moves", type=int, default=30)
    parser.add_argument("--seconds", type=float, default=300.0)
    args = parser.parse_args()
    command = os.path.join(sysconfig.get_path("scripts"), "kelmo-rooms")
    most = max(args.watchers)
    server = subprocess.Popen(
        [command, "--port", "0", "--watch-pace", "0.02", "--max-plies", "400",
         "--max-watchers", str(max(most, 1)), "--max-connections", str(most + 64),
         "--per-source-connections", str(most + 64), "--per-source-rate", "100000",
         "--log-level", "WARNING"],
        stdout=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        assert server.stdout is not None
        port = int(re.search(r":(\d+)", server.stdout.readline()).group(1))  # type: ignore[union-attr]
        deadline = time.monotonic() + args.seconds
        costs: dict[int, list[float]] = {n: [] for n in args.watchers}
        for round_ in range(args.rounds):
            for n in args.watchers:
                if time.monotonic() > deadline:
                    break
                code = f"bench-{round_}-{n}"
                run = watch_room(port, code, n, args.moves, server.pid)
                costs[n].append(asyncio.run(asyncio.wait_for(run, deadline - time.monotonic())))
        for n, spent in costs.items():
            if spent:
                ms = [s * 1000 for s in spent]
                print(
                    f"{n:5d} watchers: {statistics.median(ms):6.2f} ms CPU a move "
                    f"(rounds {min(ms):.2f}..{max(ms):.2f}, {len(ms)} rounds)"
                )
    finally:
        server.terminate()
        server.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
