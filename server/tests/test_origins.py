"""Which pages may open the web game's WebSocket, and the options that list trusted peers."""

from __future__ import annotations

import argparse
import ipaddress

import pytest

from kelmo_server import options
from kelmo_server.origins import normal_origin, origin_allowed
from kelmo_server.proxy import Proxies

ALLOWED = ("https://kelmo.example:443", "http://localhost:3000")


@pytest.mark.parametrize(
    "origin, host, scheme, allowed",
    [
        # The page's own origin: host and port those of Host.
        ("http://games.example:8080", "games.example:8080", "http", True),
        ("http://games.example", "games.example", "http", True),
        ("http://games.example:80", "games.example", "http", True),
        ("https://games.example", "games.example", "https", True),
        ("HTTP://Games.Example:8080", "games.example:8080", "http", True),
        ("http://[::1]:8080", "[::1]:8080", "http", True),
        # Behind a proxy that ends TLS the server cannot tell the scheme; the port still counts.
        ("https://games.example", "games.example", None, True),
        ("https://games.example", "games.example:80", None, False),
        # Another port, host or scheme is another site.
        ("http://games.example:8081", "games.example:8080", "http", False),
        ("http://games.example", "games.example:8080", "http", False),
        ("http://evil.example:8080", "games.example:8080", "http", False),
        ("http://games.example.evil.example", "games.example", "http", False),
        ("https://games.example", "games.example", "http", False),
        ("http://games.example:443", "games.example:443", "https", False),
        # Listed origins, whatever Host says.
        ("https://kelmo.example", "games.example:8080", "http", True),
        ("http://localhost:3000", "games.example:8080", "http", True),
        ("http://kelmo.example", "games.example:8080", "http", False),
        # Not origins at all: refused, and a Host that is not a host matches nothing.
        ("null", "games.example", "http", False),
        ("file://", "games.example", "http", False),
        ("http://games.example/page", "games.example", "http", False),
        ("http://user@games.example", "games.example", "http", False),
        ("http://games.example", "games.example/x", "http", False),
        ("http://games.example", None, "http", False),
        ("http://games.example", "", "http", False),
        ("http://games.example:99999", "games.example:99999", "http", False),
        # No Origin: not a browser, which could send any Origin it liked.
        (None, "games.example", "http", True),
        (None, None, None, True),
    ],
)
def test_a_handshake_is_allowed_from_the_pages_own_origin_and_the_listed_ones(
    origin, host, scheme, allowed
):
    assert origin_allowed(origin, host, ALLOWED, scheme) is allowed


@pytest.mark.parametrize(
    "text, normal",
    [
        ("https://Kelmo.Example", "https://kelmo.example:443"),
        ("http://kelmo.example:8080/", "http://kelmo.example:8080"),
        ("http://[2001:DB8::1]", "http://[2001:db8::1]:80"),
        ("ws://kelmo.example", None),
        ("kelmo.example", None),
        ("https://", None),
    ],
)
def test_an_origin_has_one_normal_form(text, normal):
    assert normal_origin(text) == normal


def parse(*argv: str) -> argparse.Namespace:
    return options.parser("test", options.TRUSTED_PROXY, options.ALLOWED_ORIGIN).parse_args(argv)


def test_trusted_proxies_and_allowed_origins_repeat_and_default_to_none():
    assert vars(parse()) == {"trusted_proxy": [], "allowed_origin": []}
    args = parse(
        "--trusted-proxy", "10.0.0.5", "--trusted-proxy", "fd00::/8",
        "--allowed-origin", "https://Kelmo.Example", "--allowed-origin", "http://localhost:3000",
    )  # fmt: skip
    assert args.trusted_proxy == [
        ipaddress.ip_network("10.0.0.5/32"),
        ipaddress.ip_network("fd00::/8"),
    ]
    assert args.allowed_origin == ["https://kelmo.example:443", "http://localhost:3000"]
    assert Proxies.from_args(args).trusts("fd00::1234")
    assert origin_allowed("https://kelmo.example", "games.example", args.allowed_origin)
    # Parsing again starts from nothing: the default list is not appended to.
    assert vars(parse()) == {"trusted_proxy": [], "allowed_origin": []}


@pytest.mark.parametrize(
    "argv, message",
    [
        (
            ["--trusted-proxy", "haproxy.local"],
            "must be an address or network, not 'haproxy.local'",
        ),
        (["--trusted-proxy", "10.0.0.0/33"], "must be an address or network, not '10.0.0.0/33'"),
        (
            ["--allowed-origin", "kelmo.example"],
            "must be an origin like https://host:port, not 'kelmo.example'",
        ),
        (
            ["--allowed-origin", "https://kelmo.example/play"],
            "must be an origin like https://host:port",
        ),
    ],
)
def test_a_bad_proxy_or_origin_is_refused_at_start(argv, message, capsys):
    with pytest.raises(SystemExit) as stop:
        parse(*argv)
    assert stop.value.code == 2
    assert message in capsys.readouterr().err
