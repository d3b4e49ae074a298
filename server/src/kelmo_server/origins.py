"""Which web pages may open a game's WebSocket.

A browser sends cookies and the user's address with a WebSocket handshake to any site, from any
page, and the server's only sign of which page asked is the Origin header. So the web game
accepts its own page (the origin whose host and port are those of the Host header) and the
origins an operator lists (--allowed-origin), and refuses the rest: another site cannot play
(and spend searches) in its visitors' names.

A handshake without Origin is allowed: every browser sends one on a WebSocket handshake, so its
absence means a program (a bot, a load test, a monitoring probe), which could send any Origin it
liked; refusing it would stop no one.
"""

from __future__ import annotations

from collections.abc import Collection
from urllib.parse import urlsplit

DEFAULT_PORTS = {"http": 80, "https": 443}


def normal_origin(text: str) -> str | None:
    """`text` as scheme://host:port in lower case with the port always written, or None when
    it is not an http(s) origin (no path, query, user or fragment; "null" is not one)."""
    try:
        parts = urlsplit(text.strip())
        port = parts.port
    except ValueError:
        return None
    scheme = parts.scheme.lower()
    if scheme not in DEFAULT_PORTS or not parts.hostname:
        return None
    if parts.path not in ("", "/") or parts.query or parts.fragment or parts.username:
        return None
    if port is None:
        port = DEFAULT_PORTS[scheme]
    host = parts.hostname.lower()
    if ":" in host:
        host = f"[{host}]"
    return f"{scheme}://{host}:{port}"


def origin_allowed(
    origin: str | None,
    host: str | None,
    allowed: Collection[str],
    scheme: str | None = None,
) -> bool:
    """Whether a handshake with header Origin `origin` to a server reached as Host `host` may
    open a game. `allowed` holds normal origins (see normal_origin; options.ALLOWED_ORIGIN
    keeps them so). `scheme` is the page's own scheme when the server knows it; None (behind a
    proxy that ends TLS, the server cannot tell) accepts the page's host and port under either,
    the port missing from Host being the default of the Origin's scheme."""
    if origin is None:
        return True
    normal = normal_origin(origin)
    if normal is None:
        return False
    if normal in allowed:
        return True
    if not host:
        return False
    origin_scheme = normal.split("://", 1)[0]
    if scheme is not None and scheme.lower() != origin_scheme:
        return False
    own = normal_origin(f"{origin_scheme}://{host}")
    return own == normal
