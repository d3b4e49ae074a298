"""The log records themselves: a value a client chose cannot act on the terminal that shows the
log, a field never hides another, and every record names its server and worker."""

from __future__ import annotations

import json
import logging

import pytest

from kelmo_server import logs


def record(**fields) -> logging.LogRecord:
    return logging.makeLogRecord(
        {
            "name": "kelmo.rooms",
            "levelno": logging.INFO,
            "levelname": "INFO",
            "msg": "game started",
            "fields": fields,
        }
    )


def text(**fields) -> str:
    return logs.TextFormatter().format(record(**fields))


@pytest.fixture
def named_server():
    logs.set_server("rooms:7531")
    yield
    logs._server = None


@pytest.mark.parametrize(
    "code, shown",
    [
        ("sala-1", "room=sala-1"),
        ("sala 1", 'room="sala 1"'),
        ("\x1b[2J\x1b[Hfake", r'room="\u001b[2J\u001b[Hfake"'),
        ("back\x08\x08\x08", r'room="back\b\b\b"'),
        ("nul\x00", r'room="nul\u0000"'),
        ("del\x7f", r'room="del\u007f"'),
        ("c1\x9b31m", r'room="c1\u009b31m"'),
        ("\u202eevil", r'room="\u202eevil"'),
        ("line\u2028break", r'room="line\u2028break"'),
        ("cr\rlf\n", r'room="cr\rlf\n"'),
        ("sala-ç", "room=sala-ç"),
    ],
)
def test_a_text_value_escapes_what_a_terminal_would_act_on(code, shown):
    line = text(room=code)
    assert f" {shown} game started" in line
    assert all(c.isprintable() for c in line), line


def test_a_json_record_escapes_them_too():
    line = logs.JsonFormatter().format(record(room="\x1b[2J\x08\x00\x7f"))
    assert all(c.isprintable() for c in line), line
    assert json.loads(line)["room"] == "\x1b[2J\x08\x00\x7f"


def test_a_record_names_its_server_and_worker_before_its_fields(named_server):
    line = text(room="r", client="127.0.0.1:5", proxy="127.0.0.1:6", depth=2)
    assert line.split(" ", 1)[1] == (
        "INFO kelmo.rooms server=rooms:7531 worker=0 room=r client=127.0.0.1:5 proxy=127.0.0.1:6"
        " game started depth=2"
    )
    entry = json.loads(logs.JsonFormatter().format(record(room="r")))
    assert (entry["server"], entry["worker"], entry["room"]) == ("rooms:7531", 0, "r")


def test_a_field_named_as_a_records_own_is_kept_beside_it():
    for formatter in (logs.TextFormatter(), logs.JsonFormatter()):
        line = formatter.format(record(worker=2, message="mine", to_worker=3))
        if isinstance(formatter, logs.JsonFormatter):
            entry = json.loads(line)
            assert (entry["worker"], entry["worker_"], entry["to_worker"]) == (0, 2, 3)
            assert (entry["message"], entry["message_"]) == ("game started", "mine")
        else:
            assert line.count(" worker=") == 1
            assert " worker_=2 " in line and line.endswith(" to_worker=3")
