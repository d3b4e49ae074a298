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

A source is an IPv4 address, or the /64 network of an IPv6 one: a household gets a whole /64,
and one machine may pick any address in it. The table forgets a source once it holds nothing
and its bucket has filled again (the source is then indistinguishable from a new one), and
never holds more than `max_sources` entries: past that, the source idle longest is forgotten
early, or, when every entry holds a connection, the newcomer is refused.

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
from dataclasses import dataclass

from kelmo_server import options
from kelmo_server.events import counted

# A bucket holds this many seconds of its rate, so a burst (a page's first messages, a few
# quick moves) passes while the long-run average stays the rate.
BURST_SECONDS = 2.0
# An IPv6 source is its network of this many bits: the smallest block a provider delegates.
IPV6_SOURCE_PREFIX = 64
# Sources a worker remembers: about 100 bytes each, so a few MB at most.
MAX_SOURCES = 65536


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
    """Why a source may not have what it asked for; `message` is what the client is told."""

    message: str


BUSY = Refusal("server busy: try again later")


def source_of(host: str) -> str:
    """The source a peer's address counts against: the address itself for IPv4 (also when it
    comes as ::ffff:a.b.c.d), its /64 network for IPv6. A host that is not an address (a Unix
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
    __slots__ = ("bucket", "connections", "rooms")

    def __init__(self, bucket: TokenBucket) -> None:
        self.connections = 0
        self.rooms = 0
        self.bucket = bucket

    def idle(self) -> bool:
        return self.connections == 0 and self.rooms == 0


class Shares:
    def __init__(self, limits: ShareLimits, clock: Callable[[], float] = time.monotonic) -> None:
        self.limits = limits
        self.clock = clock
        self.sources: dict[str, Source] = {}
        # Sources that hold nothing, the longest idle first: the ones to forget.
        self.idle: OrderedDict[str, Source] = OrderedDict()

    def connect(self, host: str) -> Ticket | Refusal:
        """A ticket for a new connection from `host`, or why it may not have one."""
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
        if source.connections >= self.limits.connections:
            held = counted(self.limits.connections, "connection")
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
            return Refusal(f"your address has {held} open already: try again later")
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
        if self.source.bucket.take():
            return None
        rate = self.shares.limits.rate
        return Refusal(f"more than {rate:g} requests a second from your address: closing")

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
