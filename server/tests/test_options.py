"""Every command's options: each is defined once, so each is refused with the same words and
shows the same default in every command that takes it."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest
from support import check_help_defaults, command, require, run_command

SERVERS = ("kelmo-rooms", "kelmo-web")
GAMES = ("kelmo-play", "kelmo-room-client")


def needs(name: str) -> None:
    if name == "kelmo-web":
        require("aiohttp")


def required(name: str) -> list[str]:
    return ["--room", "r"] if name == "kelmo-room-client" else []


# (option, value, argparse's complaint) for every server.
SERVER_REFUSALS = [
    ("--workers", "0", "must be from 1 to 1024, not 0"),
    ("--port", "70000", "must be from 0 to 65535, not 70000"),
    ("--port", "x", "must be an integer, not 'x'"),
    ("--max-rooms", "-5", "must be 1 or more, not -5"),
    ("--max-rooms", "many", "must be an integer, not 'many'"),
    ("--max-depth", "0", "must be from 1 to 4294967295, not 0"),
    ("--max-depth", "4294967296", "must be from 1 to 4294967295, not 4294967296"),
    ("--max-plies", "0", "must be 1 or more, not 0"),
    ("--message-limit", "10", "must be from 64 to 1048576, not 10"),
    ("--idle-timeout", "0", "must be more than 0, not 0"),
    ("--rate", "nan", "must be more than 0, not nan"),
    ("--rate", "-1", "must be more than 0, not -1"),
    ("--rate", "inf", "must be more than 0, not inf"),
    ("--drain-seconds", "0", "must be more than 0, not 0"),
    ("--seat-grace", "0", "must be more than 0, not 0"),
    ("--opponent-wait", "later", "must be a number, not 'later'"),
    ("--watch-pace", "-1", "must be more than 0, not -1"),
    ("--log-format", "xml", "invalid choice: 'xml' (choose from 'text', 'json')"),
    ("--max-connections", "0", "must be 1 or more, not 0"),
    ("--per-source-connections", "0", "must be 1 or more, not 0"),
    ("--per-source-rooms", "-1", "must be 1 or more, not -1"),
    ("--per-source-rate", "0", "must be more than 0, not 0"),
    ("--trusted-proxy", "haproxy.local", "must be an address or network, not 'haproxy.local'"),
]
# The room server's own.
ROOM_REFUSALS = [
    ("--join-timeout", "0", "must be more than 0, not 0"),
    ("--join-timeout", "soon", "must be a number, not 'soon'"),
]
GAME_REFUSALS = [
    ("--depth", "0", "must be from 1 to 4294967295, not 0"),
    ("--depth", "four", "must be an integer, not 'four'"),
    ("--side", "C", "invalid choice: 'C' (choose from 'A', 'B')"),
]


def refused(name: str, option: str, value: str, message: str) -> None:
    needs(name)
    result = run_command(name, *required(name), option, value)
    assert (result.returncode, result.stdout) == (2, "")
    # An option with an alias is named by both ("--message-limit/--max-line").
    last = result.stderr.splitlines()[-1]
    assert re.search(rf"error: argument {option}(/\S+)?: {re.escape(message)}$", last), last


@pytest.mark.parametrize("name", SERVERS)
@pytest.mark.parametrize("option, value, message", SERVER_REFUSALS)
def test_a_server_refuses_a_bad_value_at_start(name, option, value, message):
    refused(name, option, value, message)


@pytest.mark.parametrize("option, value, message", ROOM_REFUSALS)
def test_the_room_server_refuses_a_bad_value_of_its_own(option, value, message):
    refused("kelmo-rooms", option, value, message)


@pytest.mark.parametrize("name", GAMES)
@pytest.mark.parametrize("option, value, message", GAME_REFUSALS)
def test_a_game_refuses_a_bad_value_at_start(name, option, value, message):
    refused(name, option, value, message)


@pytest.mark.parametrize(
    "value", ["null", "ftp://kelmo.example", "https://kelmo.example/game", "kelmo.example"]
)
def test_the_web_game_refuses_an_origin_that_is_not_one(value):
    refused(
        "kelmo-web",
        "--allowed-origin",
        value,
        f"must be an origin like https://host:port, not {value!r}",
    )


def test_the_terminal_game_refuses_a_bad_move_limit():
    refused("kelmo-play", "--max-plies", "-3", "must be 1 or more, not -3")


SHARED_DEFAULTS = [
    ("--host", "127.0.0.1"),
    ("--workers", "1"),
    ("--max-depth", "6"),
    ("--max-plies", "200"),
    ("--max-rooms", "1000"),
    ("--message-limit", "4096"),
    ("--idle-timeout", "300.0"),
    ("--rate", "20.0"),
    ("--drain-seconds", "60.0"),
    ("--log-format", "text"),
    ("--max-connections", "2000"),
    ("--per-source-connections", "32"),
    ("--per-source-rooms", "16"),
    ("--per-source-rate", "40.0"),
    ("--trusted-proxy", "[]"),
]


@pytest.mark.parametrize(
    "name, defaults",
    [
        ("kelmo-rooms", [*SHARED_DEFAULTS, ("--port", "7531"), ("--join-timeout", "20.0")]),
        ("kelmo-web", [*SHARED_DEFAULTS, ("--port", "8080"), ("--allowed-origin", "[]")]),
        ("kelmo-play", [("--side", "A"), ("--depth", "4"), ("--max-plies", "200")]),
        ("kelmo-room-client", [("--port", "7531"), ("--depth", "4"), ("--side", "A")]),
    ],
)
def test_help_shows_each_default(name, defaults):
    needs(name)
    check_help_defaults(name, defaults)


@pytest.mark.parametrize("name", [*SERVERS, *GAMES])
def test_an_unknown_option_is_refused(name):
    needs(name)
    result = run_command(name, *required(name), "--no-such-option")
    assert result.returncode == 2
    assert "unrecognized arguments: --no-such-option" in result.stderr


def test_every_command_is_installed():
    for name in (*SERVERS, *GAMES):
        assert command(name)


def test_the_web_game_without_aiohttp_says_what_to_install():
    # As kelmo-web starts where the "web" extra was not installed.
    blocked = "import sys; sys.modules['aiohttp'] = None; from kelmo_server.web import main"
    result = subprocess.run(
        [sys.executable, "-c", blocked], capture_output=True, text=True, timeout=60, check=False
    )
    assert result.returncode == 1
    assert result.stderr.strip().endswith("pip install 'kelmo-server[web]'")
