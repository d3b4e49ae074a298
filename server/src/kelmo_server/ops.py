"""What an operator sees of a server: each game, refusal and protocol error as a log record
and in the metrics, and the HTTP endpoints a load balancer and Prometheus ask.

    GET /healthz    200 while the process runs
    GET /readyz     200 while it takes new games, 503 while it drains (SIGTERM)
    GET /metrics    Prometheus's text format, summed over the server's workers

Both servers serve them on --ops-port (`start_http`), a port for the monitoring only;
kelmo-web also answers /healthz and /readyz on its own port, for a load balancer's check, but
not /metrics, which says how busy the server is and how it refuses.
"""

from __future__ import annotations

import socket
import threading
from collections.abc import Callable, Iterable
from socketserver import ThreadingMixIn
from typing import Any
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

from kelmo_server import limits, logs, metrics
from kelmo_server.game import GameSession, name
from kelmo_server.protocol import ProtocolError, Refused

# The labels of refusals are the limits' (limits.py); these names are what the servers use.
ROOMS, RATE, IDLE, MESSAGE_SIZE, DEPTH = (
    limits.ROOMS,
    limits.RATE,
    limits.IDLE,
    limits.MESSAGE_SIZE,
    limits.DEPTH,
)
DRAINING = limits.DRAINING_LIMIT
CONNECTIONS, JOIN, PROXY_HEADER = limits.CONNECTIONS, limits.JOIN, limits.PROXY_HEADER
SOURCE_CONNECTIONS, SOURCE_ROOMS, SOURCE_RATE = (
    limits.SOURCE_CONNECTIONS,
    limits.SOURCE_ROOMS,
    limits.SOURCE_RATE,
)
ORIGIN, UPGRADE, HAND_OFF = limits.ORIGIN, limits.UPGRADE, limits.HAND_OFF
WATCHERS = limits.WATCHERS
# A game's result when it ended before the rules ended it.
ABANDONED = "abandoned"


def game_started(log: logs.Log, game: GameSession, kind: str = "computer") -> None:
    """A room opened: its kind, and the person's side in a game against the computer."""
    if game.human is None:
        log.info("game started", depth=game.depth, kind=kind)
    else:
        log.info("game started", depth=game.depth, kind=kind, side=name(game.human))
    found = metrics.get()
    found.games_started.inc()
    found.rooms_open.inc()


def game_ended(log: logs.Log, game: GameSession, why: str | None = None) -> None:
    """A game over by the rules, or, with `why`, abandoned before its end."""
    outcome = game.outcome()
    if outcome is None:
        result, reason = ABANDONED, why or ABANDONED
    else:
        result, reason = outcome.winner_name or "draw", outcome.reason
    log.info("game ended", result=result, reason=reason, plies=game.plies)
    found = metrics.get()
    found.games_ended.labels(result=result).inc()
    found.rooms_open.dec()


def game_given_up(log: logs.Log, game: GameSession, why: str) -> None:
    """A game unfinished that this process lets go of, kept in the store for its players to
    take back wherever they reconnect."""
    log.info("game given up", reason=why, plies=game.plies)
    metrics.get().rooms_open.dec()


def game_resumed(log: logs.Log, game: GameSession, kind: str, cause: str, seconds: float) -> None:
    """A game taken back from the store: what had stopped it, and how long its rebuild took."""
    log.info("game resumed", kind=kind, cause=cause, plies=game.plies, seconds=round(seconds, 3))
    found = metrics.get()
    found.games_resumed.labels(cause=cause).inc()
    found.rebuild_seconds.observe(seconds)
    found.rooms_open.inc()


def refused(log: logs.Log, limit: str, message: str) -> None:
    log.info("refused", limit=limit, reason=message)
    metrics.get().refusals.labels(limit=limit).inc()


def problem(log: logs.Log, error: ProtocolError) -> None:
    """A refusal or a protocol error, as the kind of error says."""
    if isinstance(error, Refused):
        refused(log, error.limit, str(error))
    else:
        log.info("protocol error", reason=str(error))
        metrics.get().protocol_errors.inc()


def connection(log: logs.Log, opened: bool, check: bool = False) -> None:
    """A client's connection opened or closed; a proxy's health check (a PROXY header with
    no client) only at DEBUG, since it comes every second."""
    (log.debug if check else log.info)("connection opened" if opened else "connection closed")
    gauge = metrics.get().connections_open
    gauge.inc() if opened else gauge.dec()


# -- HTTP -----------------------------------------------------------------------------------

Respond = Callable[[str, list[tuple[str, str]]], Any]
Answer = tuple[int, bytes, str]
TEXT = "text/plain; charset=utf-8"
STATUS_LINES = {200: "200 OK", 404: "404 Not Found", 503: "503 Service Unavailable"}


def answer(path: str, ready: Callable[[], bool]) -> Answer:
    """The status, body and content type of a GET of `path`; `ready` says whether the server
    takes new games."""
    if path == "/healthz":
        return 200, b"ok\n", TEXT
    if path == "/readyz":
        return (200, b"ready\n", TEXT) if ready() else (503, b"draining\n", TEXT)
    if path == "/metrics":
        return (200, *metrics.exposition())
    return 404, b"not found\n", TEXT


def wsgi_app(ready: Callable[[], bool]) -> Callable[[dict[str, Any], Respond], Iterable[bytes]]:
    def app(environ: dict[str, Any], respond: Respond) -> Iterable[bytes]:
        status, body, content_type = answer(environ.get("PATH_INFO", ""), ready)
        headers = [("Content-Type", content_type), ("Content-Length", str(len(body)))]
        respond(STATUS_LINES[status], [*headers, ("X-Content-Type-Options", "nosniff")])
        return [body]

    return app


class QuietHandler(WSGIRequestHandler):
    # A scrape every few seconds is not news: requests go to the log at DEBUG only.
    timeout = 10

    def log_message(self, format: str, *args: Any) -> None:
        logs.get("ops").debug(format % args, client=self.address_string())


class ThreadingServer(ThreadingMixIn, WSGIServer):
    # One thread per request, so a slow client holds up nobody else.
    daemon_threads = True


class ThreadingServer6(ThreadingServer):
    address_family = socket.AF_INET6


def start_http(host: str, port: int, ready: Callable[[], bool]) -> WSGIServer:
    """Serves the endpoints on host:port from a thread of this process; SystemExit when the
    port cannot be bound."""
    server_class = ThreadingServer6 if ":" in host else ThreadingServer
    try:
        server = make_server(
            host, port, wsgi_app(ready), server_class=server_class, handler_class=QuietHandler
        )
    except OSError as problem:
        raise SystemExit(f"cannot listen on {host}:{port}: {problem.strerror}") from None
    threading.Thread(target=server.serve_forever, name="ops", daemon=True).start()
    bound = server.socket.getsockname()
    logs.get("ops").info("ops endpoints listening", address=f"{host}:{bound[1]}")
    return server
