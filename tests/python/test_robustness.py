"""Every method and slot fed with a wide pool of awkward objects, by position and by keyword.

Each call must either succeed with the value the rules give or raise exactly the exception
type (and, where the module writes it, the message) that the argument conversion rules give
for that object in that parameter; after every failure the board must look the same.
"""

from __future__ import annotations

import dataclasses
import itertools
import operator
from collections.abc import Callable
from typing import Any

import pytest
from indexables import Index, RaisingIndex
from subclasses import NarrowTypeError, Text

import kelmo
from kelmo_testing import boardmodel as bm

pytestmark = pytest.mark.filterwarnings("ignore:__index__ returned non-int:DeprecationWarning")

A, B = kelmo.Player.A, kelmo.Player.B
ROOM = "sala"
U32 = 2**32
U64 = 2**64
I64 = 2**63
RANGE_MESSAGE = "out of range integral type conversion attempted"
# Largest depth searched on a live board; bigger valid depths go to a board without moves.
LIVE_DEPTH = 2


# ---------------------------------------------------------------------------------------------
# Pool objects


class LyingText(str):
    """A str subclass whose Python-level protocols all lie or raise."""

    def __str__(self):
        raise AssertionError("__str__ consulted")

    def __len__(self):
        raise AssertionError("__len__ consulted")

    def __eq__(self, other):
        raise AssertionError("__eq__ consulted")

    def __hash__(self):
        return str.__hash__(self)

    def encode(self, *args, **kwargs):
        raise AssertionError("encode consulted")


class IntSub(int):
    def __index__(self):
        raise AssertionError("__index__ of an int subclass consulted")


class Abort(BaseException):
    pass


class Hostile:
    """Every protocol that a careless converter might reach for raises."""

    def __eq__(self, other):
        raise AssertionError("__eq__ consulted")

    def __hash__(self):
        raise AssertionError("__hash__ consulted")

    def __str__(self):
        raise AssertionError("__str__ consulted")

    __repr__ = __str__

    def __len__(self):
        raise AssertionError("__len__ consulted")

    def __bool__(self):
        raise AssertionError("__bool__ consulted")


class Impostor:
    """Claims through __class__ to be a str and a Player; its type says otherwise."""

    @property
    def __class__(self):
        return str


class Renamed:
    pass


Renamed.__qualname__ = "Some.Other.Name"


class Accented:
    pass


Accented.__qualname__ = "Pássaro.Ünïcode"


class Outer:
    class Inner:
        pass


class ReenterPlay:
    """__index__ tries a move on the board under test; the rules reject A1A1 on any board,
    so only a held borrow turns the rejection into RuntimeError."""

    def __init__(self, board):
        self.board = board

    def __index__(self):
        self.board.play("A1A1", A, ROOM)
        return 1


class ReenterRead:
    """__index__ uses the board under test in every shared way and answers 1."""

    def __init__(self, board):
        self.board = board
        self.seen = []

    def __index__(self):
        self.seen.append(
            (
                str(self.board),
                self.board.get_legal_moves(A),
                self.board.get_legal_moves(B),
                self.board.play_bot(A, 0),
            )
        )
        return 1


class ReenterHostile:
    """Would change the board from protocols that the conversions must never call."""

    def __init__(self, board):
        self.board = board

    def _strike(self, *args):
        for name in bm.NAMES:
            try:
                self.board.play(name, A, ROOM)
                self.board.play(name, B, ROOM)
            except ValueError:
                pass
        raise AssertionError("protocol consulted")

    __eq__ = __str__ = __repr__ = __len__ = __bool__ = __hash__ = _strike


# ---------------------------------------------------------------------------------------------
# Expected outcomes


@dataclasses.dataclass(frozen=True)
class Ok:
    value: Any = None


@dataclasses.dataclass(frozen=True)
class Fails:
    type: type
    message: str | None = None  # None: the interpreter's own text, not prefixed


def cast_message(obj, target: str) -> str:
    if obj is None:
        return f"'None' is not an instance of '{target}'"
    return f"'{type(obj).__qualname__}' object is not an instance of '{target}'"


def text_outcome(obj, name: str):
    if not issubclass(type(obj), str):
        return Fails(TypeError, f"argument '{name}': {cast_message(obj, 'str')}")
    try:
        return Ok(str.encode(obj, "utf-8"))
    except UnicodeEncodeError:
        return Fails(UnicodeEncodeError)


def player_outcome(obj):
    if issubclass(type(obj), kelmo.Player):
        return Ok(obj)
    return Fails(TypeError, f"argument 'player': {cast_message(obj, 'Player')}")


def _unsigned(value: int):
    if value < 0 or value >= U64:
        return Fails(OverflowError)
    if value >= U32:
        return Fails(OverflowError, RANGE_MESSAGE)
    return Ok(value)


def depth_outcome(obj):
    if issubclass(type(obj), int):
        return _unsigned(int.__int__(obj))
    try:
        value = operator.index(obj)
    except BaseException as exc:  # the wrapper passes every type on
        if type(exc) is TypeError:
            return Fails(TypeError, f"argument 'depth': {exc}")
        return Fails(type(exc), str(exc))
    return _unsigned(int.__int__(value))


def signed_value(obj):
    """What the comparison slot reads from a non-member: an int in signed 64 bits, or None."""
    try:
        value = int.__int__(obj) if issubclass(type(obj), int) else operator.index(obj)
    except BaseException:  # the slot swallows every conversion error
        return None
    return value if -I64 <= value < I64 else None


RULE = object()  # the expectation follows from the general conversion rule


@dataclasses.dataclass
class Item:
    label: str
    make: Callable[[Any], Any]  # board -> the object
    # Explicit expectations for objects whose __index__ acts on the board under test.
    depth: Any = RULE
    value: Any = RULE


def plain(label, obj):
    return Item(label, lambda board, obj=obj: obj)


def _pool():
    items = [plain("None", None)]
    for value in [
        0, 1, 2, 3, -1, 2**31 - 1, 2**31, U32 - 1, U32, U32 + 1, I64 - 1, I64, U64 - 1,
        U64, 2**100, -I64, -I64 - 1, -(2**100),
    ]:  # fmt: skip
        items.append(plain(f"int {value}", value))
    items += [
        plain("True", True),
        plain("False", False),
        plain("IntSub 2", IntSub(2)),
        plain("IntSub 2**40", IntSub(2**40)),
        plain("IntSub -3", IntSub(-3)),
        plain("float 1.0", 1.0),
        plain("float nan", float("nan")),
        plain("float -inf", float("-inf")),
        plain("complex", 1j),
        plain("bytes", b"A1"),
        plain("bytearray", bytearray(b"A1")),
        plain("memoryview", memoryview(b"A1")),
        plain("list", ["A1"]),
        plain("tuple", ("A1",)),
        plain("dict", {"A1": 1}),
        plain("object", object()),
        plain("Index 1", Index(1)),
        plain("Index 0", Index(0)),
        plain("Index True", Index(True)),
        plain("Index -1", Index(-1)),
        plain("Index 2**32", Index(U32)),
        plain("Index 2**64", Index(U64)),
        plain("Index str", Index("3")),
        plain("Index float", Index(3.0)),
        plain("index TypeError", RaisingIndex(TypeError("bad index"))),
        plain("index TypeError subclass", RaisingIndex(NarrowTypeError("narrow"))),
        plain("index ValueError", RaisingIndex(ValueError("no value"))),
        plain("index OverflowError", RaisingIndex(OverflowError("own overflow"))),
        plain("index RuntimeError", RaisingIndex(RuntimeError("Already borrowed"))),
        plain("index MemoryError", RaisingIndex(MemoryError("pretend"))),
        plain("index BaseException", RaisingIndex(Abort("stop"))),
        plain("hostile", Hostile()),
        plain("impostor", Impostor()),
        plain("renamed qualname", Renamed()),
        plain("accented qualname", Accented()),
        plain("nested class", Outer.Inner()),
        plain("Player.A", A),
        plain("Player.B", B),
        plain("CardType.Normal", kelmo.CardType.Normal),
        plain("CardType.Figure", kelmo.CardType.Figure),
        plain("class Player", kelmo.Player),
        plain("module", kelmo),
        plain("builtin function", len),
        plain("another board", kelmo.Board()),
        Item("the board itself", lambda board: board),
        Item(
            "reentering play",
            ReenterPlay,
            depth=Fails(RuntimeError, "Already borrowed"),
            value=None,
        ),
        Item("reentering reads", ReenterRead, depth=Ok(1), value=1),
        Item("reentering hostile", ReenterHostile),
    ]
    for text in [
        "",
        "A1",
        "B2",
        "C4",
        "a1",
        "A0",
        "A5",
        "D1",
        "1A",
        "A",
        "A1 ",
        " A1",
        "A1-A4",
        "A1A4",
        "A1A1",
        "C4A1",
        "A1A4B2",
        "A1" * 5000,
        "\x00\x00",
        "A\x00",
        "A1\x00\x00",
        "é",  # two bytes
        "éA",  # three bytes
        "Aé1",  # four bytes, a multi-byte character across bytes 1 and 2
        "A1é",  # four bytes, bad target
        "A\u20ac",  # a three-byte character after a letter
        "\u20ac1",
        "\uffff",
        "\U00010000",  # plane 1
        "\U0001f0a1",
        "\U00020000",  # plane 2
        "\U00030000",  # plane 3
        "\U000e0001",  # plane 14
        "\U000f0000",  # plane 15
        "\U0010ffff",  # plane 16
        "\ud800",
        "A1\udc00",
        "\ud83c\udca1",  # a surrogate pair written as two code points
    ]:
        items.append(plain(f"str {text[:12]!r}", text))
    items += [
        plain("Text 'A1'", Text("A1")),
        plain("Text 'Z9'", Text("Z9")),
        plain("Text surrogate", Text("\udfff")),
        plain("LyingText 'A1'", LyingText("A1")),
        plain("LyingText 'A1A4'", LyingText("A1A4")),
    ]
    return items


POOL = _pool()
POOL_IDS = [item.label for item in POOL]


def expected_value(item, obj):
    return signed_value(obj) if item.value is RULE else item.value


def outcome_for(param: str, item: Item, obj):
    if param in ("move_str", "_room_id"):
        return text_outcome(obj, param)
    if param == "player":
        return player_outcome(obj)
    return depth_outcome(obj) if item.depth is RULE else item.depth


# ---------------------------------------------------------------------------------------------
# Running calls against the model


PARAMS = {
    "play": ("move_str", "player", "_room_id"),
    "get_legal_moves": ("player",),
    "play_bot": ("player", "depth"),
}
STYLES = ["positional", "keywords", "keywords reversed"]


def invoke(board, method: str, args: list, style: str):
    names = PARAMS[method]
    bound = getattr(board, method)
    if style == "positional":
        return bound(*args)
    pairs = list(zip(names, args))
    if style == "keywords reversed":
        pairs.reverse()
    return bound(**dict(pairs))


def check_failure(err, expected: Fails, label: str):
    assert type(err) is expected.type, f"{label}: {type(err).__name__}: {err}"
    text = str(err)
    if expected.message is None:
        assert not text.startswith("argument '"), f"{label}: prefixed {text!r}"
    else:
        assert text == expected.message, f"{label}: {text!r}"
        assert err.args == (expected.message,), f"{label}: {err.args!r}"


class Scene:
    """A tracked live board, plus a board without cards for depths too deep to search."""

    def __init__(self, track, bare):
        self.track = track
        self.tracked = track()
        self.bare = bare

    def good_objects(self):
        """A valid argument per parameter. The move is one that A may play, so a move wrongly
        applied by a failing call shows; a board that has run out of them is replaced."""
        normals = self.tracked.cells_where(state=bm.UP, owner="A", kind="N")
        if not normals:
            self.tracked = self.track()
            normals = self.tracked.cells_where(state=bm.UP, owner="A", kind="N")
        return {"move_str": bm.NAMES[normals[0]], "player": A, "_room_id": ROOM, "depth": 1}

    def view(self, board):
        return (str(board), board.get_legal_moves(A), board.get_legal_moves(B))

    def run(self, method: str, objs: list, outcomes: list, style: str, label: str):
        """Calls `method` with objs (one per parameter, outcomes their conversions)."""
        failed = next((o for o in outcomes if isinstance(o, Fails)), None)
        board = self.tracked.board
        if method == "play_bot" and failed is None and outcomes[1].value > LIVE_DEPTH:
            board = self.bare
        before = self.view(board)
        try:
            result = invoke(board, method, objs, style)
        except BaseException as err:  # internal-failure class included
            if failed is None and method == "play":
                expected = self._play_verdict(outcomes)
                assert expected is not None, f"{label}: refused a valid move: {err!r}"
                failed = Fails(ValueError, expected)
            assert failed is not None, f"{label}: unexpected {type(err).__name__}: {err}"
            check_failure(err, failed, label)
            assert self.view(board) == before, f"{label}: board changed by a failed call"
            return
        assert failed is None, f"{label}: succeeded, expected {failed}"
        self._check_success(method, board, outcomes, result, before, label)

    def _play_verdict(self, outcomes):
        move = outcomes[0].value.decode("utf-8")
        return bm.verdict(self.tracked.cells, move, "A" if outcomes[1].value is A else "B")

    def _check_success(self, method, board, outcomes, result, before, label):
        player = outcomes[0].value if method != "play" else outcomes[1].value
        if method == "play":
            assert result is None, label
            assert self._play_verdict(outcomes) is None, f"{label}: accepted a rejected move"
            self.tracked.cells = bm.apply(self.tracked.cells, outcomes[0].value.decode())
            assert str(board) == bm.render(self.tracked.cells), label
            return
        assert self.view(board) == before, f"{label}: a reading call changed the board"
        if method == "get_legal_moves":
            letter = "A" if player is A else "B"
            assert result == bm.legal_strings(self.tracked.cells, letter), label
            return
        assert type(result) is str, label
        legal = board.get_legal_moves(player)
        if outcomes[1].value == 0 or not legal:
            assert result == "", label
        else:
            assert result in legal, f"{label}: {result!r} not legal"


@pytest.fixture(scope="module")
def bare_board(emptied):
    return emptied().board


@pytest.fixture
def scene(track, bare_board):
    return Scene(track, bare_board)


SLOTS = [(method, i) for method, names in PARAMS.items() for i in range(len(names))]


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("method, position", SLOTS, ids=[f"{m}-{PARAMS[m][i]}" for m, i in SLOTS])
def test_one_argument_from_the_pool(scene, method, position, style):
    names = PARAMS[method]
    for item in POOL:
        good = scene.good_objects()
        objs = [good[name] for name in names]
        obj = item.make(scene.tracked.board)
        objs[position] = obj
        outcomes = [
            outcome_for(name, item if i == position else plain("good", o), o)
            for i, (name, o) in enumerate(zip(names, objs))
        ]
        scene.run(method, objs, outcomes, style, f"{item.label} as {names[position]}")
        if isinstance(obj, ReenterRead) and obj.seen:
            view = scene.view(scene.tracked.board)
            assert obj.seen == [view + ("",)], "shared uses inside __index__"


PAIRS = [
    (m, i, j)
    for m, names in PARAMS.items()
    for i, j in itertools.combinations(range(len(names)), 2)
]


@pytest.mark.parametrize("style", ["positional", "keywords reversed"])
@pytest.mark.parametrize(
    "method, first, second", PAIRS, ids=[f"{m}-{PARAMS[m][i]}-{PARAMS[m][j]}" for m, i, j in PAIRS]
)
def test_two_arguments_from_the_pool(scene, method, first, second, style):
    """The first failing parameter in parameter order is reported, whatever the keyword order."""
    names = PARAMS[method]
    for left, right in itertools.product(POOL, POOL):
        good = scene.good_objects()
        objs = [good[name] for name in names]
        items = [plain("good", o) for o in objs]
        for pos, item in ((first, left), (second, right)):
            objs[pos] = item.make(scene.tracked.board)
            items[pos] = item
        outcomes = [outcome_for(n, it, o) for n, it, o in zip(names, items, objs)]
        scene.run(method, objs, outcomes, style, f"{left.label} / {right.label}")


@pytest.mark.parametrize("item", POOL, ids=POOL_IDS)
def test_constructor_takes_nothing(scene, item):
    obj = item.make(scene.tracked.board)
    before = scene.view(scene.tracked.board)
    with pytest.raises(TypeError) as err:
        kelmo.Board(obj)
    assert str(err.value) == "Board.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as err:
        kelmo.Board(seed=obj)
    assert str(err.value) == "Board.__new__() got an unexpected keyword argument 'seed'"
    assert scene.view(scene.tracked.board) == before


RECEIVER_CALLS = [
    ("Board.play", lambda r: kelmo.Board.play(r, "A1A1", A, ROOM), kelmo.Board),
    ("Board.get_legal_moves", lambda r: kelmo.Board.get_legal_moves(r, A), kelmo.Board),
    ("Board.play_bot", lambda r: kelmo.Board.play_bot(r, A, 0), kelmo.Board),
    ("Board.__str__", lambda r: kelmo.Board.__str__(r), kelmo.Board),
    ("Player.__repr__", lambda r: kelmo.Player.__repr__(r), kelmo.Player),
    ("Player.__int__", lambda r: kelmo.Player.__int__(r), kelmo.Player),
    ("CardType.__repr__", lambda r: kelmo.CardType.__repr__(r), kelmo.CardType),
    ("CardType.__int__", lambda r: kelmo.CardType.__int__(r), kelmo.CardType),
]


@pytest.mark.parametrize("name, call, cls", RECEIVER_CALLS, ids=[c[0] for c in RECEIVER_CALLS])
def test_unbound_calls_with_any_receiver(scene, name, call, cls):
    board = scene.tracked.board
    for item in POOL:
        obj = item.make(board)
        before = scene.view(board)
        try:
            result = call(obj)
        except BaseException as err:
            if isinstance(obj, cls) and type(obj) is cls and name == "Board.play":
                # The rules reject A1A1 on every board.
                assert type(err) is ValueError and str(err) == bm.SAME_CELL, item.label
            else:
                assert not isinstance(obj, cls), f"{name}({item.label}): {err!r}"
                assert type(err) is TypeError, f"{name}({item.label}): {err!r}"
        else:
            assert type(obj) is cls, f"{name} accepted {item.label}"
            if cls is not kelmo.Board:
                assert result == (repr(obj) if name.endswith("repr__") else int(obj))
        assert scene.view(board) == before, f"{name}({item.label}) changed the board"


@pytest.mark.parametrize("member", [A, B, kelmo.CardType.Normal, kelmo.CardType.Figure], ids=repr)
def test_comparison_slots_against_the_pool(scene, member):
    """The slots answer True, False or NotImplemented and never leave an error behind."""
    board = scene.tracked.board
    own = int(member)
    for item in POOL:
        obj = item.make(board)
        before = scene.view(board)
        value = int(obj) if type(obj) is type(member) else expected_value(item, obj)
        equal = NotImplemented if value is None else (value == own)
        assert member.__eq__(obj) is equal, item.label
        assert member.__ne__(obj) is (equal if equal is NotImplemented else not equal), item.label
        for op in (member.__lt__, member.__le__, member.__gt__, member.__ge__):
            assert op(obj) is NotImplemented, f"{op.__name__} {item.label}"
        assert scene.view(board) == before, f"comparing with {item.label} changed the board"


KEYWORDS = [
    # keyword, accepted for `player`
    ("player", True),
    (Text("player"), True),
    ("Player", False),
    ("PLAYER", False),
    ("playe", False),
    ("players", False),
    (" player", False),
    ("player\x00", False),
    ("player\x00x", False),
    ("pl\x00ayer", False),
    ("pláyer", False),
    ("player\u0301", False),
    ("\ud800", False),
    ("player\udc00", False),
    ("", False),
    ("self", False),
    ("depth", False),
    ("move_str", False),
]


@pytest.mark.parametrize("keyword, accepted", KEYWORDS, ids=[repr(k) for k, _ in KEYWORDS])
def test_keyword_names_match_exactly(tracked, snapshot, keyword, accepted):
    board = tracked.board
    before = snapshot(board)
    if accepted:
        assert board.get_legal_moves(**{keyword: B}) == bm.legal_strings(tracked.cells, "B")
        assert board.play_bot(**{"depth": 0, keyword: B}) == ""
        return
    for call, name in [
        (lambda: board.get_legal_moves(**{keyword: B}), "Board.get_legal_moves()"),
        (lambda: board.play_bot(B, **{keyword: 1}), "Board.play_bot()"),
        (lambda: board.play("A1A1", A, ROOM, **{keyword: 1}), "Board.play()"),
    ]:
        if name == "Board.play_bot()" and keyword == "depth":
            continue
        if name == "Board.play()" and keyword == "move_str":
            continue
        with pytest.raises(TypeError) as err:
            call()
        assert type(err.value) is TypeError
        assert str(err.value) == f"{name} got an unexpected keyword argument '{keyword}'"
    assert snapshot(board) == before


def test_escaping_refusal_is_the_inner_exception_and_board_stays_usable(tracked, snapshot):
    board = tracked.board
    move = bm.NAMES[tracked.cells_where(state=bm.UP, owner="A", kind="N")[0]]
    before = snapshot(board)
    raised = []

    class Reenter:
        def __index__(self):
            try:
                board.play(move, A, ROOM)
            except RuntimeError as exc:
                raised.append(exc)
                raise
            return 1

    for _ in range(3):  # a leaked borrow would change the second refusal's message
        with pytest.raises(RuntimeError) as err:
            board.play_bot(B, Reenter())
        assert err.value is raised[-1]
        assert err.value.args == ("Already borrowed",)
        assert snapshot(board) == before
    # Nothing stays borrowed: every kind of call works at once, the exclusive one included.
    assert board.play_bot(B, 1) in before[2]
    tracked.play(move, "A")
    assert board.get_legal_moves(A) == bm.legal_strings(tracked.cells, "A")
