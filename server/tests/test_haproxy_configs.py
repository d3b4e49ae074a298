"""The limits of haproxy/*.cfg, the PROXY header of room.cfg, and how each config picks the
server of a room, on loopback."""

from __future__ import annotations

import asyncio
import ipaddress
import json
import os
import re
import socket
import threading
import time
import urllib.parse

import pytest
from support import HANG_GUARD, ThreadedServer, free_port
from support.proxies import HAPROXY, AddressServer, HAProxy

from kelmo_server.proxy import Proxies, client_address
from kelmo_server.shares import Refusal

pytestmark = pytest.mark.skipif(
    HAPROXY is None and not os.environ.get("CI"), reason="needs Debian's haproxy package"
)
# The configs' connections per source.
PER_SOURCE = 32
LOOPBACK = Proxies((ipaddress.ip_network("127.0.0.1/32"),))
NOBODY = Proxies()
CONFIGS = {
    "room.cfg": ("KELMO_ROOM_BIND", ("KELMO_ROOM_SERVER_1", "KELMO_ROOM_SERVER_2")),
    "web.cfg": ("KELMO_WEB_BIND", ("KELMO_WEB_SERVER_1", "KELMO_WEB_SERVER_2")),
}
PING = b'{"op": "ping"}\n'
PONG = b'{"event": "pong"}\n'
GET = b"GET / HTTP/1.1\r\nHost: kelmo\r\n\r\n"
OK_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: "


class Backend(ThreadedServer):
    """A stand-in for the servers behind the proxy, on 127.0.0.1: it answers a ping line with
    a pong, a GET with 200 and `name` as the body, and any other line with `name`, a space and
    that line, on the same connection as often as asked; from `proxies`, after the PROXY
    header that each connection then starts with."""

    def __init__(self, proxies: Proxies = NOBODY, name: bytes = b"ok") -> None:
        self.proxies = proxies
        self.name = name
        super().__init__()

    async def answer(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            peer = writer.get_extra_info("peername")
            if isinstance(await client_address(reader, peer, self.proxies), Refusal):
                return
            while line := await reader.readline():
                if line == PING:
                    writer.write(PONG)
                elif line.startswith(b"GET "):
                    while (await reader.readline()).strip():
                        pass
                    writer.write(b"%s%d\r\n\r\n%s" % (OK_HEAD, len(self.name), self.name))
                else:
                    writer.write(self.name + b" " + line)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()


def answered(sock: socket.socket, config: str) -> bool:
    """Whether the connection is served: the backend's answer comes back through it (HAProxy
    may rewrite an HTTP answer's headers, so only its status and body are compared)."""
    request, start, end = (
        (PING, PONG, PONG) if config == "room.cfg" else (GET, b"HTTP/1.1 200 ", b"\r\n\r\nok")
    )
    received = b""
    try:
        sock.sendall(request)
        while not received.endswith(end):
            chunk = sock.recv(4096)
            if not chunk:
                return False
            received += chunk
    except ConnectionError:
        return False
    assert received.startswith(start), received
    return True


def start(
    config_path: str, config: str, backend_ports: int | list[int], tmp_path
) -> tuple[HAProxy, int]:
    """HAProxy on `config`, its servers at `backend_ports` (one port: every server there)."""
    bind, servers = CONFIGS[config]
    if isinstance(backend_ports, int):
        backend_ports = [backend_ports] * len(servers)
    front = free_port()
    env = {bind: f"127.0.0.1:{front}"}
    env.update({v: f"127.0.0.1:{port}" for v, port in zip(servers, backend_ports, strict=True)})
    return HAProxy(config_path, env, str(tmp_path / "haproxy.sock")), front


def wait_for_connections(proxy: HAProxy, frontend: str, count: int) -> None:
    """Waits until the stick table of `frontend` counts `count` connections from 127.0.0.1."""
    for _ in range(int(HANG_GUARD / 0.05)):
        table = proxy.command(f"show table {frontend}")
        if re.search(rf"\bconn_cur={count}\b", table):
            return
        threading.Event().wait(0.05)
    pytest.fail(f"the proxy never counted {count} connections: {table}")


@pytest.mark.parametrize("config", sorted(CONFIGS))
def test_one_source_is_refused_past_its_share_of_connections(config, tmp_path):
    backend = Backend(LOOPBACK if config == "room.cfg" else NOBODY)
    proxy, front = start(config, config, backend.port, tmp_path)
    held: list[socket.socket] = []
    try:
        names = ("room1", "room2") if config == "room.cfg" else ("web1", "web2")
        proxy.wait_for(dict.fromkeys(names, "UP"))
        for _ in range(PER_SOURCE):
            held.append(socket.create_connection(("127.0.0.1", front), timeout=HANG_GUARD))
            assert answered(held[-1], config)
        # Refused: closed at once, maybe even before the connect returns.
        try:
            with socket.create_connection(("127.0.0.1", front), timeout=HANG_GUARD) as refused:
                assert not answered(refused, config)
        except ConnectionResetError:
            pass
        # One closes: once the proxy has counted it out, its place is free again.
        held.pop(0).close()
        wait_for_connections(proxy, "rooms" if config == "room.cfg" else "web", PER_SOURCE - 1)
        held.append(socket.create_connection(("127.0.0.1", front), timeout=HANG_GUARD))
        assert answered(held[-1], config)
    finally:
        for sock in held:
            sock.close()
        proxy.stop()
        backend.close()


def check_results(proxy: HAProxy) -> dict[str, str]:
    header, *rows = proxy.command("show stat").lstrip("# ").splitlines()
    columns = header.split(",")
    table = [dict(zip(columns, row.split(","), strict=False)) for row in rows if row]
    return {r["svname"]: r["check_status"] for r in table if r["svname"].startswith("room")}


def test_the_room_config_names_the_client_and_its_checks_pass(tmp_path):
    server = AddressServer(LOOPBACK)
    proxy, front = start("room.cfg", "room.cfg", server.port, tmp_path)
    try:
        # Each check is a LOCAL header, then the ping that the server answers.
        proxy.wait_for({"room1": "UP", "room2": "UP"})
        for _ in range(int(HANG_GUARD / 0.05)):
            if check_results(proxy) == {"room1": "L7OK", "room2": "L7OK"}:
                break
            threading.Event().wait(0.05)
        else:
            pytest.fail(f"checks never passed: {check_results(proxy)}")
        assert server.checks.is_set()
        with socket.create_connection(("127.0.0.1", front), timeout=HANG_GUARD) as sock:
            own = sock.getsockname()
            assert sock.makefile().readline() == f"{own[0]} {own[1]}\n"
    finally:
        proxy.stop()
        server.close()


# -- the server of a room ----------------------------------------------------------------------

# Few enough that the connections of a test stay within what one source may open in 10 s.
CODES = [f"sala-{n}" for n in range(5)] + ["çà", "a b", ""]


def join_line(code: str) -> bytes:
    return json.dumps({"op": "join", "room": code, "depth": 2}).encode() + b"\n"


def server_of_lines(front: int, parts: list[bytes]) -> tuple[str, list[bytes]]:
    """Sends `parts` on one connection through the room config, a moment apart so that the
    proxy may see each before the next; the server that answered, and the lines it got."""
    lines = b"".join(parts).splitlines(keepends=True)
    with socket.create_connection(("127.0.0.1", front), timeout=HANG_GUARD) as sock:
        for part in parts:
            sock.sendall(part)
            time.sleep(0.05)
        answers = sock.makefile("rb")
        got = [answers.readline().split(b" ", 1) for _ in lines]
    names = {name for name, _ in got}
    assert len(names) == 1, got
    return names.pop().decode(), [line for _, line in got]


@pytest.fixture
def two_room_backends():
    backends = [Backend(LOOPBACK, b"room1"), Backend(LOOPBACK, b"room2")]
    yield [backend.port for backend in backends]
    for backend in backends:
        backend.close()


def test_the_room_config_sends_every_connection_of_a_room_to_one_server(
    two_room_backends, tmp_path
):
    proxy, front = start("room.cfg", "room.cfg", two_room_backends, tmp_path)
    try:
        proxy.wait_for({"room1": "UP", "room2": "UP"})
        servers = {}
        for code in CODES:
            line = join_line(code)
            ways = {
                "whole": [line],
                "in parts": [line[:5], line[5:-1], line[-1:]],
                "with the next request": [line + b'{"op": "move", "move": "A1"}\n'],
            }
            found = {way: server_of_lines(front, parts) for way, parts in ways.items()}
            # The proxy passes on what it read to decide, untouched.
            for way, (_, lines) in found.items():
                assert lines == b"".join(ways[way]).splitlines(keepends=True)
            names = {name for name, _ in found.values()}
            assert len(names) == 1, (code, found)
            servers[code] = names.pop()
        assert set(servers.values()) == {"room1", "room2"}, servers
        # No room in the first line: the servers in turn.
        pings = {server_of_lines(front, [b'{"op": "hello"}\n'])[0] for _ in range(4)}
        assert pings == {"room1", "room2"}
    finally:
        proxy.stop()


def web_server_of(front: int, target: str) -> str:
    with socket.create_connection(("127.0.0.1", front), timeout=HANG_GUARD) as sock:
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: kelmo\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := sock.recv(4096):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 200 "), answer
    return answer.split(b"\r\n\r\n", 1)[1].decode()


def test_the_web_config_sends_every_request_of_a_room_to_one_server(tmp_path):
    backends = [Backend(NOBODY, b"web1"), Backend(NOBODY, b"web2")]
    proxy, front = start("web.cfg", "web.cfg", [b.port for b in backends], tmp_path)
    try:
        proxy.wait_for({"web1": "UP", "web2": "UP"})
        servers = {}
        for code in CODES:
            query = urllib.parse.urlencode({"room": code})
            found = {web_server_of(front, f"/ws?{query}") for _ in range(3)}
            found.add(web_server_of(front, f"/ws?depth=2&{query}"))
            assert len(found) == 1, (code, found)
            servers[code] = found.pop()
        assert set(servers.values()) == {"web1", "web2"}, servers
        # The page, and /ws with no room: the servers in turn.
        assert {web_server_of(front, "/") for _ in range(4)} == {"web1", "web2"}
        assert {web_server_of(front, "/ws") for _ in range(4)} == {"web1", "web2"}
    finally:
        proxy.stop()
        for backend in backends:
            backend.close()
