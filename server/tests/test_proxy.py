"""The client's address behind a proxy: PROXY v2 headers built byte by byte after the protocol's
published layout, X-Forwarded-For chains, and HAProxy itself sending the header."""

from __future__ import annotations

import asyncio
import ipaddress
import os
import socket
import struct
import subprocess
import threading

import pytest
from support import HANG_GUARD, free_port
from support.proxies import HAPROXY, SIGNATURE, AddressServer, header, inet, inet6

from kelmo_server.proxy import Client, Proxies, client_address, forwarded_for
from kelmo_server.shares import Refusal

PEER = ("10.0.0.2", 40000)
PROXIES = Proxies((ipaddress.ip_network("10.0.0.0/24"), ipaddress.ip_network("fd00::/8")))


def read_from(data: bytes, peer: tuple[str, int] = PEER, eof: bool = True):
    """What client_address makes of `data`, and what it left unread."""

    async def run():
        reader = asyncio.StreamReader()
        reader.feed_data(data)
        if eof:
            reader.feed_eof()
        result = await client_address(reader, peer, PROXIES)
        rest = await reader.read() if eof else b""
        return result, rest

    return asyncio.run(run())


REQUEST = b'{"op": "ping"}\n'
TLV = bytes([0x04, 0x00, 0x02]) + b"ok"  # PP2_TYPE_NOOP, two bytes


@pytest.mark.parametrize(
    "data, expected",
    [
        (header(block=inet("203.0.113.5", 51000)), Client("203.0.113.5", 51000)),
        (header(family=2, block=inet6("2001:db8::7", 443)), Client("2001:db8::7", 443)),
        (header(family=2, block=inet6("::ffff:203.0.113.5", 9)), Client("203.0.113.5", 9)),
        (header(block=inet("203.0.113.5", 1, TLV)), Client("203.0.113.5", 1)),
        # A health check: the proxy speaks for itself, whatever block it sends.
        (header(command=0, family=0, transport=0), Client(*PEER, local=True)),
        (header(command=0, block=inet("203.0.113.5", 1)), Client(*PEER, local=True)),
        # PROXY with an unknown family: the connection's own ends.
        (header(family=0, transport=0), Client(*PEER)),
    ],
    ids=["ipv4", "ipv6", "ipv4-mapped", "tlv-skipped", "local", "local-with-block", "unspec"],
)
def test_a_trusted_proxys_header_names_the_client_and_leaves_the_requests(data, expected):
    assert read_from(data + REQUEST) == (expected, REQUEST)


@pytest.mark.parametrize(
    "data, message",
    [
        (REQUEST, "a connection from a trusted proxy must begin with a PROXY v2 header"),
        (b"PROXY TCP4 203.0.113.5 10.0.0.9 51000 7531\r\n", "must begin with a PROXY v2"),
        (header(version=1, block=inet("203.0.113.5", 1)), "PROXY header of version 1, not 2"),
        (header(command=2, block=inet("203.0.113.5", 1)), "unknown command 2"),
        (header(family=3, block=bytes(216)), "family 3, transport 1: not TCP"),
        (header(transport=2, block=inet("203.0.113.5", 1)), "family 1, transport 2: not TCP"),
        (header(block=inet("203.0.113.5", 1)[:8]), "address block is 8 bytes, not 12"),
        (header(family=2, block=inet("203.0.113.5", 1)), "address block is 12 bytes, not 36"),
        (header(block=bytes(217)), "PROXY header of 233 bytes, over 232"),
        (header(block=inet("203.0.113.5", 1))[:20], "the connection ended inside its PROXY header"),
        (SIGNATURE[:10], "the connection ended inside its PROXY header"),
    ],
    ids=[
        "no-header",
        "version-1-text",
        "version",
        "command",
        "unix",
        "udp",
        "short-ipv4",
        "ipv4-block-for-ipv6",
        "over-long",
        "cut-in-block",
        "cut-in-signature",
    ],
)
def test_a_trusted_proxy_without_a_sound_header_is_refused(data, message):
    result, _ = read_from(data)
    assert isinstance(result, Refusal) and message in result.message


@pytest.mark.parametrize(
    "data, message",
    [
        # The length alone refuses it: no waiting for 60,000 bytes that never come.
        (header()[:-2] + struct.pack("!H", 60000), "PROXY header of 60016 bytes, over 232"),
        # A request shorter than a header, its sender waiting for the answer.
        (b"{}\n", "a connection from a trusted proxy must begin with a PROXY v2 header"),
        (
            SIGNATURE[:5] + b"{",
            "a connection from a trusted proxy must begin with a PROXY v2 header",
        ),
    ],
    ids=["over-long", "short-request", "signature-broken-off"],
)
def test_a_bad_start_is_refused_without_waiting_for_more(data, message):
    result, _ = read_from(data, eof=False)
    assert result == Refusal(message)


@pytest.mark.parametrize("peer", [("192.0.2.1", 5000), ("fe00::1", 5000), ("::ffff:10.0.1.1", 1)])
def test_an_untrusted_peer_is_itself_and_its_bytes_are_left_unread(peer):
    data = header(block=inet("203.0.113.5", 51000)) + REQUEST
    result, rest = read_from(data, peer)
    assert result == Client(*peer)
    assert rest == data


def test_an_ipv4_mapped_peer_is_trusted_as_its_ipv4_address():
    result, _ = read_from(header(block=inet("203.0.113.5", 1)), ("::ffff:10.0.0.7", 1))
    assert result == Client("203.0.113.5", 1)


@pytest.mark.parametrize(
    "peer, values, client",
    [
        ("10.0.0.2", ["203.0.113.5"], "203.0.113.5"),
        # The leftmost entries are the client's own words: only the proxy's entry counts.
        ("10.0.0.2", ["198.51.100.1, 203.0.113.5"], "203.0.113.5"),
        ("10.0.0.2", ["198.51.100.1", "203.0.113.5, 10.0.0.3"], "203.0.113.5"),
        ("10.0.0.2", [" 2001:db8::5 "], "2001:db8::5"),
        ("10.0.0.2", ["::ffff:203.0.113.5"], "203.0.113.5"),
        ("10.0.0.2", ["not-an-address, 203.0.113.5"], "203.0.113.5"),
        ("10.0.0.2", ["203.0.113.5, not-an-address"], "10.0.0.2"),
        ("10.0.0.2", ["203.0.113.5, 10.0.0.3, garbage"], "10.0.0.2"),
        ("10.0.0.2", ["garbage, 10.0.0.3"], "10.0.0.3"),
        ("10.0.0.2", ["10.0.0.4, 10.0.0.3"], "10.0.0.4"),
        ("10.0.0.2", [], "10.0.0.2"),
        # Not from a trusted proxy: the header is anyone's to write.
        ("198.51.100.7", ["203.0.113.5"], "198.51.100.7"),
    ],
)
def test_forwarded_for_is_the_rightmost_address_not_a_trusted_proxys(peer, values, client):
    assert forwarded_for(peer, values, PROXIES) == client


# -- HAProxy -----------------------------------------------------------------------------------


def haproxy_config(front: int, back: int, server_options: str) -> str:
    return f"""
global
    maxconn 64
defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s
    timeout check 2s
frontend front
    bind 127.0.0.1:{front}
    default_backend back
backend back
    server back 127.0.0.1:{back} {server_options}
"""


def ask(port: int, send: bytes) -> tuple[str, tuple[str, int]]:
    """The server's answer to a connection through the proxy that sends `send`, and this side's
    own address."""
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) as sock:
        own = sock.getsockname()
        sock.sendall(send)
        answer = sock.makefile().readline().strip()
    return answer, own


@pytest.fixture
def haproxy(tmp_path):
    if HAPROXY is None:
        if os.environ.get("CI"):
            pytest.fail("haproxy is not installed")
        pytest.skip("needs Debian's haproxy package")
    started = []

    def start(back: int, server_options: str) -> int:
        front = free_port()
        config = tmp_path / f"haproxy-{len(started)}.cfg"
        config.write_text(haproxy_config(front, back, server_options))
        process = subprocess.Popen(
            [HAPROXY, "-db", "-f", str(config)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        started.append(process)
        return front

    yield start
    for process in started:
        process.terminate()
        process.wait(HANG_GUARD)


def wait_for_answer(port: int, send: bytes = b"") -> tuple[str, tuple[str, int]]:
    """The first answer through a proxy that has just started (its port may not listen yet)."""
    for _ in range(int(HANG_GUARD / 0.05)):
        try:
            return ask(port, send)
        except ConnectionRefusedError:
            threading.Event().wait(0.05)
    pytest.fail("haproxy never listened")


def test_haproxy_send_proxy_v2_names_the_real_client(haproxy):
    trusting = AddressServer(Proxies((ipaddress.ip_network("127.0.0.0/8"),)))
    try:
        port = haproxy(trusting.port, "send-proxy-v2 check inter 200ms check-send-proxy")
        answer, own = wait_for_answer(port)
        # HAProxy connects to the server from 127.0.0.1 too, but from a port of its own: only
        # the header can give the client's port.
        assert answer == f"{own[0]} {own[1]}"
        assert trusting.checks.wait(HANG_GUARD), "no health check came as a LOCAL header"
    finally:
        trusting.close()


def test_a_trusted_proxy_that_sends_no_header_is_refused(haproxy):
    trusting = AddressServer(Proxies((ipaddress.ip_network("127.0.0.1/32"),)))
    try:
        # Enough bytes for a header, so that the server has them to refuse.
        answer, _ = wait_for_answer(haproxy(trusting.port, ""), REQUEST * 2)
        assert answer == (
            "refused: a connection from a trusted proxy must begin with a PROXY v2 header"
        )
    finally:
        trusting.close()
