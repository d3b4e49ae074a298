"""Time the Python-visible calls of kelmo against plain CPython builtin calls of the same shape.

Each kelmo call is paired with a builtin that takes the same number of arguments through the
same calling convention (METH_FASTCALL, called as a method on an instance where kelmo's is a
method) and, where it matters, does comparable work: a list of 26 strings, an exception raised
and caught. The ratio says how far the module's call path is from the interpreter's own.
Timings are the minimum over several repeats of timeit, in nanoseconds per call.

With --instructions it counts instead, under valgrind's callgrind, the instructions that one
call of each kind costs: the whole process runs a loop of the call twice, with two loop
lengths, and the difference of the two totals divided by the difference of the lengths is the
cost of one call and its loop step. --compare PYTHON adds the same count for another
interpreter's build of the module (for instance a full-API build beside the abi3 one).

Usage: python bench/bench_calls.py [--repeat N]
       python bench/bench_calls.py --instructions [--compare OTHER_PYTHON]
"""

from __future__ import annotations

import argparse
import itertools
import os
import re
import subprocess
import sys
import timeit
from concurrent.futures import ThreadPoolExecutor

import kelmo

A, B = kelmo.Player.A, kelmo.Player.B
NAMES = [r + c for r in "ABC" for c in "1234"]
# Boards a server with many rooms cycles through; enough that none stays in the caches.
ROOM_COUNT = 1000


def per_call_ns(stmt: str, env: dict, repeat: int, calls_per_stmt: int = 1) -> float:
    timer = timeit.Timer(stmt, globals=env)
    number, _ = timer.autorange()
    best = min(timer.repeat(repeat=repeat, number=number))
    return best / number / calls_per_stmt * 1e9


def parse_cells(text: str) -> list[str]:
    """The 12 fields of a rendered board as 'AN', 'BF', ... (face-up boards only)."""
    rows = text.split("\n")[1:4]
    cells = []
    for row in rows:
        fields = row[2:]
        cells.extend(fields[i + 2 : i + 4] for i in range(0, len(fields), 6))
    return cells


def cycling_board():
    """A board on which two Targeted moves undo each other, so an accepted play can be
    timed over and over: A's figure F is face down and A's figure G face up; G->F turns F up
    and G down, F->G turns them back."""
    board = kelmo.Board()
    cells = parse_cells(str(board))
    f, g = [i for i, c in enumerate(cells) if c == "AF"]
    other = next(i for i in range(12) if i not in (f, g))
    board.play(NAMES[f] + NAMES[other], A, "bench")
    return board, NAMES[g] + NAMES[f], NAMES[f] + NAMES[g]


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def environment(rooms: int = ROOM_COUNT) -> dict:
    """The names the statements below run with."""
    board = kelmo.Board()
    legal = board.get_legal_moves(A)
    cycle_board, forth, back = cycling_board()
    return {
        "kelmo": kelmo,
        "A": A,
        "board": board,
        "rooms": itertools.cycle([kelmo.Board() for _ in range(rooms)]),
        "numbers": itertools.cycle(range(256)),
        "cycle": cycle_board,
        "forth": forth,
        "back": back,
        "moves_text": " ".join(legal),
        "moves_tuple": tuple(legal),
        "text": "abc",
        "empty": [],
        "one": 1,
        "seven": 7,
        "two": 2,
    }


# label, kelmo statement, baseline label, baseline statement, calls per statement
CALLS = [
    ("Board()", "kelmo.Board()", "object()", "object()", 1),
    ("str(board)", "str(board)", "str(1)", "str(one)", 1),
    (
        "play, accepted",
        "cycle.play(forth, A, 'r'); cycle.play(back, A, 'r')",
        "str.replace, 3 args",
        "text.replace('a', 'b', 1); text.replace('a', 'b', 1)",
        2,
    ),
    (
        "play, rejected",
        "try:\n    board.play('A1A1', A, 'r')\nexcept ValueError:\n    pass",
        "list.index raising, 3 args",
        "try:\n    empty.index(one, 0, 1)\nexcept ValueError:\n    pass",
        1,
    ),
    (
        "get_legal_moves (26)",
        "board.get_legal_moves(A)",
        "list(t), t 26 strs",
        "list(moves_tuple)",
        1,
    ),
    (
        "get_legal_moves (26)",
        "board.get_legal_moves(A)",
        "str.split into 26",
        "moves_text.split(' ')",
        1,
    ),
    ("Player.A == Player.A", "A == A", "int == int", "one == one", 1),
    ("play_bot(p, 0)", "board.play_bot(A, 0)", "x.to_bytes(1, 'big')", "one.to_bytes(1, 'big')", 1),
    ("play_bot(p, 1)", "board.play_bot(A, 1)", "x.to_bytes(1, 'big')", "one.to_bytes(1, 'big')", 1),
    (
        f"play_bot(p, 1), {ROOM_COUNT} boards",
        "next(rooms).play_bot(A, 1)",
        "same, next(ints)",
        "next(numbers).to_bytes(1, 'big')",
        1,
    ),
    ("play_bot(p, 4)", "board.play_bot(A, 4)", "divmod, 2 args", "divmod(seven, two)", 1),
]


def print_call_table(repeat: int = 5) -> None:
    env = environment()
    measured = {}
    header = f"{'call':<28} {'ns/call':>10}   {'baseline':<24} {'ns/call':>9} {'ratio':>8}"
    print(f"kelmo call timings against builtins (minimum of {repeat} repeats)")
    print(header)
    print("-" * len(header))
    for label, stmt, base_label, base_stmt, per in CALLS:
        ns = measured.get(label) or per_call_ns(stmt, env, repeat, per)
        base = per_call_ns(base_stmt, env, repeat, per)
        measured[label] = ns
        print(f"{label:<28} {ns:>10.1f}   {base_label:<24} {base:>9.1f} {ns / base:>7.1f}x")
    print()
    ratio = measured["play_bot(p, 1)"] / measured["get_legal_moves (26)"]
    print(f"play_bot(p, 1) / get_legal_moves(p) on the same board: {ratio:.1f}x")


def print_memory() -> None:
    memory_board = kelmo.Board()
    before = resident_bytes()
    memory_board.play_bot(A, 1)
    first = resident_bytes()
    for _ in range(1000):
        memory_board.play_bot(A, 1)
    after = resident_bytes()
    mib = 1 << 20
    print(f"resident memory before play_bot on a new board:  {before / mib:8.1f} MiB")
    print(f"resident memory after the first play_bot(p, 1): {first / mib:8.1f} MiB")
    print(f"resident memory after 1,000 more:               {after / mib:8.1f} MiB")
    print(f"difference:                                     {(after - first) / mib:8.1f} MiB")


# The calls whose instructions are counted, label and statement: those of the timing table but
# the deep search (minutes under callgrind) and the round robin (its boards differ from run to
# run), then the member slots and the baselines.
UNCOUNTED = {"play_bot(p, 4)", f"play_bot(p, 1), {ROOM_COUNT} boards"}
# label: (statement, calls per statement)
COUNTED = {label: (stmt, per) for label, stmt, _, _, per in CALLS if label not in UNCOUNTED}
COUNTED |= {
    "repr(member)": ("repr(A)", 1),
    "int(member)": ("int(A)", 1),
    "empty loop step": ("pass", 1),
    "list(t), 26 strs": ("list(moves_tuple)", 1),
    "x.to_bytes(1, 'big')": ("one.to_bytes(1, 'big')", 1),
}
# Loop lengths of the two runs; a statement of the accepted play makes two calls.
SHORT_LOOP, LONG_LOOP = 2000, 6000


def run_loop(label: str, count: int) -> None:
    """Child process under callgrind: set up, then run one statement `count` times."""
    statement, _ = COUNTED[label]
    env = environment(rooms=0)
    body = "for _ in range(count):\n" + "".join(f"    {line}\n" for line in statement.splitlines())
    env["count"] = count
    exec(compile(body, "<loop>", "exec"), env)


def total_instructions(python: str, label: str, count: int) -> int:
    command = [
        "valgrind",
        "--tool=callgrind",
        "--callgrind-out-file=/dev/null",
        python,
        os.path.abspath(__file__),
        "--loop",
        label,
        str(count),
    ]
    # Same hash seed in every run: the interpreter's own work must not differ between them.
    env = dict(os.environ, PYTHONHASHSEED="0")
    done = subprocess.run(command, capture_output=True, text=True, env=env, check=True)
    match = re.search(r"Collected : (\d+)", done.stderr)
    if match is None:
        raise RuntimeError(f"no instruction count from callgrind:\n{done.stderr}")
    return int(match.group(1))


def per_call_instructions(python: str, label: str) -> float:
    short = total_instructions(python, label, SHORT_LOOP)
    long = total_instructions(python, label, LONG_LOOP)
    per = LONG_LOOP - SHORT_LOOP
    return (long - short) / per / COUNTED[label][1]


def print_instruction_table(other: str | None) -> None:
    pythons = [sys.executable] + ([other] if other else [])
    jobs = [(p, label) for label in COUNTED for p in pythons]
    with ThreadPoolExecutor(max_workers=4) as pool:
        totals = pool.map(lambda job: per_call_instructions(*job), jobs)
        counts = dict(zip(jobs, totals, strict=True))
    print("instructions per call under callgrind; 'net' leaves out the empty loop step")
    print(f"  this:  {sys.executable}")
    if other:
        print(f"  other: {other}")
    header = f"{'call':<22} {'this':>9} {'net':>9}"
    if other:
        header += f" {'other':>9} {'net':>9} {'net this/other':>15}"
    print(header)
    print("-" * len(header))
    for label in COUNTED:
        line = ""
        nets = []
        for python in pythons:
            total = counts[(python, label)]
            net = total - counts[(python, "empty loop step")]
            nets.append(net)
            line += f" {total:>9.0f} {net:>9.0f}"
        if other and label != "empty loop step":
            line += f" {nets[0] / nets[1]:>14.3f}x"
        print(f"{label:<22}{line}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="timeit repeats (minimum is kept)")
    parser.add_argument(
        "--instructions", action="store_true", help="count instructions under callgrind"
    )
    parser.add_argument("--compare", metavar="PYTHON", help="with --instructions: also count here")
    parser.add_argument("--loop", nargs=2, metavar=("LABEL", "COUNT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.loop:
        run_loop(args.loop[0], int(args.loop[1]))
    elif args.instructions:
        print_instruction_table(args.compare)
    else:
        print_call_table(args.repeat)
        print()
        print_memory()


if __name__ == "__main__":
    main()
