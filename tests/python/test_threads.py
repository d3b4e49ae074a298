"""Many threads using the module at once, and the module in sub-interpreters.

Everything runs in a fresh child interpreter: the first import must race, and a deadlock or a
crash must fail one test instead of taking the whole run down.
"""

import sys
import textwrap

import pytest

CHILD_TIMEOUT = 60.0

THREADS = r"""
import sys, threading

sys.setswitchinterval(1e-6)
COUNT = 8
ROUNDS = 60
start = threading.Barrier(COUNT)
errors = []
seen = []
shared = []
shared_lock = threading.Lock()
REFUSALS = {"Already borrowed", "Already mutably borrowed"}


class RaisingIndex:
    def __index__(self):
        raise ValueError("from __index__")


def work(number):
    try:
        start.wait()
        import kelmo  # every thread races the first import

        A, B = kelmo.Player.A, kelmo.Player.B
        first = {}
        # Error paths first, so their once-only values are created under contention too.
        try:
            kelmo.Board().play_bot(B, RaisingIndex())
        except ValueError as exc:
            first["index"] = str(exc)
        try:
            kelmo.Board().play("A1", B, "\ud800")
        except UnicodeEncodeError:
            first["encode"] = True
        if hasattr(kelmo.Board, "_fail_internally"):
            try:
                kelmo.Board()._fail_internally()
            except BaseException as exc:
                first["internal"] = type(exc)
        seen.append((kelmo.Player, kelmo.CardType, kelmo.Board, A, B,
                     kelmo.CardType.Normal, kelmo.CardType.Figure, first))
        with shared_lock:
            if not shared:
                shared.append(kelmo.Board())
        common = shared[0]
        for round_ in range(ROUNDS):
            me = A if (number + round_) % 2 else B
            board = kelmo.Board()
            text = str(board)
            assert len(text) == 98, text
            legal = board.get_legal_moves(me)
            choice = board.play_bot(me, 1 + round_ % 2)
            assert choice in legal, (choice, legal)
            board.play(choice, me, "sala")
            try:
                board.play("Z9", me, "sala")
            except ValueError as exc:
                assert str(exc) == "Coordenada inválida.", exc
            else:
                raise AssertionError("Z9 accepted")
            assert repr(me) in ("Player.A", "Player.B") and int(me) in (0, 1)
            assert me == int(me) and me != kelmo.CardType.Normal
            # One board used by every thread: calls never overlap, so none is refused
            # apart from the moments a once-only value is being made.
            try:
                moves = common.get_legal_moves(me)
                if moves:
                    common.play(moves[round_ % len(moves)], me, "sala")
                common.play_bot(me, 1)
                str(common)
            except RuntimeError as exc:
                if str(exc) not in REFUSALS:
                    raise
            except ValueError:
                pass  # another thread changed the common board between the two calls
    except BaseException as exc:
        errors.append(f"thread {number}: {type(exc).__name__}: {exc}")


threads = [threading.Thread(target=work, args=(n,)) for n in range(COUNT)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not errors, errors
assert len(seen) == COUNT
for entry in seen[1:]:
    assert all(a is b for a, b in zip(entry[:7], seen[0][:7])), "class or member differs"
    assert entry[7] == seen[0][7], (entry[7], seen[0][7])
assert seen[0][7]["index"] == "from __index__" and seen[0][7]["encode"]
import kelmo
board = shared[0]
text = str(board)
assert text.startswith("   1   2   3   4\n") and text.count("\n") == 4, text
for p in (kelmo.Player.A, kelmo.Player.B):
    for move in board.get_legal_moves(p):
        assert len(move) in (2, 4), move
print("ok")
"""


def test_threads_race_import_and_play(run_python):
    done = run_python(THREADS, timeout=CHILD_TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1:] == ["ok"], (done.stdout, done.stderr)


needs_subinterpreters = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="per-interpreter GIL needs CPython 3.12"
)

# Runs `code` in a new sub-interpreter, with or without a GIL of its own; the code reports
# through the file named by REPORT, because the interpreters share no objects.
SUBINTERPRETER_HELPER = r"""
import os, sys, tempfile

REPORT = os.path.join(tempfile.mkdtemp(), "report")


def run(code, own_gil):
    code = f"REPORT = {REPORT!r}\n" + code
    if sys.version_info >= (3, 13):
        import _interpreters
        if own_gil:
            config = _interpreters.new_config("isolated")
        else:
            config = _interpreters.new_config("legacy", check_multi_interp_extensions=True)
        interp = _interpreters.create(config)
        try:
            failure = _interpreters.run_string(interp, code)
        finally:
            _interpreters.destroy(interp)
        assert failure is None, failure
    else:
        import _testcapi
        status = _testcapi.run_in_subinterp_with_config(
            code,
            use_main_obmalloc=not own_gil,
            allow_fork=not own_gil,
            allow_exec=not own_gil,
            allow_threads=True,
            allow_daemon_threads=not own_gil,
            check_multi_interp_extensions=True,
            gil=2 if own_gil else 1,  # PyInterpreterConfig_OWN_GIL / _SHARED_GIL
        )
        assert status == 0, status
    with open(REPORT) as f:
        return f.read()


IMPORT = '''
import sys
try:
    import kelmo
except ImportError as exc:
    result = "ImportError " + str(exc)
else:
    b = kelmo.Board()
    moves = b.get_legal_moves(kelmo.Player.A)
    b.play(moves[0], kelmo.Player.A, "sala")
    choice = b.play_bot(kelmo.Player.B, 2)
    assert choice in b.get_legal_moves(kelmo.Player.B)
    assert kelmo.__all__ == ["Player", "CardType", "Board"]
    result = "imported %d %d" % (id(kelmo.Board), id(kelmo.Player.A))
with open(REPORT, "w") as f:
    f.write(result)
'''
"""


def subinterpreter_script(body: str) -> str:
    return SUBINTERPRETER_HELPER + textwrap.dedent(body)


def _helpers_present(run_python):
    probe = run_python(
        "import sys\n"
        "if sys.version_info >= (3, 13):\n"
        "    import _interpreters\n"
        "else:\n"
        "    import _testcapi; _testcapi.run_in_subinterp_with_config\n"
    )
    if probe.returncode != 0:
        pytest.skip("no sub-interpreter helpers in this interpreter build")


@needs_subinterpreters
def test_subinterpreters_after_main_import(run_python):
    _helpers_present(run_python)
    done = run_python(
        subinterpreter_script(
            """
            import kelmo
            own = run(IMPORT, own_gil=True)
            assert own.startswith("ImportError ") and "subinterpreters" in own, own
            shared = run(IMPORT, own_gil=False)
            # Every interpreter sees the same process-wide class objects and members.
            assert shared == "imported %d %d" % (id(kelmo.Board), id(kelmo.Player.A)), shared
            assert run(IMPORT, own_gil=True).startswith("ImportError ")
            b = kelmo.Board()
            assert b.play_bot(kelmo.Player.A, 1) in b.get_legal_moves(kelmo.Player.A)
            print("ok")
            """
        ),
        timeout=CHILD_TIMEOUT,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok", (done.stdout, done.stderr)


@needs_subinterpreters
def test_subinterpreters_before_main_import(run_python):
    """A refused import leaves nothing half made; a shared-GIL interpreter may import first."""
    _helpers_present(run_python)
    done = run_python(
        subinterpreter_script(
            """
            own = run(IMPORT, own_gil=True)
            assert own.startswith("ImportError ") and "subinterpreters" in own, own
            assert "kelmo" not in sys.modules
            shared = run(IMPORT, own_gil=False)
            assert shared.startswith("imported "), shared
            import kelmo
            assert shared == "imported %d %d" % (id(kelmo.Board), id(kelmo.Player.A)), shared
            b = kelmo.Board()
            move = b.get_legal_moves(kelmo.Player.B)[0]
            b.play(move, kelmo.Player.B, "sala")
            assert repr(kelmo.Player.B) == "Player.B"
            print("ok")
            """
        ),
        timeout=CHILD_TIMEOUT,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok", (done.stdout, done.stderr)
