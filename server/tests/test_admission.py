"""What admission keeps for both servers: refusals logged at most once in a while per source,
and the connection cap below the open-files limit."""

from __future__ import annotations

import resource

import pytest

from kelmo_server import admission, routing


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


class Log:
    """A log that keeps its records: (message, fields)."""

    def __init__(self, records: list | None = None, **fields) -> None:
        self.records = [] if records is None else records
        self.fields = fields

    def bind(self, **fields) -> Log:
        return Log(self.records, **self.fields, **fields)

    def info(self, message: str, **fields) -> None:
        self.records.append((message, {**self.fields, **fields}))


def test_a_sources_refusals_are_logged_once_a_while_with_the_count_left_out():
    clock, log = Clock(), Log()
    refusals = admission.Refusals(clock)
    for _ in range(5):
        refusals.refused(log, "source_rate", "too fast", "192.0.2.1")
    refusals.refused(log, "source_rate", "too fast", "192.0.2.2")  # another source: its own
    clock.now += admission.LOG_EVERY
    refusals.refused(log, "source_rate", "too fast", "192.0.2.1")
    refusals.refused(log, "source_rate", "too fast", "192.0.2.1")
    refused = {"limit": "source_rate", "reason": "too fast"}
    assert log.records == [
        ("refused", refused),
        ("refused", refused),
        ("refused", {"unlogged": 4, **refused}),
    ]


def test_the_table_of_logged_sources_is_bounded(monkeypatch):
    monkeypatch.setattr(admission, "LOG_SOURCES", 3)
    refusals, log = admission.Refusals(Clock()), Log()
    for n in range(5):
        refusals.refused(log, "connections", "full", f"192.0.2.{n}")
    assert list(refusals.sources) == ["192.0.2.2", "192.0.2.3", "192.0.2.4"]


@pytest.mark.parametrize(
    "soft, workers, cap",
    [
        (resource.RLIM_INFINITY, 1, 5000),
        (10_000, 1, 5000),
        (1024, 1, 1024 - admission.RESERVED_FDS),
        (1024, 4, 1024 - admission.RESERVED_FDS - 5),  # a channel per worker, and its own
        (10, 1, 1),
    ],
)
def test_the_connection_cap_leaves_the_workers_descriptors(monkeypatch, soft, workers, cap):
    monkeypatch.setattr(resource, "getrlimit", lambda _: (soft, resource.RLIM_INFINITY))
    channels = routing.Channels.make(workers) if workers > 1 else None
    monkeypatch.setattr(routing, "_current", routing.Router(workers, 1, channels))
    try:
        assert admission.connection_cap(5000) == cap
    finally:
        if channels is not None:
            channels.close()
