"""kelmo-rooms: clients on TCP play the computer or each other, in rooms others may watch.

    kelmo-rooms                          listen on 127.0.0.1:7531
    kelmo-rooms --port 0                 any free port (printed on start)
    kelmo-rooms --max-depth 8
    kelmo-rooms --workers 4              four processes on one port

Only the standard library is used (asyncio). The protocol is one JSON object per line, UTF-8,
in both directions. A client sends

    {"op": "join", "room": "sala-1", "depth": 4, "side": "A"}   open a room ("side" optional)
        "opponent": "computer" (the default), "person" or "watch"; "token": a seat's, to return
    {"op": "move", "move": "B3"}                                play a move in its room
    {"op": "computer"}                                          the computer takes the free seat
    {"op": "leave"}                                             leave its room
    {"op": "ping"}                                              is the server serving?

and the server answers with events:

    {"event": "joined", "room": ..., "depth": ..., "side": "A", "B" or "watching",
     "opponent": ..., "token": ... (a seat's, sent once), "to_move": "A", "seats": {"A":
     "here", "B": "free"}, "history": [{"by", "move", "action", "text"}, ...], "seat_grace":
     120, "opponent_wait": 30, "board": "<str(board)>"}
    {"event": "moved", "by": "A" or "B", "move": "B3", "action": "played", "took" or "turned",
     "text": "A played B3", "board": ...}                              after every move
    {"event": "turn", "legal": ["A1", "A2A1", ...]}                    the client is to move
    {"event": "seat", "side": "B", "state": "here", "away", "free" or "computer"}
    {"event": "rejected", "code": "illegal_move", "move": "B9", "message": "Coordenada inválida."}
    {"event": "over", "reason": ..., "material": {"A": 40, "B": 25}, "winner": "A" or null}
    {"event": "new_game", "room": ..., "opponent": ...}   a new game where one saw the last end
    {"event": "left"}
    {"event": "pong"}
    {"event": "error", "code": ..., "message": ...}      a request refused, or why it is closed

Every request, event and error code, with what each field means, is kelmo_server.protocol's
(REQUESTS, EVENTS, CODES); what each request does is conversation.py's, for both servers. An op
the server does not know is answered "unknown op" (code unknown_op), and nothing else happens.

A join of a new room with "opponent" "computer" is the first kind of game: the client plays
"side" against Board.play_bot at the room's depth, and a join of a room that exists is refused
("room 'sala-1' is taken"), as it always was. "person" makes a room for two: the first person
gets A, the second B, and everyone after them watches; "watch" watches a room, or makes one
where the computer plays itself (a move every --watch-pace seconds). Seats, turns, returns and
what each one is told are rooms.py's: only the seat to move may move and is sent "turn"; a
seat whose connection drops waits --seat-grace seconds for its player to join again with the
token. A game against the computer ends with its client's connection, as before.

A move is checked by Board.play itself: a rejection sends its Portuguese message back to the
client unchanged and the room waits for another move. A room ends like the terminal game: when
one side has no card left, when the side to move has no legal move, or after --max-plies moves.

The computer's search holds the interpreter lock from start to end, so while it runs the whole
process stands still: no other room of it moves, no connection is accepted, no message is read.
The pause grows steeply with the depth (each ply multiplies it by roughly three); choose
--max-depth from the play_bot cost table of Strength and cost so that the slowest search at
that depth is a pause every client can live with, remembering that searches of different rooms
queue up behind each other. --workers N runs N such processes on one port (serving.py): the
kernel spreads the connections among them, and a room lives in the worker that owns its code
(routing.py): a join for a room of another worker's hands the connection to that worker, with
what it had sent, so that both players and every watcher of a room meet in one process.

Limits, per worker or per connection, each refused with an "error" event that says which:
--max-rooms open rooms and --max-depth (the join is refused, the connection stays),
--message-limit bytes in a request line (--max-line is the same option), --idle-timeout
seconds without a request or an event for the side to move or a connection in no room (never
for the seat waiting for its opponent's move, nor a watcher), or with answers left unread,
--max-watchers watchers in a room (the join is refused, the connection stays), --join-timeout
seconds without a game (from the connection's start or its last game's end), and --rate
requests a second (these close the connection after their message). --max-connections open
connections per worker, fewer if the open-files limit would not leave room for them
(admission.connection_cap): one more is told at once that the server is full and closed, before
anything of it is read.

Per source address (shares.py; an IPv4 address or an IPv6 /56), in each worker:
--per-source-connections connections, counted from the accept (one more is told so and
closed, before anything of it is read), --per-source-rooms rooms (the join is refused, the
connection stays) and --per-source-rate requests a second over all its connections, which
reconnecting does not refill (over it, the connection is closed; a connection while it is
spent is told so at its accept). Refusals at the accept cost one write and a close, and a
source's are logged at most once in admission.LOG_EVERY seconds. Behind HAProxy, start the
server with --trusted-proxy set to the proxy's address and turn on `send-proxy-v2`
(haproxy/room.cfg): a connection from a trusted proxy starts with a PROXY v2 header naming the
client (proxy.py), and that client is the source; one without a header (a client that reached
the server past its proxy) is told {"event": "error", "code": "proxy_header", ...} and closed.

SIGTERM drains the server: a join is answered {"event": "error", "message": "server draining:
no new games here, try again"} (the connection stays), a ping {"event": "pong", "draining":
true}, so that a load balancer's check fails and new games go elsewhere. The games in progress
play on; each connection is told {"event": "error", "message": "server shutting down"} and
closed once it has no game in progress: at once for those without one, after its game for the
others. When the last game ends, or after --drain-seconds, the server stops: whoever is left
is told "server shutting down" too, and it exits 0. SIGINT, or a second SIGTERM, stops it at
once in the same way. With --workers N every worker does so for its own clients.

--ops-port serves /healthz, /readyz (503 while draining) and /metrics over HTTP (ops.py); each
connection, game, refusal and protocol error is a log record on stderr (--log-format,
--log-level). A worker that dies otherwise (killed,
crashed) takes only its own rooms: their connections simply close, and the others play on.
"""

from __future__ import annotations

import argparse
import asyncio
import socket
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass

from kelmo_server import admission, events, logs, ops, options, proxy, routing, serving, shares
from kelmo_server.clocks import DEFAULT_CONTROLS, parse_controls
from kelmo_server.conversation import ROOMS_DIALECT, Conversation
from kelmo_server.events import Event, counted, error
from kelmo_server.game import GameSession
from kelmo_server.journal import Journal, Keeping
from kelmo_server.limits import ROOM_SERVER_OPTIONS, SERVER_OPTIONS, Limits
from kelmo_server.lobby import Lobby
from kelmo_server.protocol import (
    SHUTTING_DOWN,
    Code,
    Computer,
    Join,
    Leave,
    Move,
    Ping,
    Protocol,
    op,
    shared_ops,
)
from kelmo_server.rooms import Rooms
from kelmo_server.routing import Handed
from kelmo_server.shares import Refusal, Shares, Ticket

# How long a stopping server waits for each client to take its last message.
SHUTDOWN_TIMEOUT = 5.0
# Bytes a client may leave unread of what its room sends it, some hundreds of moves.
UNREAD_LIMIT = 256 * 1024
STOPPING = error(SHUTTING_DOWN, Code.SHUTTING_DOWN)

log = logs.get("rooms")


class Client:
    """A connection as its room sees it (rooms.Member): events for it are written at once, in
    order, whoever's request they come from. A client that leaves UNREAD_LIMIT bytes unread is
    cut off: a watcher that never reads must not hold the worker's memory."""

    def __init__(self, writer: asyncio.StreamWriter, log: logs.Log, rate: float) -> None:
        self.writer = writer
        self.log = log
        self.ticket: Ticket | None = None
        self.requests = serving.TokenBucket(rate)
        self.game: GameSession | None = None
        self.heard = time.monotonic()

    def room_for(self, join: Join) -> str:
        assert join.room is not None  # the room server's join must name it
        return join.room

    def deliver(self, events: list[Event]) -> None:
        transport = self.writer.transport
        if transport.is_closing():
            return
        self.writer.write(encode(events))
        self.heard = time.monotonic()
        if transport.get_write_buffer_size() > UNREAD_LIMIT:
            ops.refused(self.log, ops.IDLE, "answers unread: closing")
            transport.abort()

    def restart(self, code: Code, message: str) -> None:
        """Its game is kept elsewhere (rooms.Member.restart): told why, then closed once that
        is sent; its client reconnects with its seat's token."""
        if self.writer.transport.is_closing():
            return
        self.writer.write(encode([error(message, code)]))
        self.writer.close()


# What a client may send; "side" defaults to "A".
OPS = {
    "ping": op(Ping),
    "join": op(
        Join, "room", "depth", "side", "opponent", "token", "clock", required=("room", "depth")
    ),
    "move": op(Move, "move", required=("move",)),
    "computer": op(Computer),
    "leave": op(Leave),
    **shared_ops(),
}


class RoomServer:
    def __init__(
        self,
        limits: serving.Limits,
        drain: serving.Drain | None = None,
        journal: Journal | None = None,
        time_controls: str = DEFAULT_CONTROLS,
    ) -> None:
        self.limits = limits
        self.drain = drain or serving.Drain()
        self.protocol = Protocol(
            OPS, not_json="a request is one JSON object per line", max_depth=limits.max_depth
        )
        self.capacity = serving.Capacity(limits.max_rooms)
        self.tables = Rooms(
            limits,
            capacity=self.capacity,
            draining=lambda: self.drain.draining,
            hold_computer_games=False,
            journal=journal,
        )
        self.tables.closed = self.settled
        controls = parse_controls(time_controls)
        self.lobby = (
            None if journal is None else Lobby(journal.store, controls, max_plies=limits.max_plies)
        )
        self.conversation = Conversation(
            self.tables,
            self.protocol,
            ROOMS_DIALECT,
            rate=limits.rate,
            draining=lambda: self.drain.draining,
            lobby=self.lobby,
            controls=[control.text for control in controls],
        )
        self.connections = serving.Capacity(admission.connection_cap(limits.max_connections))
        self.shares = Shares(limits.shares)
        self.proxies = proxy.Proxies(limits.trusted_proxies)
        self.turnaway = admission.Turnaway()
        self.refusals = admission.Refusals()
        self.router = routing.current()
        self.listener: serving.Listener | None = None
        # Every connection not yet told that the server stops.
        self.writers: dict[asyncio.StreamWriter, Client] = {}
        # The connections' tasks, so that a stop can wait for them to end rather than leave
        # them for asyncio.run to cancel (3.11 and 3.12.1 then log each cancelled one).
        self.tasks: set[asyncio.Task[None]] = set()

    # -- accepting ---------------------------------------------------------------------------

    def listen(self, sock: socket.socket) -> None:
        """Accepts connections from the listening socket `sock`, which other workers may share,
        and those other workers hand here, in the running loop. One beyond the connection cap
        is refused before a transport or a task is made for it."""
        self.listener = serving.Listener(sock, self.take)
        self.listener.start()
        self.router.listen(self.take_handed)

    def stop_listening(self) -> None:
        """Accepts nothing more, and no worker hands this one a connection from now on; those
        handed already are still taken, and told that the server stops, until `stopped`."""
        self.router.mark_stopped()
        if self.listener is not None:
            self.listener.stop()
            self.listener = None

    def stopped(self) -> None:
        self.router.stop()
        self.turnaway.close_all()

    def take(self, sock: socket.socket, peer: object, handed: Handed | None = None) -> None:
        """Serves a connection accepted here or handed here by another worker, or refuses it
        when the worker holds its cap of connections. A connection straight from its client
        (not from a trusted proxy, whose header names the client) holds its source's share
        from here on, and one its source may not have is refused here: neither costs a
        transport or a task."""
        host = str(peer[0]) if isinstance(peer, tuple) and peer else ""
        if not self.connections.take():
            held = counted(self.connections.limit, "connection")
            full = f"server full: {held} open, try again later"
            self.turn_away(sock, peer, ops.CONNECTIONS, Code.CONNECTIONS, full, host)
            return
        ticket: Ticket | None = None
        if handed is None and not self.proxies.trusts(host):
            admitted = self.shares.admit(host)
            if isinstance(admitted, Refusal):
                self.connections.give_back()
                self.turn_away(sock, peer, admitted.limit, admitted.code, admitted.message, host)
                return
            ticket = admitted
        task = asyncio.get_running_loop().create_task(self.connected(sock, handed, ticket))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    def turn_away(
        self, sock: socket.socket, peer: object, limit: str, code: str, message: str, host: str
    ) -> None:
        connection = log.bind(client=serving.peer_name(peer))
        self.refusals.refused(connection, limit, message, shares.source_of(host))
        self.turnaway.refuse(sock, encode([admission.refusal(code, message)]))

    def take_handed(self, sock: socket.socket, handed: Handed) -> None:
        if self.drain.stopped.is_set():
            # Its owner stops: told so rather than left waiting in the channel.
            self.turnaway.refuse(
                sock, encode([admission.refusal(Code.SHUTTING_DOWN, serving.SHUTTING_DOWN)])
            )
            return
        self.take(sock, handed.client or handed.peer, handed)

    async def connected(
        self, sock: socket.socket, handed: Handed | None = None, ticket: Ticket | None = None
    ) -> None:
        """Serves one connection, which holds one place of the connection cap (and `ticket`,
        its source's share, when one was taken at the accept); one handed here starts with
        what the worker that accepted it had read."""
        try:
            loop = asyncio.get_running_loop()
            reader = asyncio.StreamReader(limit=self.limits.message_limit)
            if handed is not None and handed.data:
                reader.feed_data(handed.data)
            protocol = asyncio.StreamReaderProtocol(reader)
            try:
                transport, _ = await loop.connect_accepted_socket(lambda: protocol, sock)
            except BaseException:
                sock.close()
                raise
            writer = asyncio.StreamWriter(transport, protocol, reader, loop)
            await self.serve_client(reader, writer, sock, handed, ticket)
        finally:
            if ticket is not None:
                ticket.close()
            self.connections.give_back()

    # -- a connection ------------------------------------------------------------------------

    async def serve_client(
        self,
        reader: asyncio.StreamReader,
        writer: asyncio.StreamWriter,
        sock: socket.socket,
        handed: Handed | None = None,
        admitted: Ticket | None = None,
    ) -> None:
        peer = writer.get_extra_info("peername")
        connection = log.bind(client=serving.peer_name(peer))
        client = Client(writer, connection, self.limits.rate)
        if self.drain.stopped.is_set():
            # Accepted as the server stops, after everyone was told: told too.
            told = admission.refusal(Code.SHUTTING_DOWN, serving.SHUTTING_DOWN)
            writer.write(encode([told]))
            writer.close()
            if admitted is not None:
                admitted.close()
            return
        self.writers[writer] = client
        ticket: Ticket | None = None
        opened = check = False
        idle = self.limits.idle_timeout
        refusal: tuple[Code, str] | None = None
        why = "connection closed"
        try:
            source: proxy.Client | Refusal
            # The join timeout bounds a proxy's header too: a peer that sends nothing goes.
            if handed is not None:
                # Read by the worker that accepted it.
                source = proxy.Client(*(handed.client or peer[:2]))
            else:
                try:
                    async with asyncio.timeout(self.limits.join_timeout):
                        source = await proxy.client_address(reader, peer, self.proxies)
                except TimeoutError:
                    source = proxy.CUT_SHORT
            if isinstance(source, Refusal):
                # A proxy that broke the protocol, or a client that reached the server past
                # its proxy: the latter reads the answer.
                ops.refused(connection, ops.PROXY_HEADER, source.message)
                told = admission.refusal(Code.PROXY_HEADER, source.message)
                self.writers.pop(writer, None)
                writer.write(encode([told]))
                await linger(reader, writer)
                return
            if source.host != peer[0] or source.port != peer[1]:
                named = serving.peer_name((source.host, source.port))
                connection = log.bind(client=named, proxy=serving.peer_name(peer))
                client.log = connection
            check = source.local
            ops.connection(connection, opened=True, check=check)
            opened = True
            shared = admitted if admitted is not None else self.shares.connect(source.host)
            if isinstance(shared, Refusal):
                refusal = ops.SOURCE_CONNECTIONS, shared.message
            else:
                ticket = client.ticket = shared
                ending = await self.converse(reader, writer, client)
                if isinstance(ending, Owner):
                    address = (source.host, source.port)
                    proxied = address != tuple(peer[:2])
                    handed = Handed(ending.data, address if proxied else None, peer[:2])
                    refusal = await self.hand_off(sock, writer, ending.worker, handed, connection)
                    if refusal is None:
                        return
                else:
                    refusal = ending
            if refusal is not None:
                why = self.stop_reason(refusal[1])
                self.tables.gone(client, why)
                ops.refused(connection, *refusal)
                await send(writer, [error(refusal[1], refusal[0])], idle)
                # Told already: a shutdown meanwhile has nothing to add.
                self.writers.pop(writer, None)
                await linger(reader, writer)
        except (ConnectionError, TimeoutError) as gone:
            # A client that reads nothing for the idle time is dropped with what it left unread.
            writer.transport.abort()
            if isinstance(gone, TimeoutError):
                ops.refused(connection, ops.IDLE, f"answers unread for {idle:g} s: closing")
                why = "answers unread"
        except Exception:
            connection.exception("connection failed")
            writer.transport.abort()
            why = "server error"
        finally:
            self.conversation.gone(client)
            self.tables.gone(client, self.stop_reason(why))
            if ticket is not None:
                ticket.close()
            self.writers.pop(writer, None)
            writer.close()
            if opened:
                ops.connection(connection, opened=False, check=check)

    async def converse(
        self,
        reader: asyncio.StreamReader,
        writer: asyncio.StreamWriter,
        client: Client,
    ) -> tuple[Code, str] | Owner | None:
        """Answers the client's requests until it goes (None), a limit refuses it (the limit
        and the message to tell it) or it joins a room of another worker's (the Owner to hand
        it to). ConnectionError or TimeoutError when the connection breaks or the client leaves
        its answers unread."""
        idle = self.limits.idle_timeout
        join = self.limits.join_timeout
        join_by = time.monotonic() + join
        placed = False
        while True:
            now = time.monotonic()
            if placed and not self.tables.playing(client):
                join_by = now + join  # its game ended on another's move
            placed = self.tables.playing(client)
            if not placed and now >= join_by:
                return ops.JOIN, f"no game joined for {join:g} s: closing"
            left = self.conversation.idle_left(client, now, idle)
            if left is not None and left <= 0:
                return ops.IDLE, f"no request for {idle:g} s: closing"
            # One waiting on others is looked at again once per idle time.
            wait = idle if left is None else left
            try:
                async with asyncio.timeout(wait if placed else min(wait, join_by - now)):
                    line = await reader.readline()
            except TimeoutError:
                continue
            except ValueError:
                return ops.MESSAGE_SIZE, "request line too long"
            if not line:
                return None
            client.heard = time.monotonic()
            if (over := self.conversation.admit(client)) is not None:
                return over.code, str(over)
            placed = self.tables.playing(client)
            # A worker that has stopped (a draining one without a game) holds no room: its
            # joins are answered here, as a draining server answers a new room; a return to a
            # room of a worker still serving reaches it, drain or not.
            elsewhere = self.elsewhere if not placed else nowhere
            ending = await self.conversation.take(client, line, elsewhere)
            if isinstance(ending, Join):
                assert ending.room is not None
                # Nothing more is read here: what was read goes with the connection.
                transport = writer.transport
                assert isinstance(transport, asyncio.ReadTransport)
                transport.pause_reading()
                return Owner(self.router.owner(ending.room), line + bytes(buffered(reader)))
            if ending is not None:
                return ending.code, str(ending)
            if placed and not self.tables.playing(client):
                join_by = time.monotonic() + join
                placed = False
                # A draining server lets a connection go once its game is over.
                if self.drain.draining and writer in self.writers:
                    client.deliver([STOPPING])
                    del self.writers[writer]
                if writer not in self.writers:
                    await drained(writer, idle)
                    return None
            await drained(writer, idle)
            # Neither a buffered line nor a send into a free buffer gives the loop back, so a
            # client with many requests queued would keep it from every other room.
            await asyncio.sleep(0)

    def elsewhere(self, join: Join) -> bool:
        """Whether `join` is for a room another worker owns, and serves still."""
        if join.room is None:
            return False
        owner = self.router.owner(join.room)
        return owner != self.router.number and not self.router.stopped(owner)

    async def hand_off(
        self,
        sock: socket.socket,
        writer: asyncio.StreamWriter,
        worker: int,
        handed: Handed,
        connection: logs.Log,
    ) -> tuple[Code, str] | None:
        """Hands the connection to `worker`, which owns the room it joins; None once it has it,
        else the refusal to tell the client."""
        try:
            await self.router.hand_off(sock, worker, handed)
        except OSError as problem:
            connection.warning("hand-off failed", to_worker=worker, reason=str(problem))
            return ops.HAND_OFF, "server busy: try again later"
        connection.info("connection handed", to_worker=worker)
        self.writers.pop(writer, None)
        # This worker's descriptor only: the connection stays open in the owner.
        writer.transport.abort()
        return None

    def stop_reason(self, why: str) -> str:
        return serving.SHUTTING_DOWN if self.drain.stopped.is_set() else why

    def settled(self) -> None:
        """A room closed: a draining server lets go of those left without a game, and stops
        once no game is left."""
        if self.drain.draining:
            self.begin_drain()
        self.drain.settled()

    def begin_drain(self) -> None:
        """Lets go of every connection with no game in progress."""
        tables = self.tables
        idle = [
            w
            for w, client in self.writers.items()
            if not tables.playing(client) and tables.told_all(client)
        ]
        for writer in idle:
            del self.writers[writer]
            writer.write(encode([STOPPING]))
            writer.close()  # once the message is sent; its reader then ends

    async def close_all(self) -> None:
        """Tells every client that the server stops and closes its connection, giving them all
        SHUTDOWN_TIMEOUT seconds together to take the message."""
        writers = list(self.writers)
        for writer in writers:
            if not writer.transport.is_closing():  # told to reconnect already
                writer.write(encode([STOPPING]))
            writer.close()  # once the message is sent
        try:
            async with asyncio.timeout(SHUTDOWN_TIMEOUT):
                await asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True)
        except TimeoutError:
            for writer in writers:
                writer.transport.abort()


@dataclass(frozen=True)
class Owner:
    """The worker that owns the room a connection joins, and what was read from it so far."""

    worker: int
    data: bytes


def nowhere(join: Join) -> bool:
    return False


def buffered(reader: asyncio.StreamReader) -> bytes:
    """What the reader holds beyond the lines taken from it. StreamReader has no public way to
    take it without waiting; the tests of a hand-off with requests queued behind the join
    guard this."""
    return bytes(reader._buffer)  # type: ignore[attr-defined]


async def linger(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """Ends the sending side, then reads and drops what a refused client still sends, for LINGER
    seconds at most. Closing a socket with unread data resets the connection, and the reset can
    overtake the message that says why."""
    writer.write_eof()
    try:
        async with asyncio.timeout(admission.LINGER):
            while await reader.read(admission.READ_SIZE):
                pass
    except TimeoutError:
        pass


def encode(told: list[Event]) -> bytes:
    return b"".join(events.line(e) for e in told)


async def send(writer: asyncio.StreamWriter, events: list[Event], timeout: float) -> None:
    """Writes the events; TimeoutError if the client has not read them within `timeout`."""
    writer.write(encode(events))
    await drained(writer, timeout)


async def drained(writer: asyncio.StreamWriter, timeout: float) -> None:
    """Waits until what was written is sent on; TimeoutError if the client has not read it
    within `timeout`."""
    async with asyncio.timeout(timeout):
        await writer.drain()


async def run(
    sock: socket.socket,
    ready: Callable[[], None],
    limits: serving.Limits,
    drain_seconds: float,
    keeping: Keeping | None = None,
    time_controls: str = DEFAULT_CONTROLS,
) -> None:
    async with serving.kept_games(keeping) as journal:
        await serve_rooms(sock, ready, limits, drain_seconds, journal, time_controls)


async def serve_rooms(
    sock: socket.socket,
    ready: Callable[[], None],
    limits: serving.Limits,
    drain_seconds: float,
    journal: Journal | None,
    time_controls: str = DEFAULT_CONTROLS,
) -> None:
    drain = serving.Drain(drain_seconds)
    rooms = RoomServer(limits, drain, journal, time_controls)
    if rooms.connections.limit < limits.max_connections:
        log.warning(
            "connections capped below the open-files limit",
            max_connections=rooms.connections.limit,
        )
    rooms.listen(sock)
    drain.install(rooms.begin_drain, rooms.tables.in_progress)
    ready()
    log.info("serving", address=serving.address(sock))
    try:
        await drain.stopped.wait()
    finally:
        rooms.stop_listening()
    # The games kept are given up first, and their players told to reconnect once that is
    # stored; everyone else is told that the server stops.
    rooms.tables.close_all(serving.SHUTTING_DOWN)
    if journal is not None:
        await journal.settled()
    await rooms.close_all()
    # Every connection is closed or aborted by now; its task ends at its next step.
    if rooms.tasks:
        await asyncio.wait(set(rooms.tasks), timeout=SHUTDOWN_TIMEOUT)
    rooms.stopped()
    if rooms.lobby is not None:
        await rooms.lobby.close()
    drain.uninstall()


def serve_worker(
    limits: serving.Limits,
    drain_seconds: float = serving.DEFAULT_DRAIN_SECONDS,
    keeping: Keeping | None = None,
    time_controls: str = DEFAULT_CONTROLS,
) -> serving.Worker:
    return lambda sock, ready: asyncio.run(
        run(sock, ready, limits, drain_seconds, keeping, time_controls)
    )


def parser() -> argparse.ArgumentParser:
    return options.parser(
        "kelmo room server (one JSON object per line)",
        options.ROOMS_PORT,
        *SERVER_OPTIONS,
        *ROOM_SERVER_OPTIONS,
    )


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    logs.setup(args.log_format, args.log_level)
    limits = Limits.from_args(args)
    keeping = Keeping.from_args(args)
    if (unusable := keeping.check()) is not None:
        print(f"{parser().prog}: {unusable}", file=sys.stderr)
        return 1
    return serving.serve(
        serve_worker(limits, args.drain_seconds, keeping, args.time_controls),
        args.host,
        args.port,
        args.workers,
        drain_seconds=args.drain_seconds,
        ops_port=args.ops_port,
    )


if __name__ == "__main__":
    sys.exit(main())
