"""The client's own address when a proxy (HAProxy) stands between it and the server.

Behind a proxy every connection comes from the proxy's address, so limits per source would
count all players as one. The proxy says who the client is, and the server believes it only
from a configured proxy (--trusted-proxy):

- the room server (TCP): the PROXY protocol version 2, a binary header the proxy sends before
  the client's bytes (HAProxy `send-proxy-v2`). `client_address` reads it from a trusted peer,
  which must send one (HAProxy sends it on health checks too with `check-send-proxy`, as a LOCAL
  header: the check's own address); from any other peer it reads nothing, so the peer's bytes
  are its requests and a header it sends is never taken for an address;
- the web game (HTTP): X-Forwarded-For (HAProxy `option forwardfor`), read by `forwarded_for`.

A header is at most HEADER_LIMIT bytes; how long to wait for it is the caller's choice:

    async with asyncio.timeout(idle):
        client = await proxy.client_address(reader, writer.get_extra_info("peername"), proxies)
    if isinstance(client, shares.Refusal): close the connection
"""

from __future__ import annotations

import argparse
import asyncio
import enum
import ipaddress
import struct
from collections.abc import Iterable
from dataclasses import dataclass

from kelmo_server.shares import Refusal

Network = ipaddress.IPv4Network | ipaddress.IPv6Network
Address = ipaddress.IPv4Address | ipaddress.IPv6Address

SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
# Signature, version and command, family and transport, length of what follows.
FIXED = struct.Struct("!12sBBH")
VERSION = 2
# The largest address block (two Unix socket paths); kelmo asks HAProxy for no TLVs.
ADDRESS_LIMIT = 216
HEADER_LIMIT = FIXED.size + ADDRESS_LIMIT


class Command(enum.IntEnum):
    LOCAL = 0  # the proxy's own connection (a health check): no client behind it
    PROXY = 1


class Family(enum.IntEnum):
    UNSPEC = 0
    INET = 1
    INET6 = 2
    UNIX = 3


STREAM = 1
# Family -> (layout of source, destination, source port, destination port; address class).
ADDRESS_BLOCKS: dict[int, tuple[struct.Struct, type[Address]]] = {
    Family.INET: (struct.Struct("!4s4sHH"), ipaddress.IPv4Address),
    Family.INET6: (struct.Struct("!16s16sHH"), ipaddress.IPv6Address),
}

NO_HEADER = Refusal("a connection from a trusted proxy must begin with a PROXY v2 header")
CUT_SHORT = Refusal("the connection ended inside its PROXY header")


@dataclass(frozen=True)
class Client:
    """Who is at the other end: `host`, `port` as a peername gives them; `local` when the
    proxy spoke for itself (a health check), not for a client."""

    host: str
    port: int
    local: bool = False


@dataclass(frozen=True)
class Proxies:
    """The peers whose word on the client's address is believed."""

    trusted: tuple[Network, ...] = ()

    @classmethod
    def from_args(cls, args: argparse.Namespace) -> Proxies:
        """The proxies of a command line parsed with options.TRUSTED_PROXY."""
        return cls(tuple(args.trusted_proxy))

    def trusts(self, host: str) -> bool:
        address = parse_address(host)
        return address is not None and any(address in network for network in self.trusted)


def parse_address(text: str) -> Address | None:
    """An address as a peername or header gives it, ::ffff:a.b.c.d as the IPv4 address it is."""
    try:
        address = ipaddress.ip_address(text.strip().split("%", 1)[0])
    except ValueError:
        return None
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


def parse_header(fixed: bytes, block: bytes, peer: Client) -> Client | Refusal:
    """The client a complete header names: `fixed` its first FIXED.size bytes, `block` the
    rest. A LOCAL header, or a PROXY one whose family is UNSPEC, names the peer itself."""
    signature, version_command, family_transport, length = FIXED.unpack(fixed)
    if signature != SIGNATURE:
        return NO_HEADER
    if version_command >> 4 != VERSION:
        return Refusal(f"PROXY header of version {version_command >> 4}, not {VERSION}")
    if len(block) != length:
        return CUT_SHORT
    command = version_command & 0x0F
    if command == Command.LOCAL:
        return Client(peer.host, peer.port, local=True)
    if command != Command.PROXY:
        return Refusal(f"PROXY header with unknown command {command}")
    family, transport = family_transport >> 4, family_transport & 0x0F
    if family == Family.UNSPEC:
        return peer
    layout = ADDRESS_BLOCKS.get(family)
    if layout is None or transport != STREAM:
        return Refusal(f"PROXY header for family {family}, transport {transport}: not TCP")
    addresses, address_class = layout
    if length < addresses.size:
        return Refusal(f"PROXY header's address block is {length} bytes, not {addresses.size}")
    source, _, source_port, _ = addresses.unpack_from(block)
    # What follows the addresses (TLVs) says nothing kelmo needs.
    host = parse_address(str(address_class(source)))
    assert host is not None
    return Client(str(host), source_port)


async def read_header(reader: asyncio.StreamReader, peer: Client) -> Client | Refusal:
    """The client named by the PROXY v2 header at the start of `reader`; reads no further."""
    fixed = b""
    # A byte off the signature refuses at once, so a proxy that sends a short request without
    # a header is not left waiting for the rest of one.
    while len(fixed) < FIXED.size:
        chunk = await reader.read(FIXED.size - len(fixed))
        if not chunk:
            return CUT_SHORT
        fixed += chunk
        if not SIGNATURE.startswith(fixed[: len(SIGNATURE)]):
            return NO_HEADER
    try:
        length = FIXED.unpack(fixed)[3]
        if length > ADDRESS_LIMIT:
            return Refusal(f"PROXY header of {FIXED.size + length} bytes, over {HEADER_LIMIT}")
        block = await reader.readexactly(length)
    except asyncio.IncompleteReadError:
        return CUT_SHORT
    return parse_header(fixed, block, peer)


async def client_address(
    reader: asyncio.StreamReader, peername: tuple[str, int], proxies: Proxies
) -> Client | Refusal:
    """Who the connection is from: from a trusted proxy, the client its header names (which it
    must send); from anyone else, the peer itself, reading nothing."""
    peer = Client(str(peername[0]), int(peername[1]))
    if not proxies.trusts(peer.host):
        return peer
    return await read_header(reader, peer)


def forwarded_for(peer: str, headers: Iterable[str], proxies: Proxies) -> str:
    """The client behind X-Forwarded-For: `headers` are the header's values in the order
    received. Only a trusted peer's header is read; each proxy appends the address it got the
    request from, so the client is the rightmost address that is not a trusted proxy's. The
    entries left of it were written by the client itself and mean nothing. An entry that is
    not an address ends the walk at the trusted hop that passed it on."""
    if not proxies.trusts(peer):
        return peer
    entries = [entry for value in headers for entry in value.split(",")]
    client = peer
    for entry in reversed(entries):
        address = parse_address(entry)
        if address is None:
            return client
        client = str(address)
        if not proxies.trusts(client):
            return client
    return client
