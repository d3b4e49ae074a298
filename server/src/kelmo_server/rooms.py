"""Rooms people share, for both servers: who sits where, whose turn it is, who sees what.

    tables = Rooms(limits, position=events.board)
    tables.join(member, "sala-1", request, ticket)   # a seat or a place to watch; events delivered
    tables.move(member, "B3")                       # the seat to move only
    tables.gone(member)                             # its connection closed: the seat waits

A room has a code and one of three kinds:
- "computer": a person against the computer (the servers' first and default kind);
- "person": two people; the first gets A, which moves first, the second B;
- "watch": the computer against itself, one move every `watch_pace` seconds.
Anyone else who joins a room watches it: watchers see every move and never move.

Each seat a person takes has a secret token, sent once in "joined". A join with the token gets
the seat back, with the whole state: the board, the moves so far, whose turn. A seat whose
connection closes is away for `seat_grace` seconds and the others are told; if its player is not
back by then, the game ends: in a person room the one who stayed wins ("A left the game"), and
a computer room closes without a result. A server whose clients do not come back (the room
server's older ones) closes a computer room at once instead: `hold_computer_games`. Leaving a
person game in progress loses it the same way.
A person room whose second seat is still free waits (nobody gets "turn"); its player may let
the computer take the free seat (`computer`), which the page offers after `opponent_wait`
seconds.

Every room ends when its game does: everyone in it is told "over" and the code is free again,
so joining it once more deals a new game. What the limits hold: creating a room takes one of
`capacity` and one of its creator's source's rooms (shares.RoomHold), both kept until the room
closes; a watcher or a second player holds only its connection. A room nobody is in (every seat
away) counts in a share of its own instead (shares.Vacancies), and is closed early when that
share is full.
A draining server creates no room, but seats, returns and watchers of its rooms still join.

With a store of games (`journal`), every game but one the computer plays against itself is
written there as it goes (its start, each seat, each move, its end), and nothing of it is told
before what came before is stored (journal.py). A join for a room this worker does not hold
first looks for the room's unfinished game in the store (`load`): it is rebuilt and its seats
wait for their tokens, each for `seat_grace` from then. A server that stops, and a room whose
write the store refused or another owner made impossible, gives its games up unfinished
(`unload`): their players are told to reconnect and take them back wherever they do.

A `Member` is one connection as the room sees it: `deliver` queues events for it in order and
never blocks, so one member's events can be sent from another's request. Requests the rules of
the room refuse raise ProtocolError (the server tells the member); a move the rules of the game
refuse is a "rejected" event, to the mover only.
"""

from __future__ import annotations

import asyncio
import functools
import hashlib
import hmac
import secrets
import time
from collections import OrderedDict
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any, Literal, NoReturn, Protocol

from kelmo_server import events, logs, metrics, ops
from kelmo_server.clocks import Clock, TimeControl, ran_out
from kelmo_server.events import Event, Position, Told, counted
from kelmo_server.game import GameSession, left_the_game, name, player_named
from kelmo_server.journal import Journal
from kelmo_server.limits import Capacity, Limits
from kelmo_server.protocol import (
    DRAINING,
    MOVED_ELSEWHERE,
    SEAT_TAKEN,
    SERVER_RESTARTING,
    SHUTTING_DOWN,
    SIDES,
    STORE_UNAVAILABLE,
    WATCHING,
    Code,
    Join,
    Kind,
    ProtocolError,
    Refused,
)
from kelmo_server.rebuild import Rebuilder, RebuildFailure, deal_of
from kelmo_server.shares import Refusal, RoomHold, Ticket, Vacancies, Vacancy
from kelmo_server.store import (
    Claim,
    End,
    GameRecord,
    NewGame,
    Release,
    Result,
    StoreError,
    new_game_id,
    token_sha256,
)
from kelmo_server.store import Move as MoveWrite
from kelmo_server.store import Seat as SeatWrite

SeatState = Literal["here", "away", "free", "computer"]
OTHER_SIDE = {"A": "B", "B": "A"}
# Bytes of randomness in a seat's token: as many as a session cookie's.
TOKEN_BYTES = 18
# How long the end of a game is kept for its seats to be told when they come back, and for how
# many seats at most (the oldest are forgotten first): a few hours of a full worker's games.
ENDED_KEPT = 900.0
ENDED_LIMIT = 20_000

# Why a vacant room closed before its seats' grace was up (shares.Vacancies).
LEFT_EMPTY = "the room was left empty"
# What a member is told when its room's game is given up but kept, by the code it is told with.
KEPT = {
    Code.SERVER_RESTARTING: SERVER_RESTARTING,
    Code.MOVED_ELSEWHERE: MOVED_ELSEWHERE,
    Code.STORE_UNAVAILABLE: STORE_UNAVAILABLE,
}
# What had stopped a game taken back from the store (kelmo_games_resumed_total{cause}): a
# server that stopped wrote RESTART; nothing was written when it was killed or lost the store.
RESTART, LOST = "restart", "lost"
# The end of a stored game that cannot be rebuilt (its moves no longer replay): its room deals
# anew rather than stay unplayable.
NOT_REBUILT = "the stored game could not be rebuilt"
# How many times a join tries to take a game back while other owners keep claiming it first.
CLAIMS = 3
# A game ended before each side moved, by a player or by a first move that never came.
ABORTED = "aborted"
# The longest wait before a claim once the opponent closed its page (--claim-after otherwise).
CLAIM_AFTER_CLOSED = 5.0
# How many rematches each player of a game may offer, so that offers cannot pester.
REMATCH_OFFERS = 3


def resigned(side: str) -> str:
    return f"{side} resigned"


def claimed(away: str, claimer: str) -> str:
    return f"{away} was away: {claimer} claimed the win"


@dataclass(frozen=True)
class Ended:
    """How a game ended, kept for a seat that comes back to it, until `until` (the clock's)."""

    winner: str | None
    reason: str
    until: float


def ended_key(code: str, digest: str) -> bytes:
    """The key of a seat's ended game: its room and the digest of its token."""
    return hashlib.sha256(f"{code}\0{digest}".encode()).digest()


class Member(Protocol):
    """One connection in a room."""

    log: logs.Log

    def deliver(self, events: list[Event]) -> None:
        """Queues `events` to be sent, after those queued before; never blocks."""

    def restart(self, code: Code, message: str) -> None:
        """Its room's game is kept but no longer played here: tells it why (`code`, one of
        KEPT) after what is queued, then closes the connection so that its client reconnects
        with its seat's token."""


class Scheduler(Protocol):
    def __call__(self, delay: float, callback: Callable[[], None]) -> asyncio.TimerHandle: ...


def later(delay: float, callback: Callable[[], None]) -> asyncio.TimerHandle:
    return asyncio.get_running_loop().call_later(delay, callback)


@dataclass(eq=False)
class Seat:
    side: str
    # The SHA-256 of its person's token (store.token_sha256): nothing kept takes a seat.
    digest: str = ""
    member: Member | None = None
    computer: bool = False
    # Its player was away for the whole grace time.
    expired: bool = False
    # When its player went away (the rooms' clock), and whether by closing its page.
    away_at: float = 0.0
    closed_page: bool = False
    # The timer that ends the seat's game while it is away.
    away: asyncio.TimerHandle | None = None

    @property
    def state(self) -> SeatState:
        if self.computer:
            return "computer"
        if not self.digest:
            return "free"
        return "away" if self.member is None else "here"

    def holds(self, token: str) -> bool:
        return bool(self.digest) and hmac.compare_digest(self.digest, token_sha256(token))


@dataclass(eq=False)
class Room:
    code: str
    kind: Kind
    game: GameSession
    log: logs.Log
    seats: dict[str, Seat]
    # What the room holds of the limits, given back when it closes.
    release: Callable[[], None]
    watchers: list[Member] = field(default_factory=list)
    pacer: asyncio.TimerHandle | None = None
    # Its creator's share of rooms, and its place among the vacant rooms while nobody is in it.
    hold: RoomHold | None = None
    vacancy: Vacancy | None = None
    # Its game's id in the store (None: not stored), and the epoch this worker holds it at.
    id: str | None = None
    epoch: int = 0
    # A game between two people may have clocks: its timer fires when the running side's time
    # is up; the first-move timer aborts a clocked game whose side to move never begins.
    clock: Clock | None = None
    flag: asyncio.TimerHandle | None = None
    first_move: tuple[int, asyncio.TimerHandle] | None = None

    @property
    def ready(self) -> bool:
        """Whether both seats are filled, so the game goes on."""
        return all(seat.state != "free" for seat in self.seats.values())

    @property
    def seat_to_move(self) -> Seat:
        return self.seats[name(self.game.to_move)]

    def viewers(self) -> Iterator[tuple[Member, str | None]]:
        """Everyone in the room, each with the side it plays (None: watching)."""
        for seat in self.seats.values():
            if seat.member is not None:
                yield seat.member, seat.side
        for watcher in self.watchers:
            yield watcher, None


@dataclass(eq=False)
class Offers:
    """A finished game between two people whose players may play again, sides swapped."""

    players: dict[Member, str]
    kind: Kind
    depth: int
    clock: str | None
    offered: set[str] = field(default_factory=set)
    count: dict[str, int] = field(default_factory=dict)


@dataclass(frozen=True)
class Place:
    """Where a member is: its room, and its side there (None: watching)."""

    table: Room
    side: str | None


class Rooms:
    """One worker's shared rooms, by code. `position` tells the board in each event that carries
    it; `extra` are fields the server adds to each "joined"; `gloss` adds the English gloss to a
    rejection; `capacity` counts the worker's rooms; `draining` says whether new rooms are
    refused."""

    def __init__(
        self,
        limits: Limits,
        position: Position = events.board,
        *,
        capacity: Capacity | None = None,
        draining: Callable[[], bool] = lambda: False,
        extra: dict[str, Any] | None = None,
        gloss: bool = False,
        hold_computer_games: bool = True,
        schedule: Scheduler = later,
        clock: Callable[[], float] = time.monotonic,
        journal: Journal | None = None,
        wall: Callable[[], float] = time.time,
    ) -> None:
        self.limits = limits
        self.position = position
        self.capacity = capacity or Capacity(limits.max_rooms)
        self.draining = draining
        self.extra = extra or {}
        self.gloss = gloss
        self.hold_computer_games = hold_computer_games
        self.schedule = schedule
        self.clock = clock
        self.rooms: dict[str, Room] = {}
        self.places: dict[Member, Place] = {}
        self.vacancies = Vacancies(self.capacity, limits.shares.rooms, limits.max_rooms)
        # The ends of games whose seats may come back, by token_key, oldest first.
        self.ended: OrderedDict[bytes, Ended] = OrderedDict()
        # Those still connected who saw a room's game end, by code, to be told of the next.
        self.saw_end: dict[str, set[Member]] = {}
        self.saw: dict[Member, str] = {}
        # Called when a room closes (a drain counts the games left).
        self.closed: Callable[[], None] = lambda: None
        # The store's side: its writes, the rooms by game id, the loads under way by code.
        self.journal = journal
        self.wall = wall
        self.rebuilder = Rebuilder()
        self.stored: dict[str, Room] = {}
        self.loading: dict[str, asyncio.Future[None]] = {}
        # How many things not yet told each member waits for (they wait for the store).
        self.untold: dict[Member, int] = {}
        # The rematches that may be offered, by room code.
        self.offers: dict[str, Offers] = {}
        # Who is yet to hear how a stored game ended or was given up, by game id, until that
        # end is stored: should the store refuse it (another owner), they are told to
        # reconnect instead.
        self.closing: dict[str, list[Member]] = {}
        if journal is not None:
            journal.lost = self.lost

    # -- what the servers ask ----------------------------------------------------------------

    def place(self, member: Member) -> Place | None:
        return self.places.get(member)

    def playing(self, member: Member) -> bool:
        """Whether the member sits in, or watches, a game in progress."""
        return member in self.places

    def waiting(self, member: Member) -> bool:
        """Whether the member waits on others: it watches, or sits in a room whose move is the
        other seat's (or whose other seat is still free). The side to move, and a connection
        in no room, wait on nobody."""
        place = self.places.get(member)
        if place is None:
            return False
        table = place.table
        return place.side is None or not table.ready or table.seat_to_move.side != place.side

    def in_progress(self) -> int:
        return len(self.rooms)

    def join(self, member: Member, code: str, request: Join, ticket: Ticket | None) -> None:
        """Seats `member` in room `code` as `request` asks, or lets it watch, and delivers it
        "joined" and what follows. ProtocolError (Refused for a limit) when it may not."""
        if member in self.places:
            raise ProtocolError(f"already in room {self.places[member].table.code!r}", Code.IN_ROOM)
        table = self.rooms.get(code)
        if request.token is not None:
            token = request.token
            seat = (
                None
                if table is None
                else next((s for s in table.seats.values() if s.holds(token)), None)
            )
            if seat is None:
                self.refuse_return(code, token, table is not None)
            assert table is not None and seat is not None
            self.forget_end(member)
            self.take_back(member, table, seat)
            return
        self.forget_end(member)
        kind = request.kind
        if table is not None and kind == "computer" and orphaned(table):
            # Its player never learned its seat (gone before "joined" reached it): the game
            # nobody can take back gives way to this one.
            self.close(table, ABORTED)
            table = None
        if table is None:
            table = self.open(code, kind, request, member, ticket)
            if kind == "watch":
                self.watch(member, table)
                self.pace(table)
            else:
                side = request.side if kind == "computer" else "A"
                self.sit(member, table, table.seats[side])
            return
        if kind == "computer":
            raise ProtocolError(f"room {code!r} is taken", Code.ROOM_TAKEN)
        free = [seat for seat in table.seats.values() if seat.state == "free"]
        if kind == "person" and free:
            self.sit(member, table, free[0])
        else:
            self.watch(member, table)

    def move(self, member: Member, move: str) -> None:
        table, side = self.seat_of(member)
        game = table.game
        if side is None:
            raise ProtocolError("watchers cannot move", Code.WATCHING)
        if not table.ready:
            raise ProtocolError("no opponent yet: the game starts when one joins", Code.NO_OPPONENT)
        if name(game.to_move) != side:
            raise ProtocolError(
                f"not your turn: {name(game.to_move)} is to move", Code.NOT_YOUR_TURN
            )
        rejection = game.play(move)
        if rejection is not None:
            self.send(table, member, [events.rejected(rejection, gloss=self.gloss)])
            return
        self.tell_move(table)
        self.go_on(table)

    def computer(self, member: Member) -> None:
        """Lets the computer take the free seat of the member's person room."""
        table, side = self.seat_of(member)
        free = [seat for seat in table.seats.values() if seat.state == "free"]
        if side is None or not free:
            raise ProtocolError("no free seat for the computer", Code.NO_FREE_SEAT)
        seat = free[0]
        seat.computer = True
        table.kind = "computer"
        table.game.human = player_named(side)
        if table.id is not None and self.journal is not None:
            self.journal.write(SeatWrite(table.id, seat.side, None, self.wall(), table.epoch))  # type: ignore[arg-type]
        self.tell_others(table, member, [seat_event(seat, self.limits)])
        self.go_on(table)

    def resign(self, member: Member) -> None:
        """The member gives its game up: the other side wins, at once."""
        table, side = self.playing_seat(member)
        table.game.forfeit(player_named(side), resigned(side))
        self.close(table)

    def abort(self, member: Member) -> None:
        """Ends the member's game without a result, if each side has not moved yet."""
        table, _ = self.playing_seat(member)
        if table.game.plies >= len(SIDES):
            raise ProtocolError("each side has moved: resign instead", Code.CANNOT_ABORT)
        self.close(table, ABORTED)

    def claim(self, member: Member) -> None:
        """The member wins a game between people whose other seat has been away long
        enough (claim_wait)."""
        table, side = self.playing_seat(member)
        other = table.seats[OTHER_SIDE[side]]
        if table.kind != "person" or other.state != "away":
            raise ProtocolError(f"{other.side} is not away", Code.CANNOT_CLAIM)
        wait = claim_wait(other, self.limits)
        away = self.clock() - other.away_at
        if away < wait:
            raise ProtocolError(
                f"{other.side} has been away {away:.0f} s: a claim needs {wait:g} s",
                Code.CANNOT_CLAIM,
            )
        table.game.forfeit(player_named(other.side), claimed(other.side, side))
        self.close(table)

    def rematch(self, member: Member) -> None:
        """At the end of a game between two people, offers the other a new game in the same
        room with the sides swapped, or accepts its offer: both are then seated anew."""
        if member in self.places:
            raise ProtocolError("a game is in progress", Code.NO_REMATCH)
        code = self.saw.get(member)
        offers = self.offers.get(code) if code is not None else None
        if code is None or offers is None or member not in offers.players:
            raise ProtocolError("no game just ended to play again", Code.NO_REMATCH)
        side = offers.players[member]
        made = offers.count.get(side, 0)
        if side in offers.offered or made >= REMATCH_OFFERS:
            raise ProtocolError("a rematch is offered already", Code.NO_REMATCH)
        offers.offered.add(side)
        offers.count[side] = made + 1
        if len(offers.offered) < len(SIDES):
            offer = Told({"event": "rematch", "by": side})
            for player in offers.players:
                player.deliver([offer])
            return
        del self.offers[code]
        swapped = sorted(offers.players.items(), key=lambda player: OTHER_SIDE[player[1]])
        for player, _ in swapped:
            self.forget_end(player)
        first = swapped[0][0]
        request = Join(room=code, depth=offers.depth, kind="person", clock=offers.clock)
        table = self.open(code, "person", request, first, None)
        for player, was in swapped:
            self.sit(player, table, table.seats[OTHER_SIDE[was]])

    def playing_seat(self, member: Member) -> tuple[Room, str]:
        table, side = self.seat_of(member)
        if side is None:
            raise ProtocolError("watchers cannot play", Code.WATCHING)
        return table, side

    def leave(self, member: Member) -> None:
        """The member leaves its room. A seat of a person game in progress loses it; a computer
        room closes; a person alone closes the room it waited in."""
        table, side = self.seat_of(member)
        started = table.kind == "person" and table.ready
        self.unseat(member, table, side)
        self.send(table, member, [events.left()])
        if side is None:
            self.forget_watcher(table)
            self.occupancy(table)
        elif started:
            table.game.forfeit(player_named(side))
            self.close(table)
        else:
            why = "left" if table.kind == "computer" else left_the_game(player_named(side))
            self.close(table, why)

    def gone(
        self, member: Member, why: str = "connection closed", *, closed_page: bool = False
    ) -> None:
        """The member's connection closed: a watcher just goes; a seat is away for the grace
        time, and the others are told. A game against the computer closes at once (`why`)
        unless the tables hold those too. `closed_page`: its player said it was going (the
        page closed), after which the other may claim the win sooner."""
        self.forget_end(member)
        place = self.places.get(member)
        if place is None:
            return
        table, side = place.table, place.side
        self.unseat(member, table, side)
        if side is None:
            self.forget_watcher(table)
            self.occupancy(table)
            return
        # Nor while the server drains: a closed tab's game must not hold the drain. A stored
        # game nobody is left in waits in the store instead.
        if self.draining() and table.id is not None and not self.anyone_in(table):
            self.unload(table, Code.SERVER_RESTARTING, RESTART)
            return
        if table.kind == "computer" and (not self.hold_computer_games or self.draining()):
            self.close(table, why)
            return
        seat = table.seats[side]
        seat.away_at, seat.closed_page = self.clock(), closed_page
        seat.away = self.schedule(self.limits.seat_grace, lambda: self.expire(table, seat))
        table.log.info("seat away", side=side, grace=self.limits.seat_grace)
        self.tell_others(table, None, [seat_event(seat, self.limits)])
        self.occupancy(table)

    def drain(self) -> None:
        """A drain begins: each game against the computer whose player is away ends now,
        rather than hold the drain for its grace; a stored game nobody is in waits in the
        store."""
        for table in list(self.rooms.values()):
            if table.id is not None and not self.anyone_in(table):
                self.unload(table, Code.SERVER_RESTARTING, RESTART)
            elif table.kind == "computer" and any(s.state == "away" for s in table.seats.values()):
                self.close(table, SHUTTING_DOWN)

    def close_all(self, why: str) -> None:
        """Ends every room without a result (the server stops); nobody is told here: the
        server tells its connections itself. A stored game is given up unfinished instead,
        and its members told to reconnect (server_restarting)."""
        closed, self.closed = self.closed, lambda: None
        try:
            for table in list(self.rooms.values()):
                if table.id is not None:
                    self.unload(table, Code.SERVER_RESTARTING, RESTART)
                else:
                    self.close(table, why, tell=False)
        finally:
            self.closed = closed
        # Once, after every player was told to reconnect: a draining server then lets go of
        # everyone left.
        self.after(None, closed)

    def anyone_in(self, table: Room) -> bool:
        return next(table.viewers(), None) is not None

    # -- rooms -------------------------------------------------------------------------------

    def open(
        self, code: str, kind: Kind, request: Join, member: Member, ticket: Ticket | None
    ) -> Room:
        if self.draining():
            raise Refused(Code.DRAINING, DRAINING)
        hold = ticket.hold_room() if ticket is not None else None
        if isinstance(hold, Refusal):
            raise Refused(Code.SOURCE_ROOMS, hold.message)
        if not self.capacity.take():
            if hold is not None:
                hold.give_back()
            raise Refused(Code.ROOMS, rooms_full(self.capacity))

        def release() -> None:
            self.capacity.give_back()
            if hold is not None:
                hold.give_back()

        human = player_named(request.side) if kind == "computer" else None
        game = metrics.TimedSession(request.depth, self.limits.max_plies, human, room=code)
        seats = {side: Seat(side) for side in SIDES}
        if kind == "watch":
            for seat in seats.values():
                seat.computer = True
        elif kind == "computer":
            seats[OTHER_SIDE[request.side]].computer = True
        table = Room(code, kind, game, member.log.bind(room=code), seats, release)
        table.hold = hold if isinstance(hold, RoomHold) else None
        if kind == "person" and request.clock is not None:
            table.clock = Clock(TimeControl.parse(request.clock), self.clock(), running=None)
        self.rooms[code] = table
        if self.journal is not None and kind != "watch":
            table.id = new_game_id()
            self.stored[table.id] = table
            now = self.wall()
            computers = tuple(
                SeatWrite(table.id, seat.side, None, now)  # type: ignore[arg-type]
                for seat in seats.values()
                if seat.computer
            )
            self.journal.write(
                NewGame(
                    table.id,
                    code,
                    kind,
                    game.depth,
                    game.max_plies,
                    deal_of(game.picture()),
                    now,
                    computers,
                    request.clock if table.clock is not None else None,
                )
            )
            self.after(table.id, functools.partial(self.journal.hold, table.id, 0))
        ops.game_started(table.log, game, kind)
        # Whoever saw the last game here end is not left on its result, nor offered it again.
        self.offers.pop(code, None)
        new_game = Told({"event": "new_game", "room": code, "opponent": kind})
        for seen in self.saw_end.pop(code, set()):
            del self.saw[seen]
            self.send(table, seen, [new_game])
        return table

    def close(self, table: Room, why: str | None = None, *, tell: bool = True) -> None:
        """Closes the room: everyone still in it is told "over" (a result, or `why` when the
        game has none), every timer is stopped and what the room held is given back."""
        if self.rooms.get(table.code) is not table:
            return
        del self.rooms[table.code]
        if table.game.over:
            why = None
        ended = events.over(table.game, why)
        if table.id is not None:
            ended["game"] = table.id
            self.write_end(table, ended)
        over = Told(ended)
        players = {
            seat.member: seat.side for seat in table.seats.values() if seat.member is not None
        }
        if table.id is not None and tell:
            self.hear_end(table.id, [member for member, _ in table.viewers()])
        for member, _ in list(table.viewers()):
            if tell:
                self.send(table, member, [over])
                self.saw[member] = table.code
                self.saw_end.setdefault(table.code, set()).add(member)
            del self.places[member]
        if tell and table.kind == "person" and len(players) == 2:
            control = None if table.clock is None else table.clock.control.text
            self.offers[table.code] = Offers(players, table.kind, table.game.depth, control)
        self.remember_end(table, over)
        self.stop(table)
        ops.game_ended(table.log, table.game, why)
        self.after(None, self.closed)

    def write_end(self, table: Room, over: Event) -> None:
        assert table.id is not None and self.journal is not None
        del self.stored[table.id]
        self.journal.let_go(table.id)
        winner = over["winner"]
        result: Result | None = (
            winner if winner is not None else ("draw" if table.game.over else None)
        )
        self.journal.write(
            End(table.id, table.game.plies, result, over["reason"], self.wall(), table.epoch)
        )

    def stop(self, table: Room) -> None:
        """Stops the room's timers and gives back what it held."""
        for seat in table.seats.values():
            if seat.away is not None:
                seat.away.cancel()
        if table.flag is not None:
            table.flag.cancel()
        if table.first_move is not None:
            table.first_move[1].cancel()
        if table.pacer is not None:
            table.pacer.cancel()
        if table.vacancy is not None:
            table.vacancy.end()
        table.release()

    def unload(self, table: Room, code: Code, cause: str | None) -> None:
        """Gives the stored game up unfinished: it stays in the store as it was last stored,
        and everyone in the room is told `code` and to reconnect, after what the room told
        them before when that was stored. `cause` is written for whoever takes it back (None:
        nothing more can be written: the store failed, or another owner holds it)."""
        if self.rooms.get(table.code) is not table:
            return
        assert table.id is not None and self.journal is not None
        del self.rooms[table.code]
        del self.stored[table.id]
        self.journal.let_go(table.id)
        if cause is not None:
            self.journal.write(Release(table.id, cause, self.wall(), table.epoch))
            self.hear_end(table.id, [member for member, _ in table.viewers()])
        for member, _ in list(table.viewers()):
            del self.places[member]
            if cause is None:
                # What waited for the lost writes is never told.
                self.untold.pop(member, None)
                member.restart(code, KEPT[code])
            else:
                self.tell_later(
                    table.id, member, functools.partial(member.restart, code, KEPT[code])
                )
        self.stop(table)
        ops.game_given_up(table.log, table.game, KEPT[code])
        self.after(None, self.closed)

    def hear_end(self, game: str, members: list[Member]) -> None:
        """`members` are told the game's end (or its giving up) once that is stored."""
        assert self.journal is not None
        self.closing[game] = members

        def stored() -> None:
            self.closing.pop(game, None)

        self.journal.then(game, stored)

    def lost(self, game: str, code: Code) -> None:
        """The store refused the game's writes (`code`: why): its room is given up, and
        those who were to hear of an end the store refused are told to reconnect."""
        table = self.stored.get(game)
        if table is not None:
            self.unload(table, code, None)
        for member in self.closing.pop(game, []):
            self.untold.pop(member, None)
            self.forget_end(member)
            member.restart(code, KEPT[code])

    async def load(self, code: str, token: str | None = None) -> None:
        """Takes back from the store the unfinished game of room `code`, unless this worker
        holds the room or the store has none: its seats wait for their tokens, for the grace
        from now. ProtocolError (store_unavailable) when the store does not answer; Refused
        (rooms) when the worker is full."""
        if self.journal is None or code in self.rooms:
            return
        loading = self.loading.get(code)
        if loading is None:
            loading = self.loading[code] = asyncio.ensure_future(self.take_from_store(code))
            loading.add_done_callback(lambda _: self.loading.pop(code, None))
        await asyncio.shield(loading)
        if token is not None and code not in self.rooms:
            await self.recall_end(code, token)

    async def refresh(self, code: str, token: str) -> None:
        """A seat's token that no seat of the stored game held here takes: if the store's copy
        of that game has the seat (taken by an owner this worker did not hear of), this copy
        is stale: it is given up and taken back anew."""
        table = self.rooms.get(code)
        if self.journal is None or table is None or table.id is None:
            return
        if any(seat.holds(token) for seat in table.seats.values()):
            return
        try:
            record = await self.journal.store.unfinished(code)
        except StoreError as failure:
            self.journal.failed("load", failure)
            raise ProtocolError(STORE_UNAVAILABLE, Code.STORE_UNAVAILABLE) from None
        if (
            record is not None
            and record.id == table.id
            and record.seat_of(token) is not None
            and self.rooms.get(code) is table
        ):
            self.unload(table, Code.MOVED_ELSEWHERE, None)
            await self.load(code, token)

    async def recall_end(self, code: str, token: str) -> None:
        """A seat's token for a room with no game now: how its game ended, if the store has
        it, kept to be told (GAME_ENDED) as if this worker had seen it end."""
        assert self.journal is not None
        digest = token_sha256(token)
        key = ended_key(code, digest)
        if key in self.ended:
            return
        try:
            record = await self.journal.store.seated(code, digest)
        except StoreError as failure:
            self.journal.failed("load", failure)
            raise ProtocolError(STORE_UNAVAILABLE, Code.STORE_UNAVAILABLE) from None
        if record is not None and record.over and record.reason is not None:
            winner = record.result if record.result in SIDES else None
            self.ended[key] = Ended(winner, record.reason, self.clock() + ENDED_KEPT)

    async def take_from_store(self, code: str) -> None:
        assert self.journal is not None
        store = self.journal.store
        for _ in range(CLAIMS):
            try:
                # A write of this room's last game may still be on its way.
                await self.journal.settled()
                record = await store.unfinished(code)
            except StoreError as failure:
                self.journal.failed("load", failure)
                raise ProtocolError(STORE_UNAVAILABLE, Code.STORE_UNAVAILABLE) from None
            self.journal.recovered()
            if record is None or code in self.rooms:
                return
            started = time.perf_counter()
            try:
                game = await self.rebuilder.resume(record, metrics.TimedSession)
            except RebuildFailure as failure:
                log = logs.get("rooms").bind(room=code)
                log.error("rebuild failed", game=record.id, reason=str(failure))
                ended = End(record.id, record.plies, None, NOT_REBUILT, self.wall(), record.epoch)
                self.journal.write(ended)
                return
            if code in self.rooms:
                return
            if not self.capacity.take():
                raise Refused(Code.ROOMS, rooms_full(self.capacity))
            try:
                claimed = await store.commit([Claim(record.id, record.epoch)])
            except StoreError as failure:
                self.capacity.give_back()
                self.journal.failed("load", failure)
                raise ProtocolError(STORE_UNAVAILABLE, Code.STORE_UNAVAILABLE) from None
            if claimed.stale:
                # Another owner took it back meanwhile, or it ended: read it again.
                self.capacity.give_back()
                continue
            self.install(record, game, time.perf_counter() - started)
            return
        raise ProtocolError(MOVED_ELSEWHERE, Code.MOVED_ELSEWHERE)

    def install(self, record: GameRecord, game: GameSession, seconds: float) -> None:
        """The rebuilt game of `record`, claimed at the epoch after its own, as an open room,
        its people's seats away."""
        assert self.journal is not None
        seats = {side: Seat(side) for side in SIDES}
        for side, digest in record.seats.items():
            if digest is None:
                seats[side].computer = True
            else:
                seats[side].digest = digest
        kind: Kind = "computer" if game.human is not None else record.kind
        log = logs.get("rooms").bind(room=record.room)
        table = Room(record.room, kind, game, log, seats, self.capacity.give_back)
        table.id = record.id
        table.epoch = record.epoch + 1
        if record.clock is not None:
            table.clock = resumed_clock(record, game, self.clock())
        self.rooms[record.room] = table
        self.stored[record.id] = table
        self.journal.taken_back(record.id)
        self.journal.hold(record.id, table.epoch)
        ops.game_resumed(log, game, kind, record.released or LOST, seconds)
        for seat in seats.values():
            if seat.state == "away":
                seat.away = self.schedule(
                    self.limits.seat_grace, functools.partial(self.expire, table, seat)
                )
        self.occupancy(table)
        self.arm(table)

    def expire(self, table: Room, seat: Seat) -> None:
        seat.away = None
        if seat.member is not None or self.rooms.get(table.code) is not table:
            return
        seat.expired = True
        stayed = table.seats[OTHER_SIDE[seat.side]]
        if stayed.state == "away" and not stayed.expired:
            return  # both away: the grace of the one still away decides
        if table.kind == "person" and stayed.state == "here":
            table.game.forfeit(player_named(seat.side))
            self.close(table)
        else:
            self.close(table, left_the_game(player_named(seat.side)))

    def remember_end(self, table: Room, over: Event) -> None:
        """Keeps how the game ended for each seat that was away, for ENDED_KEPT seconds: one
        that saw the end, or left, knows it already (and may join afresh with its token)."""
        now = self.clock()
        while self.ended and next(iter(self.ended.values())).until <= now:
            self.ended.popitem(last=False)
        ended = Ended(over["winner"], over["reason"], now + ENDED_KEPT)
        for seat in table.seats.values():
            if seat.digest and (seat.away is not None or seat.expired):
                self.ended[ended_key(table.code, seat.digest)] = ended
        while len(self.ended) > ENDED_LIMIT:
            self.ended.popitem(last=False)

    def refuse_return(self, code: str, token: str, open_here: bool) -> NoReturn:
        """Why a seat's token takes no seat in room `code`: its game ended while it was away
        (with how), or the token holds none."""
        ended = self.ended.get(ended_key(code, token_sha256(token)))
        if ended is not None and ended.until > self.clock():
            raise ProtocolError(
                f"the game in room {code!r} ended while you were away: {ended.reason}",
                Code.GAME_ENDED,
                {"winner": ended.winner, "reason": ended.reason},
            )
        if not open_here:
            raise ProtocolError(f"no room {code!r} here", Code.NO_ROOM)
        raise ProtocolError(f"that token holds no seat in room {code!r}", Code.BAD_TOKEN)

    def forget_end(self, member: Member) -> None:
        """The member joins again or goes: it is no longer told of the next game where its
        last one ended."""
        code = self.saw.pop(member, None)
        if code is not None:
            seen = self.saw_end[code]
            seen.discard(member)
            if not seen:
                del self.saw_end[code]
            offers = self.offers.get(code)
            if offers is not None and member in offers.players:
                del self.offers[code]

    # -- seats and watchers ------------------------------------------------------------------

    def seat_of(self, member: Member) -> tuple[Room, str | None]:
        place = self.places.get(member)
        if place is None:
            raise ProtocolError("join a room first", Code.NOT_IN_ROOM)
        return place.table, place.side

    def unseat(self, member: Member, table: Room, side: str | None) -> None:
        del self.places[member]
        if side is None:
            table.watchers.remove(member)
        else:
            table.seats[side].member = None

    def sit(self, member: Member, table: Room, seat: Seat) -> None:
        """A person takes the free `seat`."""
        token = secrets.token_urlsafe(TOKEN_BYTES)
        seat.digest = token_sha256(token)
        seat.member = member
        self.places[member] = Place(table, seat.side)
        self.occupancy(table)
        if table.kind == "person" and seat.side != "A":
            table.log.info("seat taken", side=seat.side)
        if table.id is not None and self.journal is not None:
            self.journal.write(
                SeatWrite(table.id, seat.side, seat.digest, self.wall(), table.epoch)  # type: ignore[arg-type]
            )
        self.send(table, member, [self.joined(table, seat.side, token)])
        self.tell_others(table, member, [seat_event(seat, self.limits)])
        self.go_on(table)

    def take_back(self, member: Member, table: Room, seat: Seat) -> None:
        """The seat's player is back, on `member`: a connection that still holds the seat loses
        it (the player moved to another tab or device)."""
        previous = seat.member
        if previous is not None:
            del self.places[previous]
            self.send(table, previous, [events.error(SEAT_TAKEN, Code.SEAT_TAKEN)])
        elif seat.away is not None:
            seat.away.cancel()
            seat.away = None
        seat.expired = False
        seat.member = member
        self.places[member] = Place(table, seat.side)
        self.occupancy(table)
        table.log.info("seat back", side=seat.side)
        self.send(table, member, [self.joined(table, seat.side)])
        if previous is None:
            self.tell_others(table, member, [seat_event(seat, self.limits)])
        if not table.game.over and table.ready and table.seat_to_move is seat:
            self.send(table, member, [{**events.turn(table.game), **self.clocks(table)}])

    def watch(self, member: Member, table: Room) -> None:
        if len(table.watchers) >= self.limits.max_watchers:
            watchers = counted(self.limits.max_watchers, "watcher")
            raise Refused(Code.ROOM_FULL, f"room {table.code!r} has {watchers}: no more fit")
        table.watchers.append(member)
        self.places[member] = Place(table, None)
        self.occupancy(table)
        self.send(table, member, [self.joined(table, None)])

    def forget_watcher(self, table: Room) -> None:
        """A room the computer plays against itself closes when its last watcher goes."""
        if table.kind == "watch" and not table.watchers:
            self.close(table, "nobody watching")

    def occupancy(self, table: Room) -> None:
        """Moves an open room into the vacant rooms once nobody is in it, and back once
        someone is."""
        if self.rooms.get(table.code) is not table:
            return
        empty = next(table.viewers(), None) is None
        if empty and table.vacancy is None:
            left_empty = lambda: self.close(table, LEFT_EMPTY)  # noqa: E731
            table.vacancy = self.vacancies.vacate(table.hold, left_empty)
        elif not empty and table.vacancy is not None:
            table.vacancy.fill()
            table.vacancy = None

    # -- the game ----------------------------------------------------------------------------

    def go_on(self, table: Room) -> None:
        """After a move or a change of seats: the computer plays while it is to move (but for
        a watched room, which paces itself), then the person to move is told, or everyone how
        the game ended."""
        game = table.game
        if table.kind != "watch":
            while table.ready and not game.over and table.seat_to_move.computer:
                game.computer_move()
                self.tell_move(table)
        if game.over:
            self.close(table)
            return
        self.arm(table)
        seat = table.seat_to_move
        if table.ready and seat.member is not None and not seat.computer:
            self.send(table, seat.member, [{**events.turn(game), **self.clocks(table)}])

    def pace(self, table: Room) -> None:
        table.pacer = self.schedule(self.limits.watch_pace, lambda: self.step(table))

    def step(self, table: Room) -> None:
        """One move of a room where the computer plays itself."""
        table.pacer = None
        if self.rooms.get(table.code) is not table:
            return
        table.game.computer_move()
        self.tell_move(table)
        if table.game.over:
            self.close(table)
        else:
            self.pace(table)

    def tell_move(self, table: Room) -> None:
        """The last move, to everyone in the room: the position is read once, and the move is
        told once for each side and once for the watchers."""
        game = table.game
        ply = game.history[-1]
        remaining = self.clock_moved(table, name(ply.player))
        if table.id is not None and self.journal is not None:
            self.journal.write(
                MoveWrite(
                    table.id,
                    game.plies - 1,
                    name(ply.player),  # type: ignore[arg-type]
                    ply.move,
                    game.picture(),
                    self.wall(),
                    table.epoch,
                    remaining,
                )
            )
        where = {**self.position(game), **self.clocks(table)}
        told = {side: Told(events.moved(ply, where, viewer=side)) for side in (*SIDES, None)}
        for member, side in table.viewers():
            self.send(table, member, [told[side]])

    # -- clocks ------------------------------------------------------------------------------

    def clock_moved(self, table: Room, mover: str) -> float | None:
        """The clocks after `mover`'s move: first moves are not timed (the first-move limit
        holds them); the clock starts once each side has moved. The mover's seconds left."""
        clock = table.clock
        if clock is None:
            return None
        now, plies = self.clock(), table.game.plies
        if plies > len(SIDES):
            return clock.moved(mover, now)
        if plies == len(SIDES):
            clock.running, clock.since = name(table.game.to_move), now
        return clock.remaining[mover]

    def clocks(self, table: Room) -> Event:
        """The clocks' fields of an event: none for a game without a clock."""
        if table.clock is None:
            return {}
        return {"clocks": table.clock.shown(self.clock())}

    def arm(self, table: Room) -> None:
        """Sets the timers of a clocked game after a move or a change of seats: the running
        side's flag, and, before each side has moved, the first-move limit of the side to
        move (kept while the same move is awaited)."""
        clock = table.clock
        if clock is None or table.game.over or not table.ready:
            return
        if table.flag is not None:
            table.flag.cancel()
            table.flag = None
        due = clock.due(self.clock())
        if due is not None:
            table.flag = self.schedule(due, functools.partial(self.time_up, table))
        plies = table.game.plies
        if table.first_move is not None and table.first_move[0] != plies:
            table.first_move[1].cancel()
            table.first_move = None
        if plies < len(SIDES) and table.first_move is None:
            limit = self.limits.first_move_seconds
            timer = self.schedule(limit, functools.partial(self.no_first_move, table, plies))
            table.first_move = (plies, timer)

    def time_up(self, table: Room) -> None:
        table.flag = None
        clock = table.clock
        if self.rooms.get(table.code) is not table or clock is None:
            return
        side = clock.flag(self.clock())
        if side is None:
            self.arm(table)  # woken a little early
            return
        clock.stop(self.clock())
        table.game.forfeit(player_named(side), ran_out(side))
        self.close(table)

    def no_first_move(self, table: Room, plies: int) -> None:
        table.first_move = None
        if self.rooms.get(table.code) is table and table.game.plies == plies:
            self.close(table, ABORTED)

    def tell_others(self, table: Room, member: Member | None, told: list[Event]) -> None:
        told = [Told(event) for event in told]
        for viewer, _ in table.viewers():
            if viewer is not member:
                self.send(table, viewer, told)

    def send(self, table: Room, member: Member, told: list[Event]) -> None:
        """Delivers `told` to the member once the room's writes so far are stored."""
        if table.id is None or self.journal is None:
            member.deliver(told)
        else:
            self.tell_later(table.id, member, functools.partial(member.deliver, told))

    def tell_later(self, game: str, member: Member, action: Callable[[], None]) -> None:
        """Does `action`, which tells `member` something of `game`, once the writes so far are
        stored; until then the member counts as not told all (`told_all`)."""
        assert self.journal is not None
        self.untold[member] = self.untold.get(member, 0) + 1

        def told() -> None:
            left = self.untold.pop(member, 1) - 1
            if left:
                self.untold[member] = left
            action()

        self.journal.then(game, told)

    def told_all(self, member: Member) -> bool:
        """Whether everything its rooms told the member has gone to it (a draining server
        lets go of a connection only then)."""
        return member not in self.untold

    def after(self, game: str | None, action: Callable[[], None]) -> None:
        """Does `action` once the writes so far are stored (dropped when `game` is lost)."""
        if self.journal is None:
            action()
        else:
            self.journal.then(game, action)

    def joined(self, table: Room, side: str | None, token: str | None = None) -> Event:
        """The whole state of the room for a newcomer on `side` (None: watching)."""
        game = table.game
        event: Event = {
            "event": "joined",
            "room": table.code,
            "depth": game.depth,
            "side": side or WATCHING,
        }
        if table.id is not None:
            event["game"] = table.id
        event.update(self.extra)
        event.update(
            opponent=table.kind,
            to_move=name(game.to_move),
            seats={s.side: s.state for s in table.seats.values()},
            history=[events.told(ply, side) for ply in game.history],
            seat_grace=self.limits.seat_grace,
            opponent_wait=self.limits.opponent_wait,
        )
        if table.clock is not None:
            event["clock"] = table.clock.control.text
            event.update(self.clocks(table))
        if token is not None:
            event["token"] = token
        event.update(self.position(game))
        return event


def orphaned(table: Room) -> bool:
    """Whether the room is a stored game against the computer whose person is away before
    having moved: one whose seat's token may never have reached its player."""
    game = table.game
    return (
        table.id is not None
        and table.kind == "computer"
        and next(table.viewers(), None) is None
        and game.human is not None
        and all(ply.player != game.human for ply in game.history)
    )


def resumed_clock(record: GameRecord, game: GameSession, now: float) -> Clock:
    """The clocks of a game taken back from the store, as they were after its last stored
    move: whatever time passed since then is given back to the side to move."""
    control = TimeControl.parse(record.clock or "")
    left = {side: control.base for side in SIDES}
    for stored in record.moves:
        if stored.remaining is not None:
            left[stored.side] = stored.remaining
    running = name(game.to_move) if game.plies >= len(SIDES) and not game.over else None
    return Clock(control, now, left, running)


def rooms_full(capacity: Capacity) -> str:
    """What a join that would open a room beyond the worker's `capacity` is told."""
    return f"server full: {counted(capacity.limit, 'room')} open, try again later"


def seat_event(seat: Seat, limits: Limits) -> Event:
    """A seat filled, emptied, gone away or come back, or taken by the computer."""
    event: Event = {"event": "seat", "side": seat.side, "state": seat.state}
    if seat.state == "away":
        event["grace"] = limits.seat_grace
        event["claim_after"] = claim_wait(seat, limits)
    return event


def claim_wait(seat: Seat, limits: Limits) -> float:
    """How long the seat must be away before the other may claim the win."""
    if seat.closed_page:
        return min(CLAIM_AFTER_CLOSED, limits.claim_after)
    return limits.claim_after
