"""Every command's options: each is defined once, so each is refused with the same words and
shows the same default in every command that takes it; the servers' limits are checked against
their one declaration (limits.py)."""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tomllib

import pytest
from support import (
    REPOSITORY,
    SERVER_TREE,
    check_help_defaults,
    command,
    help_entries,
    require,
    run_command,
)

from kelmo_server import limits, ops, options, serving
from kelmo_server.limits import Limits

SERVERS = ("kelmo-rooms", "kelmo-web")
GAMES = ("kelmo-play", "kelmo-room-client")


def needs(name: str) -> None:
    if name == "kelmo-web":
        require("aiohttp")


def required(name: str) -> list[str]:
    return ["--room", "r"] if name == "kelmo-room-client" else []


# (option, value, argparse's complaint) for every server.
SERVER_REFUSALS = [
    ("--workers", "0", f"must be from 1 to {4 * options.usable_cpus()}, not 0 (4 for each"),
    ("--workers", "1000", f"must be from 1 to {4 * options.usable_cpus()}, not 1000 (4 for each"),
    ("--port", "70000", "must be from 0 to 65535, not 70000"),
    ("--port", "x", "must be an integer, not 'x'"),
    ("--max-rooms", "-5", "must be 1 or more, not -5"),
    ("--max-rooms", "many", "must be an integer, not 'many'"),
    ("--max-depth", "0", "must be from 1 to 10, not 0"),
    ("--max-depth", "11", "must be from 1 to 10, not 11"),
    ("--max-depth", "4294967295", "must be from 1 to 10, not 4294967295"),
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
    (
        "--log-level",
        "loud",
        "must be one of 'DEBUG', 'INFO', 'WARNING', 'ERROR' (in any case), not 'loud'",
    ),
    ("--ops-port", "65536", "must be from 0 to 65535, not 65536"),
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
    ("--depth", "0", "must be from 1 to 10, not 0"),
    ("--depth", "50", "must be from 1 to 10, not 50"),
    ("--depth", "four", "must be an integer, not 'four'"),
    ("--side", "C", "invalid choice: 'C' (choose from 'A', 'B')"),
]


def refused(name: str, option: str, value: str, message: str) -> None:
    needs(name)
    result = run_command(name, *required(name), option, value)
    assert (result.returncode, result.stdout) == (2, "")
    # An option with an alias is named by both ("--message-limit/--max-line").
    last = result.stderr.splitlines()[-1]
    assert last.startswith(f"{name}: error: "), last
    assert re.search(rf"error: argument {option}(/\S+)?: {re.escape(message)}", last), last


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


def shown(option: options.Option) -> str | None:
    """The default an option's --help entry ends with, from its declaration; None for one
    that shows none (a flag, a required option, one with no default)."""
    if option.action == "store_true" or option.required or option.default is None:
        return None
    return str(option.default)


def declared_options(name: str) -> tuple[options.Option, ...]:
    own = {
        "kelmo-rooms": (options.ROOMS_PORT, *limits.ROOM_SERVER_OPTIONS),
        "kelmo-web": (options.WEB_PORT, options.ALLOWED_ORIGIN),
    }
    return (*limits.SERVER_OPTIONS, *own[name])


@pytest.mark.parametrize("name", SERVERS)
def test_help_shows_each_option_of_a_server_with_its_declared_default(name):
    needs(name)
    declared = declared_options(name)
    expected = [(o.flags[0], d) for o in declared if (d := shown(o)) is not None]
    # Every limit is among them: a limit missing from the servers' options is caught here.
    flags = {o.flags[0] for o in declared}
    assert {d.option.flags[0] for d in limits.DECLARED if d.web or name == "kelmo-rooms"} <= flags
    check_help_defaults(name, expected)
    entries = help_entries(name)
    assert set(entries) == {"-h,", *flags}
    for option in declared:
        if shown(option) is None:
            assert "(default:" not in entries[option.flags[0]], entries[option.flags[0]]


@pytest.mark.parametrize(
    "name, defaults",
    [
        ("kelmo-play", [("--side", "A"), ("--depth", "4"), ("--max-plies", "200")]),
        ("kelmo-room-client", [("--port", "7531"), ("--depth", "4"), ("--side", "A")]),
    ],
)
def test_help_shows_each_default(name, defaults):
    needs(name)
    check_help_defaults(name, defaults)


@pytest.mark.parametrize(
    "name, flag", [("kelmo-play", "--self-play"), ("kelmo-room-client", "--room")]
)
def test_help_shows_no_default_for_a_flag_or_a_required_option(name, flag):
    assert "(default:" not in help_entries(name)[flag]


def test_the_room_server_speaks_of_no_page():
    result = run_command("kelmo-rooms", "--help")
    assert "page" not in result.stdout


def test_a_log_level_is_taken_in_any_case():
    parser = options.parser("test", options.LOG_LEVEL)
    assert [parser.parse_args(["--log-level", v]).log_level for v in ("debug", "Info")] == [
        "DEBUG",
        "INFO",
    ]


def test_every_limit_is_read_from_its_option():
    """A value given for each declared option reaches its field: no line of from_args to
    forget."""
    parser = argparse.ArgumentParser()
    for option in (*limits.SERVER_OPTIONS, *limits.ROOM_SERVER_OPTIONS):
        option.add_to(parser)
    given: list[str] = []
    wanted = {}
    for n, declared in enumerate(limits.DECLARED):
        default = declared.option.default
        value = default + 1 + n if isinstance(default, int) else default * 2 + n
        given += [declared.option.flags[0], str(value)]
        wanted[declared.option.flags[0]] = value
    read = Limits.from_args(parser.parse_args(given))
    for declared in limits.OWN:
        assert getattr(read, declared.field) == wanted[declared.option.flags[0]], declared
    for declared in limits.SHARE_LIMITS:
        assert getattr(read.shares, declared.field) == wanted[declared.option.flags[0]], declared
    assert Limits.from_args(parser.parse_args([])) == Limits()


def test_every_refusal_label_is_declared_and_the_ops_names_are_its():
    assert {d.refusal for d in limits.DECLARED if d.refusal} <= limits.REFUSALS
    labels = {ops.ROOMS, ops.RATE, ops.IDLE, ops.MESSAGE_SIZE, ops.DEPTH, ops.DRAINING}
    labels |= {ops.CONNECTIONS, ops.JOIN, ops.PROXY_HEADER, ops.ORIGIN, ops.UPGRADE, ops.HAND_OFF}
    labels |= {ops.SOURCE_CONNECTIONS, ops.SOURCE_ROOMS, ops.SOURCE_RATE, ops.WATCHERS}
    assert labels == limits.REFUSALS


def docs_section(page: str, title: str) -> str:
    with open(os.path.join(REPOSITORY, "docs", page), encoding="utf-8") as document:
        text = document.read()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start : end if end != -1 else len(text)]


def docs_number(value: object) -> str:
    return f"{value:g}" if isinstance(value, float) else str(value)


def limits_table() -> dict[str, list[str]]:
    """The rows of the Limits table of the servers' page, by the option that opens the row:
    its default, what the room server does beyond it and what the web game does."""
    rows = {}
    for line in docs_section("servers.md", "Limits").splitlines():
        cells = [cell.strip() for cell in line.strip().split("|")[1:-1]]
        if line.startswith("| `--") and (flag := re.match(r"`(--[\w-]+)`", cells[0])):
            assert len(cells) == 4, line
            rows[flag[1]] = cells[1:]
    return rows


def test_the_limits_table_gives_each_web_limit_with_its_declared_default():
    rows = limits_table()
    for declared in limits.DECLARED:
        flag = declared.option.flags[0]
        if not declared.web or declared.refusal is None:
            continue
        assert flag in rows, f"no row for {flag} in the Limits table of docs/servers.md"
        default, _, web = rows[flag]
        assert re.match(rf"{re.escape(docs_number(declared.option.default))}\b", default), (
            flag,
            default,
        )
        assert web, f"the Limits table says nothing of {flag} on the web game"


def test_the_limits_table_gives_each_room_server_limit_with_its_declared_default():
    rows = limits_table()
    for declared in limits.DECLARED:
        if declared.refusal is None:
            continue
        flag = declared.option.flags[0]
        assert flag in rows, f"no row for {flag} in the Limits table of docs/servers.md"
        default, rooms, _ = rows[flag]
        assert re.match(rf"{re.escape(docs_number(declared.option.default))}\b", default), (
            flag,
            default,
        )
        assert rooms, f"the Limits table says nothing of {flag} on the room server"


def test_kelmo_is_pinned_to_the_version_of_its_clone():
    with open(os.path.join(REPOSITORY, "pyproject.toml"), "rb") as root:
        version = tomllib.load(root)["project"]["version"]
    with open(os.path.join(SERVER_TREE, "pyproject.toml"), "rb") as server:
        dependencies = tomllib.load(server)["project"]["dependencies"]
    assert f"kelmo=={version}" in dependencies


def test_a_kelmo_of_another_version_is_refused_with_what_to_install(monkeypatch):
    real = serving.metadata.version
    monkeypatch.setattr(
        serving.metadata, "version", lambda name: "9.9.9" if name == "kelmo" else real(name)
    )
    with pytest.raises(SystemExit) as refused_with:
        serving.refuse_foreign_kelmo()
    message = str(refused_with.value)
    assert "found kelmo 9.9.9" in message and "pip install . ./server[web]" in message
    monkeypatch.undo()
    serving.refuse_foreign_kelmo()  # the installed one passes


@pytest.mark.parametrize(
    "module, prog",
    [
        ("kelmo_server.web", "kelmo-web"),
        ("kelmo_server.tcp", "kelmo-rooms"),
        ("kelmo_server.play", "kelmo-play"),
    ],
)
def test_a_command_started_as_a_module_is_named_as_its_script(module, prog):
    if prog == "kelmo-web":
        require("aiohttp")
    result = subprocess.run(
        [sys.executable, "-m", module, "--help"],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: {prog} ")


def test_the_package_run_as_a_module_lists_every_command_and_runs_one():
    listed = subprocess.run(
        [sys.executable, "-m", "kelmo_server"],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert listed.returncode == 0
    for name in (*SERVERS, *GAMES):
        assert re.search(rf"^  {name} +\S", listed.stdout, re.MULTILINE), listed.stdout
    ran = subprocess.run(
        [sys.executable, "-m", "kelmo_server", "kelmo-play", "--depth", "0"],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert ran.returncode == 2
    assert ran.stderr.splitlines()[-1].startswith("kelmo-play: error: argument --depth:")
    unknown = subprocess.run(
        [sys.executable, "-m", "kelmo_server", "kelmo-nothing"],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert unknown.returncode == 2 and "no command 'kelmo-nothing'" in unknown.stderr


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
