"""Every command-line option of the kelmo-server commands, each defined once.

A command builds its parser from the options it takes:

    parser = options.parser("kelmo room server", options.HOST, options.PORT.but(default=7531), ...)
    args = parser.parse_args(argv)

An `Option` holds the flags, type, range, default and help of one setting, so the room server
and the web game refuse `--max-depth 0` with the same words, show the same default and mean the
same thing by it. A value outside its range is refused by argparse itself (exit status 2) as
"argument --max-depth: must be from 1 to 10, not 0". Each command's parser is named after its
console script ("kelmo-web"), however it was started. The limits a server holds are declared
in limits.py, which puts these options together into the servers' command lines.
"""

from __future__ import annotations

import argparse
import dataclasses
import ipaddress
import math
import os
import sys
from collections.abc import Callable
from dataclasses import dataclass
from importlib import metadata
from typing import Any

from kelmo_server import store
from kelmo_server.clocks import DEFAULT_CONTROLS
from kelmo_server.game import DEFAULT_DEPTH, DEFAULT_MAX_PLIES
from kelmo_server.origins import normal_origin

# The deepest search any command allows: the deepest the cost table of Strength and cost
# measures, whose slowest searches already hold a worker for a fifth of a second. Beyond it a
# search grows threefold a ply, and a game of self-play at depth 50 would not end in a lifetime.
DEEPEST_SEARCH = 10


def bounded_int(low: int, high: int | None = None) -> Callable[[str], int]:
    """An argparse type: an integer from `low` to `high` (no upper bound when None)."""

    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be an integer, not {text!r}") from None
        if value < low or (high is not None and value > high):
            span = f"{low} or more" if high is None else f"from {low} to {high}"
            raise argparse.ArgumentTypeError(f"must be {span}, not {value}")
        return value

    return convert


def positive_float(text: str) -> float:
    """An argparse type: a finite number above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number, not {text!r}") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be more than 0, not {text}")
    return value


@dataclass(frozen=True)
class Option:
    flags: tuple[str, ...]
    help: str
    default: Any = None
    type: Callable[[str], Any] | None = None
    choices: tuple[str, ...] | None = None
    action: str | None = None
    required: bool = False

    def but(self, **changes: Any) -> Option:
        """This option with another default or help, for a command whose use differs."""
        return dataclasses.replace(self, **changes)

    def add_to(self, parser: argparse.ArgumentParser) -> None:
        # A flag, a required option or one without a value shows no "(default: ...)".
        flag = self.action in ("store_true", "store_false", "store_const")
        shown = not (flag or self.required or self.default is None)
        help_text = self.help + (" (default: %(default)s)" if shown else "")
        settings: dict[str, Any] = {"help": help_text, "default": self.default}
        if self.action is not None:
            settings["action"] = self.action
        if self.type is not None:
            settings["type"] = self.type
        if self.choices is not None:
            settings["choices"] = self.choices
        if self.required:
            settings["required"] = True
        parser.add_argument(*self.flags, **settings)


def command_name() -> str | None:
    """The console script of the running command ("kelmo-web"), also when it was started as
    `python -m kelmo_server.web`; None for a program that is none of them."""
    main = sys.modules.get("__main__")
    spec = getattr(main, "__spec__", None)
    script = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    module = spec.name if spec is not None else None
    for entry in metadata.entry_points(group="console_scripts"):
        if entry.value.startswith("kelmo_server.") and (
            entry.name == script or entry.module == module
        ):
            return entry.name
    return None


def parser(description: str, *options: Option) -> argparse.ArgumentParser:
    """A parser of `options` that shows each default in --help, named after the command."""
    made = argparse.ArgumentParser(prog=command_name(), description=description)
    for option in options:
        option.add_to(made)
    return made


# -- where to listen ------------------------------------------------------------------------

HOST = Option(
    ("--host",),
    "address to listen on; 127.0.0.1 serves this machine only, 0.0.0.0 (or ::) every network",
    default="127.0.0.1",
)
PORT = Option(("--port",), "port to listen on (0: any free port)", type=bounded_int(0, 65535))
ROOMS_PORT = PORT.but(default=7531)
WEB_PORT = PORT.but(default=8080)
# A worker computes on one core, so more workers than cores only queue for them; a few per core
# still help where players mostly wait, and the tests run several on two cores. Far beyond, a
# typo (--workers 1000) would start a thousand processes.
WORKERS_PER_CPU = 4


def usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def worker_count(text: str) -> int:
    """An argparse type: a number of workers, from 1 to WORKERS_PER_CPU per usable CPU."""
    cpus = usable_cpus()
    most = WORKERS_PER_CPU * cpus
    try:
        return bounded_int(1, most)(text)
    except argparse.ArgumentTypeError as problem:
        per = f"{WORKERS_PER_CPU} for each of the {cpus} CPUs this process may use"
        raise argparse.ArgumentTypeError(f"{problem} ({per})") from None


WORKERS = Option(
    ("--workers",),
    f"worker processes sharing the port, at most {WORKERS_PER_CPU} per CPU; each owns its own"
    " rooms",
    default=1,
    type=worker_count,
)
# /metrics tells whoever reads it how busy the server is and how it refuses: it is served only
# here, on a port the operator keeps from the internet, never on the port players reach.
OPS_PORT = Option(
    ("--ops-port",),
    "port of /healthz, /readyz and /metrics on --host (0: any free port; none when not given)",
    type=bounded_int(0, 65535),
)

# -- the game -------------------------------------------------------------------------------

DEPTH = Option(
    ("--depth",),
    "the computer's search depth",
    default=DEFAULT_DEPTH,
    type=bounded_int(1, DEEPEST_SEARCH),
)
SIDE = Option(("--side",), "the side you play", default="A", choices=("A", "B"))
MAX_DEPTH_OPTION = Option(
    ("--max-depth",),
    "deepest search a room may ask for (see the cost table of Strength and cost)",
    default=6,
    type=bounded_int(1, DEEPEST_SEARCH),
)
MAX_PLIES = Option(
    ("--max-plies",),
    "end a game after this many moves",
    default=DEFAULT_MAX_PLIES,
    type=bounded_int(1),
)

# -- shared rooms ---------------------------------------------------------------------------

# A reload takes a second or two, a phone waking from sleep or a network change well under a
# minute; two minutes covers both without leaving the one who stayed waiting long.
SEAT_GRACE = Option(
    ("--seat-grace",),
    "seconds a seat whose connection dropped is kept for its player; then the game ends and"
    " the one who stayed wins",
    default=120.0,
    type=positive_float,
)


def time_controls(text: str) -> str:
    """An argparse type: a list of time controls, "3+2,5+3" (clocks.parse_controls)."""
    from kelmo_server.clocks import parse_controls

    try:
        parse_controls(text)
    except ValueError as problem:
        raise argparse.ArgumentTypeError(str(problem)) from None
    return text


TIME_CONTROLS = Option(
    ("--time-controls",),
    "the lobby's time controls, each minutes+seconds (base time and increment a move),"
    " comma-separated",
    default=DEFAULT_CONTROLS,
    type=time_controls,
)
CLAIM_AFTER = Option(
    ("--claim-after",),
    "seconds a player's opponent must be away before the player may claim the win (at most 5"
    " once the opponent said it was going)",
    default=20.0,
    type=positive_float,
)
FIRST_MOVE_SECONDS = Option(
    ("--first-move-seconds",),
    "in a game with a clock, seconds each side has for its first move before the game is aborted",
    default=30.0,
    type=positive_float,
)
OPPONENT_WAIT = Option(
    ("--opponent-wait",),
    "seconds a person waits alone in a room before being offered the computer instead",
    default=30.0,
    type=positive_float,
)
WATCH_PACE = Option(
    ("--watch-pace",),
    "seconds between the computer's moves in a room where it plays itself to be watched",
    default=1.0,
    type=positive_float,
)
MAX_WATCHERS = Option(
    ("--max-watchers",),
    "watchers one room may have; one more is refused",
    default=200,
    type=bounded_int(1),
)

# -- limits ---------------------------------------------------------------------------------

MAX_ROOMS = Option(("--max-rooms",), "open rooms per worker", default=1000, type=bounded_int(1))
MESSAGE_LIMIT = Option(
    ("--message-limit", "--max-line"),
    "longest message a client may send (a request line, a WebSocket message), in bytes",
    default=4096,
    type=bounded_int(64, 1 << 20),
)
IDLE_TIMEOUT = Option(
    ("--idle-timeout",),
    "seconds a connection may send nothing, or leave answers unread, before it is closed",
    default=300.0,
    type=positive_float,
)
# Long enough for a client on a slow link to connect and join, short enough that connections
# opened and left silent cannot pile up to the connection cap: 2,000 of them need a new one
# every 10 ms to be held, where the idle timeout would let one every 150 ms do it.
JOIN_TIMEOUT = Option(
    ("--join-timeout",),
    "seconds a connection may go without a game, from its start or its last game's end,"
    " before it is closed",
    default=20.0,
    type=positive_float,
)
RATE = Option(
    ("--rate",),
    "messages a second one connection may send (in bursts of as many)",
    default=20.0,
    type=positive_float,
)

# -- per source address, and the proxy in front ---------------------------------------------


def ip_network(text: str) -> ipaddress.IPv4Network | ipaddress.IPv6Network:
    """An argparse type: an address or a network ("10.0.0.5", "10.0.0.0/24", "fd00::/8")."""
    try:
        return ipaddress.ip_network(text, strict=False)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be an address or network, not {text!r}") from None


def origin(text: str) -> str:
    """An argparse type: a web origin, scheme://host[:port], kept in its normal form."""
    normal = normal_origin(text)
    if normal is None:
        raise argparse.ArgumentTypeError(f"must be an origin like https://host:port, not {text!r}")
    return normal


# A worker's file descriptors go to its connections; twice the rooms leaves room for
# connections that have not joined yet, below the usual hard limit of open files.
MAX_CONNECTIONS = Option(
    ("--max-connections",),
    "open connections per worker; a connection beyond them is told the server is full",
    default=2000,
    type=bounded_int(1),
)
# A household behind one address: a few players, each with a game or two and a spare
# connection, is far below these; a single machine reconnecting in a loop hits them at once.
# 32 connections hold at most 16 rooms (half may be connecting or between games), and 40
# requests a second is two full-rate connections, or forty players each moving every second
# (a person moves every few seconds); the burst is two seconds' worth (shares.BURST_SECONDS).
# An IPv6 source is its network of this many bits: the block a provider delegates to one
# customer (RIPE-690 recommends a /56 for a home; a /64 is the smallest). shares.py counts by it.
IPV6_SOURCE_PREFIX = 56
SOURCE = f"one address (an IPv6 /{IPV6_SOURCE_PREFIX})"

PER_SOURCE_CONNECTIONS = Option(
    ("--per-source-connections",),
    f"open connections per worker from {SOURCE}",
    default=32,
    type=bounded_int(1),
)
PER_SOURCE_ROOMS = Option(
    ("--per-source-rooms",),
    f"open rooms per worker from {SOURCE}",
    default=16,
    type=bounded_int(1),
)
PER_SOURCE_RATE = Option(
    ("--per-source-rate",),
    f"requests a second {SOURCE} may send over all its connections, in bursts"
    " of twice as many; reconnecting does not refill it",
    default=40.0,
    type=positive_float,
)
TRUSTED_PROXY = Option(
    ("--trusted-proxy",),
    "address or network of a proxy (HAProxy) whose word on the client's address is believed:"
    " a PROXY v2 header on the room server, X-Forwarded-For on the web; repeat for each",
    default=[],
    type=ip_network,
    action="append",
)
ALLOWED_ORIGIN = Option(
    ("--allowed-origin",),
    "web origin (https://host:port) besides the page's own whose pages may open a game;"
    " repeat for each",
    default=[],
    type=origin,
    action="append",
)

# -- running --------------------------------------------------------------------------------

DRAIN_SECONDS = Option(
    ("--drain-seconds",),
    "on SIGTERM, how long games in progress may play on before the rest are closed",
    default=60.0,
    type=positive_float,
)

# -- the store of games ---------------------------------------------------------------------


def store_text(text: str) -> str:
    """An argparse type: what --store names, checked as open_store would."""
    try:
        store.open_store(text)
    except ValueError as problem:
        raise argparse.ArgumentTypeError(str(problem)) from None
    return text


STORE = Option(
    ("--store",),
    "where games are kept, so that they outlive the server: a SQLite file (shared by every"
    " worker of this machine), a postgresql:// URL (one database for several machines), or"
    f" {store.NONE!r} (games live in memory only); by default {store.STORE_FILE} in the"
    " service's state folder: $STATE_DIRECTORY, $XDG_STATE_HOME/kelmo or ~/.local/state/kelmo",
    type=store_text,
)
STORE_SYNC = Option(
    ("--store-sync",),
    "a SQLite store's synchronous setting: NORMAL survives the crash of any process, FULL also"
    " a power cut, at a sync of the disk per commit",
    default=store.DEFAULT_SYNCHRONOUS,
    choices=store.SYNCHRONOUS,
)
KEEP_DAYS = Option(
    ("--keep-days",),
    "days a game's record is kept after its last move",
    default=30.0,
    type=positive_float,
)
STORE_OPTIONS = (STORE, STORE_SYNC, KEEP_DAYS)

LOG_FORMAT = Option(
    ("--log-format",),
    "one log line per event, as text or JSON",
    default="text",
    choices=("text", "json"),
)
LOG_LEVELS = ("DEBUG", "INFO", "WARNING", "ERROR")


def log_level(text: str) -> str:
    """An argparse type: a log level in any case ("debug", "INFO")."""
    level = text.upper()
    if level not in LOG_LEVELS:
        choices = ", ".join(repr(choice) for choice in LOG_LEVELS)
        raise argparse.ArgumentTypeError(f"must be one of {choices} (in any case), not {text!r}")
    return level


LOG_LEVEL = Option(
    ("--log-level",),
    "least severe log level written: " + ", ".join(LOG_LEVELS) + ", in any case",
    default="INFO",
    type=log_level,
)
