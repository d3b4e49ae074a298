"""Time the Python-visible calls of kelmo against plain CPython builtin calls of the same shape.

Each kelmo call is paired with a builtin that takes the same number of arguments through the
same calling convention (METH_FASTCALL, called as a method on an instance where kelmo's is a
method) and, where it matters, does comparable work: a list of 26 new strings, an exception
raised and caught. The ratio says how far the module's call path is from the interpreter's
own. Timings are the minimum over several repeats of timeit, in nanoseconds per call.

Usage: python bench/bench_calls.py [--repeat N]
"""

from __future__ import annotations

import argparse
import os
import timeit

import kelmo

A, B = kelmo.Player.A, kelmo.Player.B
NAMES = [r + c for r in "ABC" for c in "1234"]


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="timeit repeats (minimum is kept)")
    repeat = parser.parse_args().repeat

    board = kelmo.Board()
    legal = board.get_legal_moves(A)
    cycle_board, forth, back = cycling_board()
    env = {
        "kelmo": kelmo,
        "A": A,
        "board": board,
        "cycle": cycle_board,
        "forth": forth,
        "back": back,
        "moves_text": " ".join(legal),
        "text": "abc",
        "empty": [],
        "one": 1,
        "seven": 7,
        "two": 2,
    }

    rows = [
        # label, kelmo statement, baseline label, baseline statement, calls per statement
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
            "str.split into 26",
            "moves_text.split(' ')",
            1,
        ),
        ("Player.A == Player.A", "A == A", "int == int", "one == one", 1),
        ("play_bot(p, 1)", "board.play_bot(A, 1)", "divmod, 2 args", "divmod(seven, two)", 1),
        ("play_bot(p, 4)", "board.play_bot(A, 4)", "divmod, 2 args", "divmod(seven, two)", 1),
    ]

    measured = {}
    header = f"{'call':<22} {'ns/call':>12}   {'baseline':<26} {'ns/call':>9} {'ratio':>10}"
    print(f"kelmo call timings (minimum of {repeat} repeats)")
    print(header)
    print("-" * len(header))
    for label, stmt, base_label, base_stmt, per in rows:
        ns = per_call_ns(stmt, env, repeat, per)
        base = per_call_ns(base_stmt, env, repeat, per)
        measured[label] = ns
        print(f"{label:<22} {ns:>12.1f}   {base_label:<26} {base:>9.1f} {ns / base:>9.1f}x")
    print()
    ratio = measured["play_bot(p, 1)"] / measured["get_legal_moves (26)"]
    print(f"play_bot(p, 1) / get_legal_moves(p) on the same board: {ratio:.1f}x")

    print()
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


if __name__ == "__main__":
    main()
