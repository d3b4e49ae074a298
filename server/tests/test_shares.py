"""Shares per source address: a source that reconnects keeps its counts and its bucket, and the
table of sources stays bounded."""

from __future__ import annotations

import pytest

from kelmo_server import options, shares
from kelmo_server.shares import Refusal, ShareLimits, Shares, Ticket, TokenBucket, Vacancies


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


@pytest.fixture
def clock():
    return Clock()


def connected(result: Ticket | Refusal) -> Ticket:
    assert isinstance(result, Ticket), result
    return result


@pytest.mark.parametrize(
    "rate, burst, allowed_at_once, seconds_to_next",
    [
        (20.0, None, 20, 0.05),
        (0.5, None, 1, 2.0),  # below one a second: one now, the next after 1/rate seconds
        (0.1, 0.2, 1, 10.0),  # a burst below one is one
        (40.0, 80.0, 80, 0.025),
    ],
)
def test_a_bucket_allows_its_burst_then_one_per_interval(
    clock, rate, burst, allowed_at_once, seconds_to_next
):
    bucket = TokenBucket(rate, burst, clock)
    assert [bucket.take() for _ in range(allowed_at_once + 1)] == [True] * allowed_at_once + [False]
    clock.now += seconds_to_next * 0.9
    assert not bucket.take()
    clock.now += seconds_to_next * 0.2  # 1.1 intervals: one token, not two
    assert bucket.take()
    assert not bucket.take()


def test_a_bucket_refuses_a_rate_that_is_not_positive(clock):
    with pytest.raises(ValueError):
        TokenBucket(0.0, clock=clock)


@pytest.mark.parametrize(
    "first, second, same",
    [
        ("192.0.2.7", "192.0.2.7", True),
        ("192.0.2.7", "192.0.2.8", False),
        ("::ffff:192.0.2.7", "192.0.2.7", True),
        ("2001:db8:1:2::1", "2001:db8:1:2:ffff::9", True),  # one /64
        ("2001:db8:1:2::1", "2001:db8:1:3::1", True),  # one /56: a customer's
        ("2001:db8:1:ff::1", "2001:db8:1:100::1", False),
        ("2001:db8:1:2::1", "2001:db8:2:2::1", False),
        ("fe80::1%eth0", "fe80::2", True),
    ],
)
def test_sources_are_ipv4_addresses_and_ipv6_networks(first, second, same):
    assert (shares.source_of(first) == shares.source_of(second)) is same


def test_connections_are_counted_per_source(clock):
    table = Shares(ShareLimits(connections=2), clock)
    first, second = connected(table.connect("192.0.2.1")), connected(table.connect("192.0.2.1"))
    refused = table.connect("192.0.2.1")
    assert refused == Refusal("your address has 2 connections open already: try again later")
    connected(table.connect("192.0.2.2"))  # another source is not affected
    first.close()
    third = connected(table.connect("192.0.2.1"))
    assert isinstance(table.connect("192.0.2.1"), Refusal)
    for ticket in (second, third):
        ticket.close()


def test_rooms_are_counted_per_source_and_closing_gives_them_back(clock):
    table = Shares(ShareLimits(connections=4, rooms=2), clock)
    one, two, three = (connected(table.connect("192.0.2.1")) for _ in range(3))
    assert one.take_room() is None
    assert two.take_room() is None
    assert three.take_room() == Refusal("your address has 2 rooms open already: try again later")
    assert connected(table.connect("192.0.2.9")).take_room() is None
    one.give_back_room()
    assert three.take_room() is None
    two.close()  # with its room
    assert one.take_room() is None
    with pytest.raises(RuntimeError):
        two.give_back_room()


def test_give_back_without_a_room_is_an_internal_failure(clock):
    ticket = connected(Shares(ShareLimits(), clock).connect("192.0.2.1"))
    with pytest.raises(RuntimeError, match="without a matching take_room"):
        ticket.give_back_room()


def test_reconnecting_does_not_refill_the_rate(clock):
    table = Shares(ShareLimits(rate=2.0), clock)  # a burst of 4
    spent = 0
    for _ in range(3):
        ticket = connected(table.connect("192.0.2.1"))
        while ticket.request() is None:
            spent += 1
        assert ticket.request() == Refusal(
            "more than 2 requests a second from your address: closing"
        )
        ticket.close()
    assert spent == 4
    clock.now += 0.5
    assert connected(table.connect("192.0.2.1")).request() is None


def test_all_connections_of_a_source_share_one_bucket(clock):
    table = Shares(ShareLimits(rate=1.0), clock)  # a burst of 2
    tickets = [connected(table.connect("2001:db8::1")), connected(table.connect("2001:db8::2"))]
    assert [t.request() is None for t in tickets] == [True, True]
    assert all(isinstance(t.request(), Refusal) for t in tickets)
    assert connected(table.connect("2001:db9::1")).request() is None


def test_a_source_is_forgotten_once_it_holds_nothing_and_has_refilled(clock):
    table = Shares(ShareLimits(rate=1.0), clock)
    ticket = connected(table.connect("192.0.2.1"))
    assert ticket.request() is None
    ticket.close()
    # Holding nothing, but its bucket is not full: remembered, or a reconnect would refill it.
    connected(table.connect("192.0.2.2")).close()
    assert shares.source_of("192.0.2.1") in table.sources
    clock.now += 1.0
    connected(table.connect("192.0.2.3")).close()
    assert table.sources == {}
    # Still holding a connection after refilling: remembered.
    held = connected(table.connect("192.0.2.4"))
    clock.now += 100.0
    connected(table.connect("192.0.2.5")).close()
    assert set(table.sources) == {"192.0.2.4"}
    held.close()


def test_a_source_that_reconnects_is_not_forgotten_while_it_holds_the_connection(clock):
    table = Shares(ShareLimits(connections=1, rate=1.0), clock)
    first = connected(table.connect("192.0.2.1"))
    assert first.request() is None
    first.close()  # idle, its bucket not yet full
    again = connected(table.connect("192.0.2.1"))
    clock.now += 100.0  # refilled long since
    connected(table.connect("192.0.2.2")).close()
    assert isinstance(table.connect("192.0.2.1"), Refusal)
    again.close()


def test_an_admission_refuses_a_source_whose_bucket_is_empty(clock):
    table = Shares(ShareLimits(connections=8, rate=1.0), clock)  # a burst of 2
    ticket = connected(table.admit("192.0.2.1"))
    assert [ticket.request(), ticket.request()] == [None, None]
    over = Refusal("more than 1 requests a second from your address: closing")
    assert table.admit("192.0.2.1") == over
    assert table.request("192.0.2.1") == over
    connected(table.admit("192.0.2.2")).close()
    clock.now += 1.0
    assert table.request("192.0.2.1") is None  # forwarded requests spend the same bucket
    assert table.admit("192.0.2.1") == over
    ticket.close()
    clock.now += 2.0
    connected(table.admit("192.0.2.1")).close()
    # Refused or counted without a connection, a source holds nothing and is forgotten.
    clock.now += 100.0
    connected(table.connect("192.0.2.3")).close()
    assert table.sources == {}


class Capacity:
    def __init__(self) -> None:
        self.held = 0


class Room:
    """A room as Vacancies sees it: its hold, and whether it was closed for want of room."""

    def __init__(self, table: Shares, capacity: Capacity, host: str) -> None:
        self.ticket = connected(table.connect(host))
        hold = self.ticket.hold_room()
        assert not isinstance(hold, Refusal)
        self.hold, self.capacity = hold, capacity
        capacity.held += 1
        self.closed = False

    def vacate(self, vacancies: Vacancies) -> None:
        self.vacancy = vacancies.vacate(self.hold, self.close)

    def close(self) -> None:
        """As the room model closes a room: what it holds is given back."""
        self.closed = True
        self.vacancy.end()
        self.capacity.held -= 1
        self.hold.give_back()


def test_a_vacant_room_counts_in_a_share_of_its_own(clock):
    table, capacity = Shares(ShareLimits(connections=8, rooms=2), clock), Capacity()
    vacancies = Vacancies(capacity, per_source=2, limit=3)
    rooms = [Room(table, capacity, "192.0.2.1") for _ in range(2)]
    assert rooms[0].ticket.take_room() is not None  # the source's two rooms are held
    for room in rooms:
        room.vacate(vacancies)
        room.ticket.close()
    # Vacant, they hold neither the cap nor the source's share of rooms.
    assert capacity.held == 0
    newer = Room(table, capacity, "192.0.2.1")
    newer.vacate(vacancies)  # a third vacant room of the source's: its oldest goes
    assert [r.closed for r in (*rooms, newer)] == [True, False, False]
    assert capacity.held == 0
    # The worker's share: past it, the source with the most vacant rooms loses its oldest.
    others = [Room(table, capacity, host) for host in ("192.0.2.7", "192.0.2.8")]
    for room in others:
        room.vacate(vacancies)
    assert [r.closed for r in (rooms[1], newer, *others)] == [True, False, False, False]
    # Someone back in a room: it counts again, beyond the cap if need be, and leaves the share.
    source = table.sources["192.0.2.1"]
    assert (source.rooms, source.vacant) == (0, 1)
    newer.vacancy.fill()
    assert (capacity.held, source.rooms, source.vacant) == (1, 1, 0)
    newer.vacancy.fill()
    assert capacity.held == 1
    assert list(vacancies.rooms) == [o.vacancy for o in others]


def test_the_table_is_capped_forgetting_the_longest_idle_first(clock):
    table = Shares(ShareLimits(rate=1.0, max_sources=3), clock)
    for host in ("192.0.2.1", "192.0.2.2"):
        ticket = connected(table.connect(host))
        ticket.request()  # not full: kept while idle
        ticket.close()
    held = connected(table.connect("192.0.2.3"))
    connected(table.connect("192.0.2.4")).close()
    assert set(table.sources) == {"192.0.2.2", "192.0.2.3", "192.0.2.4"}
    # Every entry holds a connection: a newcomer cannot be remembered, so it is refused.
    full = Shares(ShareLimits(max_sources=2), clock)
    kept = [connected(full.connect(host)) for host in ("192.0.2.1", "192.0.2.2")]
    assert full.connect("192.0.2.3") == shares.BUSY
    kept[0].close()
    connected(full.connect("192.0.2.3"))
    held.close()


def test_a_closed_ticket_gives_back_once_and_cannot_be_used(clock):
    table = Shares(ShareLimits(connections=1), clock)
    ticket = connected(table.connect("192.0.2.1"))
    ticket.close()
    ticket.close()
    again = connected(table.connect("192.0.2.1"))
    assert isinstance(table.connect("192.0.2.1"), Refusal)
    for use in (ticket.request, ticket.take_room):
        with pytest.raises(RuntimeError, match="closed Ticket"):
            use()
    again.close()


def test_shares_come_from_the_command_line():
    parser = options.parser(
        "test",
        options.PER_SOURCE_CONNECTIONS,
        options.PER_SOURCE_ROOMS,
        options.PER_SOURCE_RATE,
    )
    assert ShareLimits.from_args(parser.parse_args([])) == ShareLimits()
    given = parser.parse_args(
        ["--per-source-connections", "3", "--per-source-rooms", "2", "--per-source-rate", "0.5"]
    )
    assert ShareLimits.from_args(given) == ShareLimits(connections=3, rooms=2, rate=0.5)
    with pytest.raises(SystemExit):
        parser.parse_args(["--per-source-rate", "0"])
