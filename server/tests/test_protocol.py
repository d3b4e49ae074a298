"""kelmo_server.protocol: the one reading of what clients send, as both servers configure it."""

from __future__ import annotations

import pytest
from support import require

from kelmo_server import tcp
from kelmo_server.protocol import Join, Leave, Move, Ping, Protocol, ProtocolError, Refused, op

ROOMS = Protocol(tcp.OPS, not_json="not json", max_depth=6)
NOT_JSON = "not json"


@pytest.mark.parametrize(
    "text, request_",
    [
        (b'{"op": "ping"}', Ping()),
        ('{"op": "ping"}', Ping()),
        ('{"op": "leave"}', Leave()),
        (
            b'{"op": "join", "room": "r", "depth": 2}',
            Join(room="r", depth=2, side="A", kind="computer"),
        ),
        (
            '{"op": "join", "room": "r", "depth": 6, "side": "B"}',
            Join("r", 6, "B", kind="computer"),
        ),
        (
            '{"op": "join", "room": "r", "depth": 1, "opponent": "watch", "token": "t-1"}',
            Join("r", 1, "A", kind="watch", token="t-1"),
        ),
        (b'{"op": "move", "move": "A1C4"}', Move("A1C4")),
        ('{"op": "move", "move": "sala \\u00e9"}', Move("sala é")),
    ],
)
def test_valid_requests_are_read_alike_from_bytes_and_text(text, request_):
    assert ROOMS.parse(text) == request_


BAD = "bad_request"


@pytest.mark.parametrize(
    "text, problem, code",
    [
        # A byte order mark, or another encoding of the same JSON, is refused as bytes (a room
        # server's line) and as text (a WebSocket message) alike.
        (b'\xef\xbb\xbf{"op": "ping"}', NOT_JSON, BAD),
        ('\ufeff{"op": "ping"}', NOT_JSON, BAD),
        ('{"op": "ping"}'.encode("utf-16"), NOT_JSON, BAD),
        ('{"op": "ping"}'.encode("utf-32-le"), NOT_JSON, BAD),
        (b'{"op": "move", "move": "\xff"}', NOT_JSON, BAD),
        (b"[" * 5000, NOT_JSON, BAD),
        (b"{}", "unknown op None", BAD),
        (b'{"op": "dance"}', "unknown op 'dance'", "unknown_op"),
        (
            b'{"op": "join", "room": "r", "depth": 2, "colour": "A"}',
            "unknown field 'colour' for op 'join'",
            BAD,
        ),
        (b'{"op": "join", "room": "r"}', '"depth" must be an integer from 1 to 6', BAD),
        (
            b'{"op": "join", "room": "r", "depth": 7}',
            '"depth" must be an integer from 1 to 6',
            "depth",
        ),
        (b'{"op": "join", "depth": 1}', '"room" must be a non-empty string', BAD),
        (b'{"op": "move"}', '"move" must be a string', BAD),
        (
            b'{"op": "join", "room": "r", "depth": 1, "opponent": "friend"}',
            '"opponent" must be "computer", "person" or "watch"',
            BAD,
        ),
        (
            b'{"op": "join", "room": "r", "depth": 1, "token": ""}',
            '"token" must be a non-empty string',
            BAD,
        ),
        (
            b'{"op": "join", "room": "r", "depth": 1, "token": 7}',
            '"token" must be a non-empty string',
            BAD,
        ),
    ],
)
def test_invalid_requests_are_refused_with_the_clients_words(text, problem, code):
    with pytest.raises(ProtocolError) as refused:
        ROOMS.parse(text)
    assert (str(refused.value), refused.value.code) == (problem, code)
    # A depth beyond the server's is the one refusal by a limit here, counted as such.
    assert isinstance(refused.value, Refused) == (code == "depth")


def test_a_missing_depth_defaults_within_the_servers_limit():
    ops = {"join": op(Join, "depth", "side")}
    assert Protocol(ops, not_json="", max_depth=2).parse('{"op": "join"}').depth == 2
    assert Protocol(ops, not_json="", max_depth=9).parse('{"op": "join"}').depth == 4


@pytest.mark.parametrize("number, said", [(0, "0 rooms"), (1, "1 room"), (2, "2 rooms")])
def test_counts_read_as_words(number, said):
    from kelmo_server.events import counted

    assert counted(number, "room") == said


def test_every_code_has_its_meaning_and_the_limits_log_their_codes():
    from kelmo_server import limits, ops
    from kelmo_server.protocol import CODES, LIMITS, Code

    assert set(CODES) == set(Code) and all(CODES.values())
    labels = {value for name, value in vars(ops).items() if isinstance(value, Code)}
    assert labels == LIMITS == limits.REFUSALS


def test_each_servers_requests_are_the_documented_ones():
    from kelmo_server import protocol
    from kelmo_server.protocol import REQUESTS

    require("aiohttp")
    from kelmo_server import web as web_server

    for ops in (tcp.OPS, web_server.OPS):
        for name, spec in ops.items():
            assert spec.fields <= set(REQUESTS[name].fields) and spec.required <= spec.fields
            # Each op makes the request of its name.
            assert spec.request.__name__.lower() == name
    assert set(tcp.OPS) == set(REQUESTS) == set(web_server.OPS)
    assert all(entry.meaning for entry in (*REQUESTS.values(), *protocol.EVENTS.values()))
