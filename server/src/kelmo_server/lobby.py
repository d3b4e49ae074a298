"""The lobby: strangers queue with a time control and are paired through the store of games,
so that two seekers on any workers of any machines that share the store meet.

    lobby = Lobby(store, parse_controls("3+2,5+3"), max_plies=200)
    await lobby.seek(session, "3+2")     # "seeking" (the numbers waiting), later "paired"
    lobby.unseek(session)                # "unseeking"; lobby.gone(session): silently
    await lobby.waiting()                # {"3+2": 1, "5+3": 0}, everywhere
    await lobby.close()

A seek first looks for a partner: the longest-waiting seek of the same control, in one
transaction that marks that seek paired and writes their game (a person room, both seats'
token digests, the control), so that no seeker is paired twice and nobody queues while a
compatible seeker waits. Only when none waits does the seek queue. The seeker's token is made
here and only its SHA-256 goes to the store; the paired seeker's lobby hears of its pairing by
polling its seeks every `poll` seconds, woken at once by PostgreSQL's NOTIFY, and tells its
seeker the room, its side and the token it holds. Each player then joins the room with its
token, and whichever worker it reaches takes the game back from the store.

Each lobby says it is alive at each poll: the seeks of a lobby not seen for a few polls (its
worker died) are passed over, and forgotten later. A queued seek holds one of its source's
room shares until it is paired, unseeked or gone.
"""

from __future__ import annotations

import asyncio
import secrets
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol

import kelmo
from kelmo_server import logs
from kelmo_server.clocks import TimeControl
from kelmo_server.events import Event
from kelmo_server.protocol import STORE_UNAVAILABLE, Code, ProtocolError, Refused
from kelmo_server.rebuild import deal_of
from kelmo_server.rooms import TOKEN_BYTES
from kelmo_server.shares import Refusal, RoomHold, Ticket
from kelmo_server.store import (
    NewGame,
    Paired,
    PostgresStore,
    Seat,
    Seek,
    Side,
    Store,
    StoreError,
    new_game_id,
    token_sha256,
)

if TYPE_CHECKING:
    from aiohttp import web

log = logs.get("lobby")

# How often a lobby with seekers looks at its seeks in the store (and says it is alive).
POLL = 0.2
# A lobby not seen for this many polls (and at least ALIVE_SECONDS, for a loaded machine and
# the clocks of several) is taken for dead: its seeks are passed over; after DEAD_TIMES that,
# forgotten.
ALIVE_POLLS = 5
ALIVE_SECONDS = 2.0
DEAD_TIMES = 10
# The room of a pairing: random, as unguessable as a game id is not needed, but unlikely to
# meet another's (a room code is at most protocol.ROOM_LENGTH characters).
ROOM_PREFIX = "p-"
ROOM_BYTES = 6
SEEK_BYTES = 16
# A paired game's computer search depth (no computer plays it; the store wants one).
PAIRED_DEPTH = 1
NOT_SEEKING = "not seeking: seek first"
SEEKING = "seeking already: unseek first"


class Seeker(Protocol):
    """A conversation that seeks: where its events go, and its source's shares."""

    log: logs.Log
    ticket: Ticket | None

    def deliver(self, events: list[Event]) -> None: ...


@dataclass(eq=False)
class Waiting:
    """One seeker of this lobby: its seek, the token its seat will have, its room share."""

    seeker: Seeker
    seek: Seek
    token: str
    hold: RoomHold | None
    # Whether the store has its seek queued (False while a transaction places it).
    queued: bool = False
    # The numbers it was last told (None: its seek has not answered yet, and answers first).
    told: dict[str, int] | None = None


@dataclass(frozen=True)
class Table:
    """What a pairing's game will be, made before the transaction that stores it."""

    id: str
    room: str
    deal: str
    seeker_first: bool


def paired_event(room: str, side: str, token: str, clock: str) -> Event:
    return {"event": "paired", "room": room, "side": side, "token": token, "clock": clock}


class Lobby:
    """One worker's lobby on `store`, for `controls`; `max_plies` is a paired game's."""

    def __init__(
        self,
        store: Store,
        controls: tuple[TimeControl, ...],
        *,
        max_plies: int,
        poll: float = POLL,
        wall: Callable[[], float] = time.time,
    ) -> None:
        self.store = store
        self.controls = controls
        self.by_text = {control.text: control for control in controls}
        self.max_plies = max_plies
        self.poll = poll
        self.wall = wall
        self.alive = max(ALIVE_POLLS * poll, ALIVE_SECONDS)
        self.id = secrets.token_hex(8)
        self.here: dict[Seeker, Waiting] = {}
        self.seeks: dict[str, Waiting] = {}
        self._wake = asyncio.Event()
        self._poller: asyncio.Task[None] | None = None
        self._tasks: set[asyncio.Task[None]] = set()
        self._listener: threading.Thread | None = None
        self._stopping = threading.Event()
        self.closed = False

    # -- what the servers ask ----------------------------------------------------------------

    def seeking(self, seeker: Seeker) -> bool:
        return seeker in self.here

    async def seek(self, seeker: Seeker, clock: str) -> None:
        """Queues `seeker` for a game of `clock`, or pairs it at once with the longest waiting
        seeker of that clock: "seeking" answers a seek that queued, "paired" one paired at
        once. ProtocolError for an unknown clock or a seeker seeking already;
        Refused when its source holds its share of rooms; store_unavailable when the store
        does not answer."""
        if seeker in self.here:
            raise ProtocolError(SEEKING, Code.SEEKING)
        if not isinstance(clock, str) or clock not in self.by_text:
            known = ", ".join(repr(text) for text in self.by_text)
            raise ProtocolError(f'"clock" must be one of {known}, not {clock!r}')
        hold = None
        if seeker.ticket is not None:
            held = seeker.ticket.hold_room()
            if isinstance(held, Refusal):
                raise Refused(Code.SOURCE_ROOMS, held.message)
            hold = held
        token = secrets.token_urlsafe(TOKEN_BYTES)
        seek = Seek(secrets.token_hex(SEEK_BYTES), self.id, clock, token_sha256(token), self.wall())
        entry = Waiting(seeker, seek, token, hold)
        self.here[seeker] = entry
        self.seeks[seek.id] = entry
        self._start()
        try:
            await self._place(entry)
        except StoreError as failure:
            log.error("store failed", operation="seek", reason=str(failure))
            self._drop(entry)
            raise ProtocolError(STORE_UNAVAILABLE, Code.STORE_UNAVAILABLE) from None
        if not self._current(entry):
            return
        try:
            counts = await self.waiting()
        except StoreError:
            counts = {text: 0 for text in self.by_text}
            counts[clock] = 1
        # Paired meanwhile (told so), or gone: nothing more to say.
        if self._current(entry):
            self._tell_counts(entry, counts, always=True)

    def unseek(self, seeker: Seeker) -> None:
        entry = self.here.get(seeker)
        if entry is None:
            raise ProtocolError(NOT_SEEKING, Code.NOT_SEEKING)
        self._drop(entry)
        seeker.deliver([{"event": "unseeking"}])

    def gone(self, seeker: Seeker) -> None:
        entry = self.here.get(seeker)
        if entry is not None:
            self._drop(entry)

    async def waiting(self) -> dict[str, int]:
        """How many wait for each control, in every lobby on the store. StoreError when the
        store does not answer."""
        counts = await self.store.seeks_waiting(self.wall() - self.alive)
        return {text: counts.get(text, 0) for text in self.by_text}

    async def settled(self) -> None:
        """Returns once what this lobby asked of the store off its callers' paths (taking
        seeks out of the queue, placing them again) is done."""
        while self._tasks:
            await asyncio.gather(*list(self._tasks), return_exceptions=True)

    async def close(self) -> None:
        """Takes this lobby's seekers out of the queue and stops polling."""
        self.closed = True
        for entry in list(self.here.values()):
            self._drop(entry)
        if self._poller is not None:
            self._poller.cancel()
            await asyncio.gather(self._poller, return_exceptions=True)
        if self._tasks:
            await asyncio.gather(*self._tasks, return_exceptions=True)
        self._stopping.set()
        if self._listener is not None:
            await asyncio.get_running_loop().run_in_executor(None, self._listener.join)

    # -- pairing -----------------------------------------------------------------------------

    def _current(self, entry: Waiting) -> bool:
        return self.seeks.get(entry.seek.id) is entry

    async def _place(self, entry: Waiting) -> None:
        """Pairs the entry's seek in the store, or queues it there."""
        table = Table(
            new_game_id(),
            ROOM_PREFIX + secrets.token_hex(ROOM_BYTES),
            deal_of(str(kelmo.Board())),
            secrets.randbelow(2) == 0,
        )
        now = self.wall()
        paired = await self.store.seek(
            entry.seek, now, now - self.alive, lambda mine, other: self._game(table, mine, other)
        )
        if paired is None:
            if self._current(entry):
                entry.queued = True
            else:
                # Gone while its seek was placed: out of the queue again.
                self._forget(entry.seek.id)
            return
        if not self._current(entry):
            # The other player was paired with one gone meanwhile: its seat waits the grace
            # for nobody, as a seat whose player left.
            entry.seeker.log.info("paired after it went", room=paired.room)
            return
        self._paired(entry, paired)
        if paired.other_lobby == self.id:
            other = self.seeks.get(paired.other)
            if other is not None:
                side: Side = "B" if paired.side == "A" else "A"
                self._paired(other, Paired(other.seek.id, paired.room, side, paired.game))

    def _game(self, table: Table, mine: Seek, other: Seek) -> NewGame:
        first, second = (mine, other) if table.seeker_first else (other, mine)
        at = self.wall()
        return NewGame(
            table.id,
            table.room,
            "person",
            PAIRED_DEPTH,
            self.max_plies,
            table.deal,
            at,
            seats=(
                Seat(table.id, "A", first.token_sha256, at),
                Seat(table.id, "B", second.token_sha256, at),
            ),
            clock=mine.clock,
        )

    def _paired(self, entry: Waiting, paired: Paired) -> None:
        self._take_out(entry)
        entry.seeker.log.info("paired", room=paired.room, side=paired.side, game=paired.game)
        clock = entry.seek.clock
        entry.seeker.deliver([paired_event(paired.room, paired.side, entry.token, clock)])

    def _take_out(self, entry: Waiting) -> None:
        if self.seeks.get(entry.seek.id) is entry:
            del self.seeks[entry.seek.id]
        if self.here.get(entry.seeker) is entry:
            del self.here[entry.seeker]
        if entry.hold is not None:
            entry.hold.give_back()

    def _drop(self, entry: Waiting) -> None:
        """The entry's seeker leaves the queue."""
        self._take_out(entry)
        if entry.queued:
            self._forget(entry.seek.id)

    def _forget(self, seek: str) -> None:
        """Takes a seek out of the store's queue, off the caller's path; one the store does
        not forget now is forgotten at a later poll."""

        async def forget() -> None:
            try:
                await self.store.unseek(seek)
            except StoreError as failure:
                log.warning("store failed", operation="unseek", reason=str(failure))

        task = asyncio.get_running_loop().create_task(forget())
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    def _tell_counts(self, entry: Waiting, counts: dict[str, int], always: bool = False) -> None:
        if always or counts != entry.told:
            entry.told = counts
            told = {"event": "seeking", "clock": entry.seek.clock, "waiting": counts}
            entry.seeker.deliver([told])

    # -- polling -----------------------------------------------------------------------------

    def _start(self) -> None:
        if self._poller is None or self._poller.done():
            self._poller = asyncio.get_running_loop().create_task(self._polling())
        if self._listener is None and isinstance(self.store, PostgresStore):
            loop = asyncio.get_running_loop()

            def woken() -> None:
                try:
                    loop.call_soon_threadsafe(self._wake.set)
                except RuntimeError:
                    pass  # the loop has closed

            self._listener = threading.Thread(
                target=self.store.listen,
                args=(self.id, woken, self._stopping),
                name=f"kelmo-lobby-{self.id}",
                daemon=True,
            )
            self._listener.start()

    async def _polling(self) -> None:
        """While this lobby has seekers: says it is alive, tells those paired elsewhere, and
        pushes the numbers waiting when they change."""
        while self.seeks and not self.closed:
            self._wake.clear()
            now = self.wall()
            try:
                state = await self.store.lobby_poll(
                    self.id, now, now - self.alive, now - DEAD_TIMES * self.alive
                )
            except StoreError as failure:
                log.warning("store failed", operation="lobby poll", reason=str(failure))
            else:
                self._polled(state.waiting, state.paired, state.counts)
            try:
                await asyncio.wait_for(self._wake.wait(), self.poll)
            except TimeoutError:
                pass

    def _polled(
        self, waiting: frozenset[str], paired: tuple[Paired, ...], counts: dict[str, int]
    ) -> None:
        told = {p.seek for p in paired}
        for each in paired:
            entry = self.seeks.get(each.seek)
            if entry is not None:
                self._paired(entry, each)
        # Seeks the store has that nobody here waits for any more (an unseek that failed).
        for seek in waiting - self.seeks.keys():
            self._forget(seek)
        numbers = {text: counts.get(text, 0) for text in self.by_text}
        for entry in list(self.seeks.values()):
            if not entry.queued:
                continue
            if entry.seek.id not in waiting and entry.seek.id not in told:
                # Forgotten by the store, as a dead lobby's: queued again, as old as it was.
                entry.queued = False
                self._requeue(entry)
            elif numbers[entry.seek.clock] > 1:
                # Another seeker of its clock waits: one passed over this seek while this
                # lobby seemed away. It looks for a partner again.
                entry.queued = False
                self._requeue(entry)
            elif entry.told is not None:
                self._tell_counts(entry, numbers)

    def _requeue(self, entry: Waiting) -> None:
        async def requeue() -> None:
            try:
                await self._place(entry)
            except StoreError as failure:
                log.warning("store failed", operation="seek", reason=str(failure))
                if self._current(entry):
                    entry.queued = True  # looked at again at the next poll

        task = asyncio.get_running_loop().create_task(requeue())
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)


def add_routes(app: web.Application, lobby: Lobby) -> None:
    """GET /lobby.json on `app`: the time controls and how many wait for each."""
    from aiohttp import web

    async def answer(request: web.Request) -> web.Response:
        try:
            waiting = await lobby.waiting()
        except StoreError as failure:
            log.warning("store failed", operation="lobby", reason=str(failure))
            return web.json_response({"error": STORE_UNAVAILABLE}, status=503)
        controls = [control.text for control in lobby.controls]
        return web.json_response({"time_controls": controls, "waiting": waiting})

    app.add_routes([web.get("/lobby.json", answer)])
