"""The limits a server holds, each declared once: a field of `Limits` names the option that
sets it (flags, type, range, default and help, in options.py) and the label its refusals carry
in the log and in kelmo_refusals_total{limit=...}.

    max_rooms: int = limit(options.MAX_ROOMS, ROOMS)

From that line come the field's default, its value in `Limits.from_args`, its place in the
servers' command lines (`SERVER_OPTIONS`) and its row of `DECLARED`, which the tests hold
against `--help` and the Limits table of docs/servers.md. A field of Limits that is not declared
so is refused when this module is imported, so a limit cannot be added without its option. The
per-source limits (shares.py) are declared here the same way, in `SHARE_LIMITS`.

The words of capacity are here too: `Capacity` for rooms and connections, and `DRAINING`, the
refusal of a new game by a server that drains.
"""

from __future__ import annotations

import argparse
import dataclasses
from dataclasses import dataclass, field
from ipaddress import IPv4Network, IPv6Network
from typing import Any

from kelmo_server import options
from kelmo_server.options import Option
from kelmo_server.protocol import DRAINING as DRAINING
from kelmo_server.protocol import Code
from kelmo_server.shares import CONNECTIONS as CONNECTIONS
from kelmo_server.shares import SOURCE_CONNECTIONS as SOURCE_CONNECTIONS
from kelmo_server.shares import SOURCE_RATE as SOURCE_RATE
from kelmo_server.shares import SOURCE_ROOMS as SOURCE_ROOMS
from kelmo_server.shares import ShareLimits

IPNetwork = IPv4Network | IPv6Network

# The limits a refusal names, in the log and as kelmo_refusals_total{limit=...}: each is the
# code of the error event that tells the client (protocol.Code). CONNECTIONS and the SOURCE_
# labels are the shares' (shares.py), which refuse by them.
ROOMS = Code.ROOMS
RATE = Code.RATE
IDLE = Code.IDLE
MESSAGE_SIZE = Code.MESSAGE_SIZE
DEPTH = Code.DEPTH
DRAINING_LIMIT = Code.DRAINING
JOIN = Code.JOIN
# A room that holds as many watchers as it may.
WATCHERS = Code.ROOM_FULL
# Refusals that no option sets: a proxy that broke its protocol, a page of another site, a
# handshake of another version, a connection for another worker's room that could not be
# handed to it.
PROXY_HEADER = Code.PROXY_HEADER
ORIGIN = Code.ORIGIN
UPGRADE = Code.UPGRADE
HAND_OFF = Code.HAND_OFF

_DECLARED = "kelmo_limit"


@dataclass(frozen=True)
class Declared:
    """One limit: the option that sets it, the label of its refusals (None for a setting that
    refuses nothing, such as the seat grace), and whether the web game takes it (the room
    server takes every one)."""

    field: str
    option: Option
    refusal: str | None
    web: bool = True

    @property
    def dest(self) -> str:
        return self.option.flags[0].lstrip("-").replace("-", "_")


def limit(option: Option, refusal: str | None = None, *, web: bool = True) -> Any:
    """A field of Limits set by `option`, whose refusals are labelled `refusal`."""
    declared = {_DECLARED: (option, refusal, web)}
    return field(default=option.default, metadata=declared)


@dataclass(frozen=True)
class Limits:
    """What one worker allows; each is an option of the command line. `message_limit` is the
    longest request in bytes: a line of the room protocol, a WebSocket message of the web's."""

    max_depth: int = limit(options.MAX_DEPTH_OPTION, DEPTH)
    max_plies: int = limit(options.MAX_PLIES)
    message_limit: int = limit(options.MESSAGE_LIMIT, MESSAGE_SIZE)
    max_rooms: int = limit(options.MAX_ROOMS, ROOMS)
    idle_timeout: float = limit(options.IDLE_TIMEOUT, IDLE)
    rate: float = limit(options.RATE, RATE)
    max_connections: int = limit(options.MAX_CONNECTIONS, CONNECTIONS)
    # The room server's only: the web answers a connection's first request instead.
    join_timeout: float = limit(options.JOIN_TIMEOUT, JOIN, web=False)
    seat_grace: float = limit(options.SEAT_GRACE)
    opponent_wait: float = limit(options.OPPONENT_WAIT)
    watch_pace: float = limit(options.WATCH_PACE)
    max_watchers: int = limit(options.MAX_WATCHERS, WATCHERS)
    claim_after: float = limit(options.CLAIM_AFTER)
    first_move_seconds: float = limit(options.FIRST_MOVE_SECONDS)
    shares: ShareLimits = field(default_factory=ShareLimits)
    trusted_proxies: tuple[IPNetwork, ...] = ()

    @classmethod
    def from_args(cls, args: argparse.Namespace) -> Limits:
        """The limits of a command line parsed with SERVER_OPTIONS (and, for the room server,
        ROOM_SERVER_OPTIONS); one a command does not take keeps its default."""
        given = {d.field: getattr(args, d.dest, d.option.default) for d in OWN}
        shared = {d.field: getattr(args, d.dest) for d in SHARE_LIMITS}
        return cls(
            **given,
            shares=ShareLimits(**shared),
            trusted_proxies=tuple(args.trusted_proxy),
        )


# Fields of Limits that are made of other declarations, not options of their own.
COMPOSED = frozenset({"shares", "trusted_proxies"})


def _declarations() -> tuple[Declared, ...]:
    found = []
    for each in dataclasses.fields(Limits):
        if each.name in COMPOSED:
            continue
        if _DECLARED not in each.metadata:
            raise TypeError(f"Limits.{each.name} is not declared with limit(option, refusal)")
        option, refusal, web = each.metadata[_DECLARED]
        found.append(Declared(each.name, option, refusal, web))
    return tuple(found)


OWN = _declarations()
# The shares of one source address in a worker (shares.ShareLimits), by field.
SHARE_LIMITS = (
    Declared("connections", options.PER_SOURCE_CONNECTIONS, SOURCE_CONNECTIONS),
    Declared("rooms", options.PER_SOURCE_ROOMS, SOURCE_ROOMS),
    Declared("rate", options.PER_SOURCE_RATE, SOURCE_RATE),
)
# Every limit a server may be given, in the order of its --help.
DECLARED = (*OWN, *SHARE_LIMITS)
# Every label a refusal may carry.
REFUSALS = frozenset(
    {d.refusal for d in DECLARED if d.refusal}
    | {DRAINING_LIMIT, PROXY_HEADER, ORIGIN, UPGRADE, HAND_OFF}
)

# What both servers take, after their own --port; the room server adds ROOM_SERVER_OPTIONS.
SERVER_OPTIONS = (
    options.HOST,
    options.WORKERS,
    *(d.option for d in DECLARED if d.web),
    options.TRUSTED_PROXY,
    options.DRAIN_SECONDS,
    *options.STORE_OPTIONS,
    options.TIME_CONTROLS,
    options.OPS_PORT,
    options.LOG_FORMAT,
    options.LOG_LEVEL,
)
ROOM_SERVER_OPTIONS = tuple(d.option for d in DECLARED if not d.web)


class Capacity:
    """A count of things held (rooms, connections) that never goes past `limit`."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.held = 0

    def take(self) -> bool:
        if self.held >= self.limit:
            return False
        self.held += 1
        return True

    def give_back(self) -> None:
        if self.held <= 0:
            raise RuntimeError("Capacity.give_back() without a matching take()")
        self.held -= 1
