"""Boards rebuilt from the store: a board cannot be handed a position, only dealt.

    deal = deal_of(str(board))                  # "AN BF ... BN": what the store keeps of a deal
    boards = rebuild_all(records)               # {game id: Board, or a RebuildFailure}
    rebuilder = Rebuilder()                     # in a server: games join one stream of deals
    board = await rebuilder.rebuild(record)     # RebuildFailure when it cannot
    game = await rebuilder.resume(record)       # a GameSession, where the game stood

A deal is one of LAYOUTS layouts of the twelve cards, each equally likely, so dealing fresh
boards until one renders as the stored deal finds it after LAYOUTS deals on average; then the
stored moves are replayed through Board.play, and the rendering after each is checked against
the one stored with it. Games waiting at once share the deals: each new board is looked up in a
dict of the renderings wanted, so K games take about LAYOUTS x (1 + 1/2 + ... + 1/K) deals, not
K times LAYOUTS. A game that has not come up in MAX_DEALS deals since it began to wait (a chance
of e^-40) fails rather than holding the stream for ever.
"""

from __future__ import annotations

import asyncio
import math
from collections import Counter
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol

import kelmo
from kelmo_server.game import GameOver, GameSession, cell_fields, name, player_named

# 12! / (4! 4! 2! 2!): four Normal and two Figure cards a side.
CARDS = Counter({"AN": 4, "BN": 4, "AF": 2, "BF": 2})
LAYOUTS = math.factorial(12) // math.prod(math.factorial(n) for n in CARDS.values())
MAX_DEALS = 40 * LAYOUTS
# Deals between two looks at the event loop: about 10 ms of dealing.
DEALS_A_TURN = 10_000


class StoredMove(Protocol):
    @property
    def ply(self) -> int: ...
    @property
    def side(self) -> str: ...
    @property
    def move(self) -> str: ...
    @property
    def board(self) -> str: ...


class Record(Protocol):
    """What a rebuild reads of a stored game (store.GameRecord)."""

    @property
    def id(self) -> str: ...
    @property
    def room(self) -> str: ...
    @property
    def deal(self) -> str: ...
    @property
    def moves(self) -> Sequence[StoredMove]: ...


class SessionRecord(Record, Protocol):
    """What resuming a session reads besides (store.GameRecord)."""

    @property
    def kind(self) -> str: ...
    @property
    def depth(self) -> int: ...
    @property
    def max_plies(self) -> int: ...
    @property
    def seats(self) -> Mapping[str, str | None]: ...


class RebuildFailure(Exception):
    """A stored game that cannot be rebuilt: its deal never came up, or a stored move or
    rendering disagrees with what the board does."""


def deal_of(picture: str) -> str:
    """The deal of a freshly dealt board from its rendering: its twelve cards, A1 to C4."""
    fields = cell_fields(picture)
    if len(fields) != 12 or not all(f[:2] == "[ " and f[4:] == " ]" for f in fields):
        raise ValueError("not the rendering of a freshly dealt board")
    return " ".join(f[2:4] for f in fields)


_header: str | None = None


def deal_picture(deal: str) -> str:
    """The rendering of a fresh board dealt as `deal`: the inverse of deal_of."""
    global _header
    if _header is None:
        # The header is the module's, read from a board of its own.
        _header = str(kelmo.Board()).split("\n", 1)[0]
    cells = deal.split(" ")
    rows = [
        f"{row} " + "".join(f"[ {cell} ]" for cell in cells[4 * index : 4 * index + 4])
        for index, row in enumerate("ABC")
    ]
    return "\n".join([_header, *rows]) + "\n"


def _check_deal(deal: str) -> None:
    cells = deal.split(" ")
    if len(cells) != 12 or Counter(cells) != CARDS:
        raise RebuildFailure(f"{deal!r} is no deal: a deal is {dict(CARDS)}")


def replay(board: kelmo.Board, record: Record) -> kelmo.Board:
    """`board`, dealt as `record`'s deal, with the stored moves played on it, each rendering
    checked against the stored one."""
    for expected, stored in enumerate(record.moves):
        _check_ply(record, stored, expected)
        try:
            board.play(stored.move, player_named(stored.side), record.room)
        except ValueError as refused:
            raise _refused(record, stored, str(refused)) from None
        _check_picture(record, stored, str(board))
    return board


def resume(
    board: kelmo.Board, record: SessionRecord, session: type[GameSession] = GameSession
) -> GameSession:
    """The session of `record` on `board`, dealt as its deal and not yet played: its stored
    moves played in turn, each rendering checked against the one stored with it. The person
    against the computer is the one side whose seat holds a token while the computer holds the
    other."""
    people = [side for side, token in record.seats.items() if token is not None]
    computers = [side for side, token in record.seats.items() if token is None]
    human = player_named(people[0]) if len(people) == 1 and len(computers) == 1 else None
    game = session(record.depth, record.max_plies, human, record.room, board=board)
    for expected, stored in enumerate(record.moves):
        _check_ply(record, stored, expected)
        if stored.side != name(game.to_move):
            raise _refused(record, stored, f"{name(game.to_move)} was to move")
        try:
            rejection = game.play(stored.move)
        except (GameOver, UnicodeEncodeError) as refused:
            raise _refused(record, stored, str(refused)) from None
        if rejection is not None:
            raise _refused(record, stored, rejection.message)
        _check_picture(record, stored, game.picture())
    return game


def _check_ply(record: Record, stored: StoredMove, expected: int) -> None:
    if stored.ply != expected:
        raise RebuildFailure(f"game {record.id}: ply {stored.ply} stored where {expected} was due")


def _refused(record: Record, stored: StoredMove, why: str) -> RebuildFailure:
    return RebuildFailure(
        f"game {record.id}: the board refused ply {stored.ply}, {stored.side} {stored.move!r}:"
        f" {why}"
    )


def _check_picture(record: Record, stored: StoredMove, picture: str) -> None:
    if picture != stored.board:
        raise RebuildFailure(
            f"game {record.id}: after ply {stored.ply} the board does not render as stored"
        )


Replay = Callable[[kelmo.Board, Any], Any]


@dataclass(eq=False)
class Waiting:
    """A game in a DealStream: waiting for its deal, then rebuilt or failed."""

    record: Record
    # What is made of the fresh board once the deal came up: `replay` or `resume`.
    make: Replay = replay
    # How many deals the stream had drawn when the game began to wait.
    since: int = 0
    rebuilt: Any = None
    failure: RebuildFailure | None = None


@dataclass
class DealStream:
    """Games waiting for their deals, by the rendering each wants."""

    wanted: dict[str, list[Waiting]] = field(default_factory=dict)
    deals: int = 0

    def want(self, waiting: Waiting) -> None:
        try:
            _check_deal(waiting.record.deal)
        except RebuildFailure as failure:
            waiting.failure = failure
            return
        waiting.since = self.deals
        self.wanted.setdefault(deal_picture(waiting.record.deal), []).append(waiting)

    def forget(self, waiting: Waiting) -> None:
        picture = deal_picture(waiting.record.deal)
        games = self.wanted.get(picture, [])
        if waiting in games:
            games.remove(waiting)
            if not games:
                del self.wanted[picture]

    def deal(self, count: int) -> list[Waiting]:
        """Deals up to `count` boards; the games that are done, rebuilt or failed."""
        done: list[Waiting] = []
        wanted = self.wanted
        dealt = 0
        while dealt < count and wanted:
            board = kelmo.Board()
            picture = str(board)
            dealt += 1
            games = wanted.get(picture)
            if games is None:
                continue
            waiting = games.pop(0)
            if not games:
                del wanted[picture]
            try:
                waiting.rebuilt = waiting.make(board, waiting.record)
            except RebuildFailure as failure:
                waiting.failure = failure
            done.append(waiting)
        self.deals += dealt
        for games in list(wanted.values()):
            for waiting in [w for w in games if self.deals - w.since >= MAX_DEALS]:
                waiting.failure = RebuildFailure(
                    f"game {waiting.record.id}: its deal did not come up in {MAX_DEALS} deals"
                )
                self.forget(waiting)
                done.append(waiting)
        return done


def rebuild_all(
    records: Iterable[Record], stream: DealStream | None = None
) -> dict[str, kelmo.Board | RebuildFailure]:
    """Every game of `records` rebuilt from one stream of deals (`stream`, which counts
    them), by id."""
    stream = DealStream() if stream is None else stream
    waiting = [Waiting(record) for record in records]
    for entry in waiting:
        stream.want(entry)
    while stream.wanted:
        stream.deal(DEALS_A_TURN)
    rebuilt: dict[str, kelmo.Board | RebuildFailure] = {}
    for entry in waiting:
        if entry.failure is not None:
            rebuilt[entry.record.id] = entry.failure
        else:
            rebuilt[entry.record.id] = entry.rebuilt
    return rebuilt


class Rebuilder:
    """One stream of deals for a process: games join it as their players come back, and it
    deals, a turn of DEALS_A_TURN boards at a time between which the event loop runs, while
    any game waits."""

    def __init__(self) -> None:
        self._stream = DealStream()
        self._futures: dict[Waiting, asyncio.Future[Any]] = {}
        self._dealer: asyncio.Task[None] | None = None

    @property
    def deals(self) -> int:
        """Boards dealt so far."""
        return self._stream.deals

    async def rebuild(self, record: Record) -> kelmo.Board:
        """The board of `record` rebuilt; RebuildFailure when it cannot be."""
        board: kelmo.Board = await self._wait(Waiting(record, replay))
        return board

    async def resume(
        self, record: SessionRecord, session: type[GameSession] = GameSession
    ) -> GameSession:
        """The session of `record` where it stood (see `resume`), a `session`; RebuildFailure
        when it cannot be."""
        game: GameSession = await self._wait(
            Waiting(record, lambda board, record: resume(board, record, session))
        )
        return game

    async def _wait(self, waiting: Waiting) -> Any:
        self._stream.want(waiting)
        if waiting.failure is not None:
            raise waiting.failure
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        self._futures[waiting] = future
        if self._dealer is None or self._dealer.done():
            self._dealer = asyncio.create_task(self._deal())
        try:
            return await future
        except asyncio.CancelledError:
            self._futures.pop(waiting, None)
            self._stream.forget(waiting)
            raise

    async def _deal(self) -> None:
        while self._stream.wanted:
            for waiting in self._stream.deal(DEALS_A_TURN):
                future = self._futures.pop(waiting, None)
                if future is None or future.done():
                    continue
                if waiting.failure is not None:
                    future.set_exception(waiting.failure)
                else:
                    future.set_result(waiting.rebuilt)
            await asyncio.sleep(0)
