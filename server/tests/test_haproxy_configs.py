"""The limits of haproxy/*.cfg, and the PROXY header of room.cfg, on loopback."""

from __future__ import annotations

import asyncio
import ipaddress
import os
import re
import socket
import threading

import pytest
from support import HANG_GUARD, ThreadedServer, free_port
from test_haproxy import HAPROXY, HAProxy
from test_proxy import AddressServer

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
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


class Backend(ThreadedServer):
    """A stand-in for the servers behind the proxy, on 127.0.0.1: it answers a ping line with
    a pong and a GET with 200, on the same connection as often as asked; from `proxies`, after
    the PROXY header that each connection then starts with."""

    def __init__(self, proxies: Proxies = NOBODY) -> None:
        self.proxies = proxies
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
                    writer.write(OK)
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


def start(config_path: str, config: str, backend_port: int, tmp_path) -> tuple[HAProxy, int]:
    bind, servers = CONFIGS[config]
    front = free_port()
    env = {bind: f"127.0.0.1:{front}", **{v: f"127.0.0.1:{backend_port}" for v in servers}}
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
