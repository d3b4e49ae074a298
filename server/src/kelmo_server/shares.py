"""What one source address may hold in a worker: connections, rooms and requests a second.

Per-connection limits are reset by reconnecting, and a worker-wide count of rooms lets one
machine take every room. A `Shares` keeps the count per source instead, so a source that
reconnects finds its bucket as it left it:

    shares = Shares(ShareLimits())
    ticket = shares.connect(host)            # Refusal: say why, close
    refusal = ticket.take_room()             # None: the room is the source's to hold
    refusal = ticket.request()               # None: within the source's rate
    ticket.give_back_room(); ticket.close()  # close gives back what the ticket still holds
    hold = ticket.hold_room()                # a RoomHold, or the Refusal: a room that may
    hold.give_back()                         # outlive the connection that opened it
    refusal = shares.admit(host)             # connect, but refused too while the source's
                                             # bucket is empty: a refusal at the accept

A source is an IPv4 address, or the /56 network of an IPv6 one: a provider delegates a /56 (or
a /64 out of one) to a single customer, and one machine may pick any address in it. The table
forgets a source once it holds nothing and its bucket has filled again (the source is then
indistinguishable from a new one), and never holds more than `max_sources` entries: past that,
the source idle longest is forgotten early, or, when every entry holds a connection, the
newcomer is refused.

The state is per process: with --workers N, the kernel spreads one source's connections over the
workers, so a source may hold up to N times each share. HAProxy's stick table in front (see
haproxy/*.cfg) is the limit over all workers and machines.
"""

from __future__ import annotations

import argparse
import ipaddress
import time
from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Protocol

from kelmo_server import options
from kelmo_server.events import counted
from kelmo_server.protocol import Code

# A bucket holds this many seconds of its rate, so a burst (a page's first messages, a few
# quick moves) passes while the long-run average stays the rate.
BURST_SECONDS = 2.0
IPV6_SOURCE_PREFIX = options.IPV6_SOURCE_PREFIX
# Sources a worker remembers: about 100 bytes each, so a few MB at most.
MAX_SOURCES = 65536

# The labels of the refusals of shares (in the log and kelmo_refusals_total{limit}), which are
# also the codes the clients are told.
CONNECTIONS, SOURCE_CONNECTIONS, SOURCE_ROOMS, SOURCE_RATE = (
    Code.CONNECTIONS,
    Code.SOURCE_CONNECTIONS,
    Code.SOURCE_ROOMS,
    Code.SOURCE_RATE,
)


class TokenBucket:
    """Allows `rate` events a second on average and bursts of up to `burst`: by default `rate`,
    but never less than one event, so that a rate below 1 a second still allows one event every
    1/rate seconds instead of none ever."""

    def __init__(
        self,
        rate: float,
        burst: float | None = None,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        if not rate > 0:
            raise ValueError(f"a rate must be more than 0, not {rate}")
        self.rate = rate
        self.burst = max(1.0, rate if burst is None else burst)
        self.clock = clock
        self.tokens = self.burst
        self.last = clock()

    def refill(self) -> float:
        """The tokens held now."""
        now = self.clock()
        self.tokens = min(self.burst, self.tokens + (now - self.last) * self.rate)
        self.last = now
        return self.tokens

    def take(self) -> bool:
        """Spends one token if there is one; False means the caller is over its rate."""
        if self.refill() < 1:
            return False
        self.tokens -= 1
        return True

    def full(self) -> bool:
        return self.refill() >= self.burst


@dataclass(frozen=True)
class ShareLimits:
    """What one source may hold in one worker; the defaults are those of the options."""

    connections: int = options.PER_SOURCE_CONNECTIONS.default
    rooms: int = options.PER_SOURCE_ROOMS.default
    rate: float = options.PER_SOURCE_RATE.default
    max_sources: int = MAX_SOURCES

    @classmethod
    def from_args(cls, args: argparse.Namespace) -> ShareLimits:
        """The shares of a command line parsed with the PER_SOURCE_* options."""
        return cls(
            connections=args.per_source_connections,
            rooms=args.per_source_rooms,
            rate=args.per_source_rate,
        )


@dataclass(frozen=True)
class Refusal:
    """Why a source may not have what it asked for; `message` is what the client is told,
    `limit` the refusal's label, which is its code too."""

    message: str
    limit: str = field(default=SOURCE_CONNECTIONS, compare=False)

    @property
    def code(self) -> str:
        return self.limit


BUSY = Refusal("server busy: try again later", CONNECTIONS)


def source_of(host: str) -> str:
    """The source a peer's address counts against: the address itself for IPv4 (also when it
    comes as ::ffff:a.b.c.d), its /56 network for IPv6. A host that is not an address (a Unix
    socket's empty name) is a source of its own."""
    try:
        address = ipaddress.ip_address(host.split("%", 1)[0])
    except ValueError:
        return host
    if isinstance(address, ipaddress.IPv6Address):
        if address.ipv4_mapped is not None:
            return str(address.ipv4_mapped)
        return str(ipaddress.IPv6Network((address, IPV6_SOURCE_PREFIX), strict=False))
    return str(address)


class Source:
    __slots__ = ("bucket", "connections", "rooms", "vacant")

    def __init__(self, bucket: TokenBucket) -> None:
        self.connections = 0
        self.rooms = 0
        # Rooms it opened that nobody is in now (Vacancies).
        self.vacant = 0
        self.bucket = bucket

    def idle(self) -> bool:
        return self.connections == 0 and self.rooms == 0 and self.vacant == 0

    def over_rate(self, rate: float) -> Refusal | None:
        if self.bucket.take():
            return None
        return over_rate(rate)


def over_rate(rate: float) -> Refusal:
    message = f"more than {rate:g} requests a second from your address: closing"
    return Refusal(message, SOURCE_RATE)


class Shares:
    def __init__(self, limits: ShareLimits, clock: Callable[[], float] = time.monotonic) -> None:
        self.limits = limits
        self.clock = clock
        self.sources: dict[str, Source] = {}
        # Sources that hold nothing, the longest idle first: the ones to forget.
        self.idle: OrderedDict[str, Source] = OrderedDict()

    def connect(self, host: str) -> Ticket | Refusal:
        """A ticket for a new connection from `host`, or why it may not have one."""
        found = self.find(host)
        if isinstance(found, Refusal):
            return found
        return self.ticket(*found)

    def admit(self, host: str) -> Ticket | Refusal:
        """connect, at a connection's accept: a source whose bucket is empty is refused too,
        so that one reconnecting in a loop is turned away before it costs a request."""
        found = self.find(host)
        if isinstance(found, Refusal):
            return found
        key, source = found
        if source.bucket.refill() < 1:
            self.release(key, source)
            return over_rate(self.limits.rate)
        return self.ticket(key, source)

    def request(self, host: str) -> Refusal | None:
        """One request of `host`'s, counted against its rate without a connection of its own
        (an HTTP request that a trusted proxy forwards for it); the refusal when over it."""
        found = self.find(host)
        if isinstance(found, Refusal):
            return found
        key, source = found
        over = source.over_rate(self.limits.rate)
        self.release(key, source)
        return over

    def find(self, host: str) -> tuple[str, Source] | Refusal:
        """The source of `host`, remembered from now on until it is released idle."""
        self.forget_refilled()
        key = source_of(host)
        source = self.sources.get(key)
        if source is None:
            if len(self.sources) >= self.limits.max_sources:
                if not self.idle:
                    return BUSY
                forgotten, _ = self.idle.popitem(last=False)
                del self.sources[forgotten]
            burst = self.limits.rate * BURST_SECONDS
            source = self.sources[key] = Source(TokenBucket(self.limits.rate, burst, self.clock))
        return key, source

    def ticket(self, key: str, source: Source) -> Ticket | Refusal:
        if source.connections >= self.limits.connections:
            held = counted(self.limits.connections, "connection")
            self.release(key, source)
            return Refusal(f"your address has {held} open already: try again later")
        source.connections += 1
        self.idle.pop(key, None)
        return Ticket(self, key, source)

    def forget_refilled(self) -> None:
        """Forgets the longest-idle sources while their buckets are full again. Those idle for
        longer than a bucket takes to fill from empty are all full, so this keeps the table to
        the sources of the last few seconds (and amortised O(1) a call)."""
        while self.idle:
            key, source = next(iter(self.idle.items()))
            if not source.bucket.full():
                return
            del self.idle[key]
            del self.sources[key]

    def release(self, key: str, source: Source) -> None:
        if source.idle():
            # Idle from now: last in the order of forgetting.
            self.idle.pop(key, None)
            self.idle[key] = source
            self.forget_refilled()


class Ticket:
    """One connection's hold on its source's shares."""

    def __init__(self, shares: Shares, key: str, source: Source) -> None:
        self.shares = shares
        self.source_key = key
        self.source = source
        self.rooms = 0
        self.closed = False

    def take_room(self) -> Refusal | None:
        """None once the connection holds one more room; the refusal when its source holds
        its share of rooms already."""
        self.check_open()
        limit = self.shares.limits.rooms
        if self.source.rooms >= limit:
            held = counted(limit, "room")
            message = f"your address has {held} open already: try again later"
            return Refusal(message, SOURCE_ROOMS)
        self.source.rooms += 1
        self.rooms += 1
        return None

    def give_back_room(self) -> None:
        self.check_open()
        if self.rooms <= 0:
            raise RuntimeError("Ticket.give_back_room() without a matching take_room()")
        self.rooms -= 1
        self.source.rooms -= 1

    def hold_room(self) -> RoomHold | Refusal:
        """One of the source's rooms for a room that may outlive this connection (a shared
        room whose seats may be away): it counts until its hold is given back, not until the
        ticket closes. The refusal when the source holds its share already."""
        refusal = self.take_room()
        if refusal is not None:
            return refusal
        # From now on the hold, not this ticket, gives the room back.
        self.rooms -= 1
        return RoomHold(self.shares, self.source_key, self.source)

    def request(self) -> Refusal | None:
        """None when the source is within its rate; the refusal (to send before closing) when
        it is over it."""
        self.check_open()
        return self.source.over_rate(self.shares.limits.rate)

    def close(self) -> None:
        """Gives back the connection and every room it still holds; a second close does
        nothing, so it can sit in a `finally`."""
        if self.closed:
            return
        self.closed = True
        self.source.rooms -= self.rooms
        self.rooms = 0
        self.source.connections -= 1
        self.shares.release(self.source_key, self.source)

    def check_open(self) -> None:
        if self.closed:
            raise RuntimeError("a closed Ticket was used")


class RoomHold:
    """A room's count against its source (Ticket.hold_room). The source is not forgotten while
    it holds one: Source.idle() is False."""

    def __init__(self, shares: Shares, key: str, source: Source) -> None:
        self.shares = shares
        self.source_key = key
        self.source = source
        self.held = True

    def give_back(self) -> None:
        """Gives the room back; a second call does nothing."""
        if self.held:
            self.held = False
            self.source.rooms -= 1
            self.shares.release(self.source_key, self.source)


class Counted(Protocol):
    """What Vacancies moves a room out of and back into: a count of rooms held (the worker's
    serving.Capacity)."""

    held: int


class Vacancies:
    """The rooms nobody is in: each of their connections is gone, and their seats wait out
    their grace for a return. Such a room counts neither against the room cap (`capacity`) nor
    against its creator's share of rooms, but in a share of its own: at most `per_source` of a
    source's and `limit` in the worker. One more closes (`close` of vacate) the oldest vacant
    room of its own source, or, when the worker's are full, of the source that holds the most,
    so join-and-leave cycles cannot fill a server, and only a source with many vacant rooms
    loses any before their grace is up. A room with someone in it again (a return, a watcher)
    counts as before, also beyond the cap: a return always joins."""

    def __init__(self, capacity: Counted, per_source: int, limit: int) -> None:
        self.capacity = capacity
        self.per_source = per_source
        self.limit = limit
        # Oldest first, in all and by source key.
        self.rooms: OrderedDict[Vacancy, None] = OrderedDict()
        self.by_source: dict[str, OrderedDict[Vacancy, None]] = {}

    def vacate(self, hold: RoomHold | None, close: Callable[[], None]) -> Vacancy:
        """The room of `hold` (None: one that counts against no source) has nobody in it; it
        is closed with `close` if the vacant share it goes into is full."""
        vacancy = Vacancy(self, hold, close)
        self.capacity.held -= 1
        if hold is not None:
            hold.source.rooms -= 1
            hold.source.vacant += 1
        self.rooms[vacancy] = None
        mine = self.by_source.setdefault(vacancy.key, OrderedDict())
        mine[vacancy] = None
        if len(mine) > self.per_source:
            next(iter(mine)).evict()
        elif len(self.rooms) > self.limit:
            most = max(self.by_source.values(), key=len)
            next(iter(most)).evict()
        return vacancy


class Vacancy:
    """One vacant room (Vacancies.vacate): `fill` once someone is in it again, `end` when it
    closes while vacant; either puts back its counts as they were before it was vacated."""

    def __init__(self, vacancies: Vacancies, hold: RoomHold | None, close: Callable[[], None]):
        self.vacancies = vacancies
        self.hold = hold
        self.key = hold.source_key if hold is not None else ""
        self.close = close
        self.vacant = True

    def fill(self) -> None:
        if not self.vacant:
            return
        self.vacant = False
        vacancies = self.vacancies
        del vacancies.rooms[self]
        mine = vacancies.by_source[self.key]
        del mine[self]
        if not mine:
            del vacancies.by_source[self.key]
        vacancies.capacity.held += 1
        if self.hold is not None:
            self.hold.source.vacant -= 1
            self.hold.source.rooms += 1

    def end(self) -> None:
        """The room closes: its counts are back, for its close to give them back."""
        self.fill()

    def evict(self) -> None:
        self.end()
        self.close()
