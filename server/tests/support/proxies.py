"""Helpers of the tests of proxies: PROXY v2 headers built byte by byte after the protocol's
published layout, a server that answers with the client address it read, and HAProxy run on
one of the example configurations."""

from __future__ import annotations

import asyncio
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from kelmo_server.proxy import Client, Proxies, client_address

from . import HANG_GUARD, HAPROXY_CONFIGS, POLL, ThreadedServer

HAPROXY = shutil.which("haproxy")
SIGNATURE = b"\x0d\x0a\x0d\x0a\x00\x0d\x0a\x51\x55\x49\x54\x0a"


def header(
    command: int = 1, family: int = 1, transport: int = 1, block: bytes = b"", version: int = 2
) -> bytes:
    return (
        SIGNATURE
        + struct.pack("!BBH", version << 4 | command, family << 4 | transport, len(block))
        + block
    )


def inet(source: str, source_port: int, extra: bytes = b"") -> bytes:
    packed = socket.inet_pton(socket.AF_INET, source)
    return (
        packed
        + socket.inet_pton(socket.AF_INET, "10.0.0.9")
        + struct.pack("!HH", source_port, 7531)
        + extra
    )


def inet6(source: str, source_port: int) -> bytes:
    packed = socket.inet_pton(socket.AF_INET6, source)
    return (
        packed
        + socket.inet_pton(socket.AF_INET6, "fd00::9")
        + struct.pack("!HH", source_port, 7531)
    )


class AddressServer(ThreadedServer):
    """A server on 127.0.0.1 that answers each connection with the client client_address finds;
    a LOCAL header (a health check) is noted, and a ping after it answered."""

    def __init__(self, proxies: Proxies) -> None:
        self.proxies = proxies
        self.checks = threading.Event()
        super().__init__()

    async def answer(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            async with asyncio.timeout(HANG_GUARD):
                client = await client_address(
                    reader, writer.get_extra_info("peername"), self.proxies
                )
            if isinstance(client, Client) and client.local:
                self.checks.set()
                # The room config's check asks for a pong after the header.
                if (await reader.readline()).startswith(b'{"op": "ping"}'):
                    writer.write(b'{"event": "pong"}\n')
            elif isinstance(client, Client):
                writer.write(f"{client.host} {client.port}\n".encode())
            else:
                writer.write(f"refused: {client.message}\n".encode())
            await writer.drain()
        finally:
            writer.close()


class HAProxy:
    """haproxy in the foreground on one of the example configurations, and its stats socket."""

    def __init__(self, config: str, env: dict[str, str], stats: str) -> None:
        self.stats = stats
        self.process = subprocess.Popen(
            [HAPROXY or "haproxy", "-db", "-f", os.path.join(HAPROXY_CONFIGS, config)],
            # A few connections are all the test needs, whatever the open-files limit here.
            env={**os.environ, **env, "KELMO_HAPROXY_STATS": stats, "KELMO_HAPROXY_MAXCONN": "256"},
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        # HAProxy logs every connection to stdout: read as it comes, so it never waits.
        self.output: list[str] = []
        self.reader = threading.Thread(target=self._pump, daemon=True)
        self.reader.start()

    def _pump(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.output.append(line)

    def command(self, text: str) -> str:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(HANG_GUARD)
            sock.connect(self.stats)
            sock.sendall(text.encode() + b"\n")
            chunks = []
            while chunk := sock.recv(65536):
                chunks.append(chunk)
        return b"".join(chunks).decode()

    def server_states(self) -> dict[str, str]:
        header, *rows = self.command("show stat").lstrip("# ").splitlines()
        columns = header.split(",")
        table = [dict(zip(columns, row.split(","))) for row in rows if row]
        return {
            r["svname"]: r["status"] for r in table if r["svname"] not in ("FRONTEND", "BACKEND")
        }

    def server_of(self, client_port: int) -> str:
        """The server that HAProxy sent the connection from `client_port` to."""
        for line in self.command("show sess").splitlines():
            m = re.search(r"src=127\.0\.0\.1:(\d+) .*?\bsrv=(\S+)", line)
            if m and int(m.group(1)) == client_port:
                return m.group(2)
        raise AssertionError(f"no session from port {client_port}")

    def wait_for(self, states: dict[str, str]) -> None:
        for _ in range(int(HANG_GUARD / POLL)):
            if self.process.poll() is not None:
                self.reader.join(HANG_GUARD)
                pytest.fail(f"haproxy exited: {''.join(self.output)}")
            try:
                if self.server_states() == states:
                    return
            except OSError:
                pass  # the stats socket is not there yet
            time.sleep(POLL)
        pytest.fail(f"servers never reached {states}: {self.server_states()}")

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=HANG_GUARD)
        self.reader.join(HANG_GUARD)
