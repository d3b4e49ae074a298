"""One conversation for both servers: what a connection's requests do, whatever carries them.

    conversation = Conversation(tables, protocol, dialect, draining=lambda: drain.draining)
    ending = conversation.admit(session)          # its rate, then its source's: a Refused or None
    ending = await conversation.take(session, data)   # handled, or refused and told why

A transport (tcp.py: lines on TCP; web.py: WebSocket messages) frames, admits and drains; for
each message: its rate, then its source's rate (`admit`), then parse, then handle or refuse
(`take`: a join for a room this worker does not hold first takes its game back from the store,
and the answers wait for what the request wrote to be stored), then the transport waits for
the answers to go out before it reads the next. Every
request is one of protocol.Request, and `handle` has a case for each: mypy --strict fails on
one without (assert_never). The servers word a few refusals differently, as their first clients
learned them; the codes are the same (`Dialect`).
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Collection
from dataclasses import dataclass
from typing import Protocol as Interface
from typing import assert_never

from kelmo_server import events, ops, serving
from kelmo_server.events import Event
from kelmo_server.game import GameSession
from kelmo_server.protocol import (
    Abort,
    Claim,
    Code,
    Computer,
    Join,
    Leave,
    Move,
    Ping,
    Protocol,
    ProtocolError,
    Refused,
    Rematch,
    Request,
    Resign,
    Seek,
    Unseek,
)
from kelmo_server.rooms import Member, Rooms
from kelmo_server.shares import Ticket

PONG: Event = {"event": "pong"}
# Not PONG, so a load balancer's check of a draining server fails.
DRAINING_PONG: Event = {"event": "pong", "draining": True}
GAME_OVER = "the game is over: join a new one"
# A seat's token that takes no seat: its room or its game is gone, or it was never a seat's.
RETURNS = frozenset({Code.NO_ROOM, Code.BAD_TOKEN, Code.GAME_ENDED})
# A join refused while the store of games fails: the store's failure is logged and counted
# where it happened, not as the client's.
NOT_THE_CLIENTS = RETURNS | {Code.STORE_UNAVAILABLE}


class Queue(Interface):
    """The lobby, as the conversation sees it (lobby.Lobby)."""

    def seeking(self, seeker: Session) -> bool: ...

    async def seek(self, seeker: Session, clock: str) -> None: ...

    def unseek(self, seeker: Session) -> None: ...

    def gone(self, seeker: Session) -> None: ...


class Session(Member, Interface):
    """A connection as the conversation sees it: a room's member, its share of its source,
    its own rate, and the game of its last join (kept after that game ends until it joins
    again or leaves)."""

    ticket: Ticket | None
    requests: serving.TokenBucket
    game: GameSession | None
    # When it last sent a request or was sent an event (the transport's monotonic clock).
    heard: float

    def room_for(self, join: Join) -> str:
        """The code of the room `join` is for."""
        ...


@dataclass(frozen=True)
class Dialect:
    """What one server's clients were told in its own words: `not_in_room` for a request that
    needs a room; `in_room` for a join while in one (None: "already in room 'CODE'");
    `rate` the words of the rate limit; `keeps_last_game`: whether a move after one's game
    ended is told that it is over (else, that it needs a room); `closes_for`: the limits whose
    refusal of a request closes the connection (the page then tries again later)."""

    not_in_room: str
    in_room: str | None
    rate: str
    keeps_last_game: bool
    closes_for: frozenset[Code] = frozenset()


ROOMS_DIALECT = Dialect(
    not_in_room="join a room first",
    in_room=None,
    rate="more than {rate:g} requests a second",
    keeps_last_game=False,
    # A game that cannot be taken back from the store just now: the client tries again.
    closes_for=frozenset({Code.STORE_UNAVAILABLE}),
)
WEB_DIALECT = Dialect(
    not_in_room="join a game first",
    in_room="a game is in progress: leave it first",
    rate="more than {rate:g} messages a second",
    keeps_last_game=True,
    # A join that would open a room, refused like a connection refused before its first
    # message.
    closes_for=frozenset({Code.ROOMS, Code.SOURCE_ROOMS, Code.DRAINING, Code.STORE_UNAVAILABLE}),
)


class Conversation:
    """The requests of every connection of one worker, against its `tables`."""

    def __init__(
        self,
        tables: Rooms,
        protocol: Protocol,
        dialect: Dialect,
        *,
        rate: float,
        draining: Callable[[], bool] = lambda: False,
        lobby: Queue | None = None,
        controls: Collection[str] = (),
    ) -> None:
        self.tables = tables
        self.lobby = lobby
        self.controls = tuple(controls)
        # The lobby's seeks under way (their answers come from the store).
        self.seeks: set[asyncio.Task[None]] = set()
        self.protocol = protocol
        self.dialect = dialect
        self.rate = rate
        self.draining = draining

    def idle_left(self, session: Session, now: float, idle: float) -> float | None:
        """Seconds the session may stay silent before the idle limit closes it: `idle` from
        what it last sent or was told. None while it waits on others (a watcher, the seat not
        to move): nobody loses a game for waiting."""
        if self.tables.waiting(session):
            return None
        return session.heard + idle - now

    def admit(self, session: Session) -> Refused | None:
        """Counts one message of the session's against its rate, then its source's; the
        refusal that closes the connection when it is over either."""
        if not session.requests.take():
            words = self.dialect.rate.format(rate=self.rate)
            return Refused(Code.RATE, f"{words}: closing")
        over = session.ticket.request() if session.ticket is not None else None
        if over is not None:
            return Refused(Code.SOURCE_RATE, over.message)
        return None

    def parse(self, session: Session, data: str | bytes) -> Request | None:
        """The request `data` holds, or None once the session is told why there is none."""
        try:
            return self.protocol.parse(data)
        except ProtocolError as problem:
            self.refuse(session, problem)
            return None

    async def take(
        self,
        session: Session,
        data: str | bytes,
        elsewhere: Callable[[Join], bool] = lambda join: False,
    ) -> ProtocolError | Join | None:
        """One message of the session's, once admitted: parsed, then handled, or refused with
        its reason told. The refusal that closes the connection (a Refused for a limit, or a
        return the store cannot serve just now); the Join that `elsewhere`
        says is for a room of another process (nothing is done with it here); else None."""
        request = self.parse(session, data)
        if request is None:
            return None
        if isinstance(request, Join) and elsewhere(request):
            return request
        tables = self.tables
        if (
            tables.journal is not None
            and not tables.playing(session)
            and not tables.told_all(session)
        ):
            # Its room was closed or given up a moment ago: it hears how before it is answered.
            await tables.journal.settled()
        try:
            if isinstance(request, Join) and self.tables.place(session) is None:
                code = session.room_for(request)
                await self.tables.load(code, request.token)
                if request.token is not None:
                    await self.tables.refresh(code, request.token)
                if session.ticket is not None and session.ticket.closed:
                    return None  # gone while its room was looked for
            self.handle(session, request)
        except ProtocolError as problem:
            if problem.code in self.dialect.closes_for:
                self.log(session, problem)
                return problem
            self.refuse(session, problem)
        if self.tables.journal is not None:
            await self.tables.journal.settled()
        return None

    def refuse(self, session: Session, problem: ProtocolError) -> None:
        """Logs and tells the session why its request was refused."""
        self.log(session, problem)
        session.deliver([events.problem(problem)])

    def log(self, session: Session, problem: ProtocolError) -> None:
        """The refusal on the log and in the metrics, as what it is: a limit's, a seat's
        return that finds no seat (its token stale: the client broke no rule), or a protocol
        error."""
        place = self.tables.place(session)
        log = session.log.bind(room=place.table.code) if place else session.log
        if problem.code in NOT_THE_CLIENTS:
            log.info("return refused", code=problem.code, reason=str(problem))
        else:
            ops.problem(log, problem)

    def handle(self, session: Session, request: Request) -> None:
        """Carries out one request; what comes of it is delivered to everyone it concerns.
        ProtocolError (Refused for a limit) when the room refuses it: the caller tells the
        session (`refuse`), or closes it for a limit."""
        tables = self.tables
        placed = tables.place(session) is not None
        match request:
            case Ping():
                session.deliver([DRAINING_PONG if self.draining() else PONG])
            case Join():
                if placed and self.dialect.in_room is not None:
                    raise ProtocolError(self.dialect.in_room, Code.IN_ROOM)
                code = session.room_for(request)
                if not placed:
                    session.game = None
                tables.join(session, code, request, session.ticket)
                place = tables.place(session)
                if place is not None and self.dialect.keeps_last_game:
                    session.game = place.table.game
            case Move(move=move):
                if not placed:
                    if session.game is not None and session.game.over:
                        raise ProtocolError(GAME_OVER, Code.GAME_OVER)
                    raise ProtocolError(self.dialect.not_in_room, Code.NOT_IN_ROOM)
                tables.move(session, move)
            case Computer():
                if not placed:
                    raise ProtocolError(self.dialect.not_in_room, Code.NOT_IN_ROOM)
                tables.computer(session)
            case Seek(clock=clock):
                self.seek(session, clock, placed)
            case Unseek():
                if self.lobby is None or not self.lobby.seeking(session):
                    raise ProtocolError("not in the lobby's queue", Code.NOT_SEEKING)
                self.lobby.unseek(session)
            case Resign():
                if not placed:
                    raise ProtocolError(self.dialect.not_in_room, Code.NOT_IN_ROOM)
                tables.resign(session)
            case Abort():
                if not placed:
                    raise ProtocolError(self.dialect.not_in_room, Code.NOT_IN_ROOM)
                tables.abort(session)
            case Claim():
                if not placed:
                    raise ProtocolError(self.dialect.not_in_room, Code.NOT_IN_ROOM)
                tables.claim(session)
            case Rematch():
                tables.rematch(session)
            case Leave():
                game, session.game = session.game, None
                tables.forget_end(session)
                if placed:
                    tables.leave(session)
                elif game is not None:
                    # Its game ended on another's move: it leaves what is left of it.
                    session.deliver([events.left()])
                else:
                    raise ProtocolError(self.dialect.not_in_room, Code.NOT_IN_ROOM)
            case _:
                assert_never(request)

    def seek(self, session: Session, clock: str, placed: bool) -> None:
        """Queues the session in the lobby; what becomes of it comes from the lobby
        ("seeking", then "paired"), or its refusal is told."""
        if self.lobby is None:
            raise ProtocolError("this server keeps no games, so it has no lobby")
        if placed or self.lobby.seeking(session):
            raise ProtocolError("in a room or the lobby already", Code.SEEKING)
        if clock not in self.controls:
            raise ProtocolError(f"the time controls here are {', '.join(self.controls)}")
        task = asyncio.ensure_future(self.lobby.seek(session, clock))
        self.seeks.add(task)

        def done(task: asyncio.Task[None]) -> None:
            self.seeks.discard(task)
            problem = None if task.cancelled() else task.exception()
            if isinstance(problem, ProtocolError):
                self.refuse(session, problem)
            elif problem is not None:
                session.log.error("seek failed", reason=repr(problem))

        task.add_done_callback(done)

    def gone(self, session: Session) -> None:
        """The session's connection closed: it leaves the lobby's queue."""
        if self.lobby is not None:
            self.lobby.gone(session)
