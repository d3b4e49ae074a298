"""Shared rooms as one worker keeps them: seats, turns, watchers, returns and what they hold,
with members that record what they are sent and timers that fire when the test says."""

from __future__ import annotations

import json
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest

from kelmo_server import events, logs, serving
from kelmo_server import rooms as rooms_module
from kelmo_server.game import name
from kelmo_server.protocol import Join, ProtocolError, Refused
from kelmo_server.rooms import ENDED_KEPT, SEAT_TAKEN, Rooms
from kelmo_server.shares import ShareLimits, Shares, Ticket

GRACE = 120.0
PACE = 1.0


@dataclass(eq=False)
class Member:
    name: str
    log: logs.Log = field(default_factory=lambda: logs.get("test"))
    got: list[dict[str, Any]] = field(default_factory=list)
    # The token of each seat it was given, kept when its inbox is emptied.
    tokens: list[str] = field(default_factory=list)

    def deliver(self, events: list[dict[str, Any]]) -> None:
        self.got.extend(events)
        self.tokens.extend(e["token"] for e in events if e["event"] == "joined" and "token" in e)

    def take(self) -> list[dict[str, Any]]:
        got, self.got = self.got, []
        return got

    def kinds(self) -> list[str]:
        return [event["event"] for event in self.take()]


class Timer:
    def __init__(self, delay: float, callback: Callable[[], None]) -> None:
        self.delay, self.callback, self.cancelled = delay, callback, False

    def cancel(self) -> None:
        self.cancelled = True


class Clock:
    """Timers that fire only when `fire` is called, and a time that passes only when the test
    sets `now`."""

    def __init__(self) -> None:
        self.timers: list[Timer] = []
        self.now = 0.0

    def time(self) -> float:
        return self.now

    def __call__(self, delay: float, callback: Callable[[], None]) -> Any:
        timer = Timer(delay, callback)
        self.timers.append(timer)
        return timer

    def pending(self) -> list[Timer]:
        return [t for t in self.timers if not t.cancelled]

    def fire(self, delay: float) -> None:
        due = [t for t in self.pending() if t.delay == delay]
        assert due, f"no timer of {delay} s pending"
        for timer in due:
            self.timers.remove(timer)
            timer.callback()


def join(kind: str = "person", token: str | None = None, side: str = "A") -> Join:
    return Join(room="r", depth=1, side=side, kind=kind, token=token)


@pytest.fixture
def clock() -> Clock:
    return Clock()


@pytest.fixture
def shares() -> Shares:
    return Shares(ShareLimits(connections=8, rooms=2, rate=1000.0))


def make_tables(
    clock: Clock, max_rooms: int = 10, draining: bool = False, max_watchers: int = 200
) -> Rooms:
    limits = serving.Limits(
        seat_grace=GRACE, watch_pace=PACE, max_rooms=max_rooms, max_watchers=max_watchers
    )
    return Rooms(limits, schedule=clock, clock=clock.time, draining=lambda: draining)


@pytest.fixture
def tables(clock: Clock) -> Rooms:
    return make_tables(clock)


@pytest.fixture
def pair(tables: Rooms, shares: Shares) -> tuple[Member, Member]:
    """A person room with both seats taken, A to move, everyone's inbox empty."""
    a, b = Member("a"), Member("b")
    tables.join(a, "r", join(), shares.connect("1.1.1.1"))
    tables.join(b, "r", join(), shares.connect("2.2.2.2"))
    a.take(), b.take()
    return a, b


def token_of(member: Member) -> str:
    return next(e["token"] for e in member.got if e["event"] == "joined")


def play_one(tables: Rooms, member: Member) -> str:
    move = tables.rooms["r"].game.legal_moves()[0]
    tables.move(member, move)
    return move


class TestPersonRoom:
    def test_the_first_person_waits_for_the_second_and_a_moves_first(
        self, tables: Rooms, shares: Shares
    ) -> None:
        a, b = Member("a"), Member("b")
        tables.join(a, "r", join(side="B"), shares.connect("1.1.1.1"))
        (joined,) = a.take()
        assert (joined["side"], joined["opponent"], joined["seats"]) == (
            "A",
            "person",
            {"A": "here", "B": "free"},
        )
        assert joined["token"] and joined["to_move"] == "A" and joined["history"] == []
        with pytest.raises(ProtocolError, match="no opponent yet"):
            tables.move(a, "A1")
        tables.join(b, "r", join(), shares.connect("2.2.2.2"))
        assert [e["event"] for e in b.take()] == ["joined"]
        assert a.take() == [
            {"event": "seat", "side": "B", "state": "here"},
            {"event": "turn", "legal": tables.rooms["r"].game.legal_moves()},
        ]

    def test_only_the_seat_to_move_moves_and_only_it_is_told_its_turn(
        self, tables: Rooms, pair: tuple[Member, Member]
    ) -> None:
        a, b = pair
        game = tables.rooms["r"].game
        picture = game.picture()
        with pytest.raises(ProtocolError, match="not your turn: A is to move"):
            tables.move(b, game.legal_moves()[0])
        assert game.picture() == picture and game.plies == 0
        move = play_one(tables, a)
        assert a.kinds() == ["moved"]
        assert b.kinds() == ["moved", "turn"]
        with pytest.raises(ProtocolError, match="not your turn: B is to move"):
            tables.move(a, move)

    def test_a_rule_refusal_goes_to_the_mover_only(
        self, tables: Rooms, pair: tuple[Member, Member]
    ) -> None:
        a, b = pair
        tables.move(a, "Z9")
        assert [e["event"] for e in a.take()] == ["rejected"]
        assert b.got == [] and tables.rooms["r"].game.plies == 0

    def test_watchers_see_every_move_in_neutral_words_and_never_move(
        self, tables: Rooms, pair: tuple[Member, Member]
    ) -> None:
        a, _ = pair
        watcher = Member("w")
        tables.join(watcher, "r", join(), None)
        (joined,) = watcher.take()
        assert joined["side"] == "watching" and "token" not in joined
        play_one(tables, a)
        (seen,) = watcher.take()
        assert seen["event"] == "moved" and "your" not in seen["text"]
        with pytest.raises(ProtocolError, match="watchers cannot move"):
            tables.move(watcher, tables.rooms["r"].game.legal_moves()[0])

    def test_each_seat_reads_the_move_for_itself(
        self, tables: Rooms, pair: tuple[Member, Member]
    ) -> None:
        seats = dict(zip("AB", pair, strict=True))
        game = tables.rooms["r"].game
        told_apart = False
        while "r" in tables.rooms:
            # Taking a face-down card is the move told differently to its owner.
            down = {s.name for s in game.squares() if s.state == "down"}
            legal = game.legal_moves()
            move = next((m for m in legal if m in down), legal[-1])
            tables.move(seats[name(game.to_move)], move)
            ply = game.history[-1]
            texts = {
                side: next(e["text"] for e in m.take() if e["event"] == "moved")
                for side, m in seats.items()
            }
            assert texts == {side: ply.words(side) for side in seats}
            told_apart |= texts["A"] != texts["B"]
        assert told_apart

    def test_leaving_a_game_in_progress_loses_it(
        self, tables: Rooms, pair: tuple[Member, Member]
    ) -> None:
        a, b = pair
        tables.leave(a)
        assert a.take() == [{"event": "left"}]
        (over,) = b.take()
        assert (over["event"], over["winner"], over["reason"]) == ("over", "B", "A left the game")
        assert "r" not in tables.rooms and tables.place(b) is None


class TestReturn:
    def test_a_return_with_the_token_gets_the_seat_and_the_whole_state(
        self, tables: Rooms, shares: Shares
    ) -> None:
        a, b = Member("a"), Member("b")
        tables.join(a, "r", join(), shares.connect("1.1.1.1"))
        token = token_of(a)
        tables.join(b, "r", join(), shares.connect("2.2.2.2"))
        play_one(tables, a)
        tables.gone(a)
        b.take()
        play_one(tables, b)
        assert b.take()[-1]["event"] == "moved"  # no turn for A while away
        back = Member("a2")
        tables.join(back, "r", join(token=token), None)
        joined, turn = back.take()
        game = tables.rooms["r"].game
        assert joined["side"] == "A" and joined["to_move"] == "A" and "token" not in joined
        assert [h["move"] for h in joined["history"]] == [p.move for p in game.history]
        assert joined["board"] == game.picture() and turn["event"] == "turn"
        assert b.take() == [{"event": "seat", "side": "A", "state": "here"}]

    def test_the_other_seat_is_told_when_a_player_goes_away(
        self, tables: Rooms, pair: tuple[Member, Member]
    ) -> None:
        a, b = pair
        tables.gone(b)
        assert a.take() == [
            {"event": "seat", "side": "B", "state": "away", "grace": GRACE, "claim_after": 20.0}
        ]

    @pytest.mark.parametrize("token", [None, "not-the-token"])
    def test_no_token_or_a_wrong_one_never_gets_a_taken_seat(
        self, tables: Rooms, pair: tuple[Member, Member], token: str | None
    ) -> None:
        a, _ = pair
        tables.gone(a)
        stranger = Member("s")
        if token is None:
            tables.join(stranger, "r", join(), None)
            assert stranger.take()[0]["side"] == "watching"
        else:
            with pytest.raises(ProtocolError, match="that token holds no seat in room 'r'"):
                tables.join(stranger, "r", join(token=token), None)
        assert tables.rooms["r"].seats["A"].state == "away"

    def test_a_token_for_a_room_that_is_gone_is_refused(self, tables: Rooms) -> None:
        with pytest.raises(ProtocolError, match="no room 'r' here"):
            tables.join(Member("a"), "r", join(token="x"), None)

    def test_a_newer_connection_takes_the_seat_from_the_older(
        self, tables: Rooms, shares: Shares
    ) -> None:
        a, b = Member("a"), Member("b")
        tables.join(a, "r", join(), shares.connect("1.1.1.1"))
        tables.join(b, "r", join(), shares.connect("2.2.2.2"))
        newer = Member("a2")
        tables.join(newer, "r", join(token=token_of(a)), None)
        assert a.take()[-1] == {"event": "error", "code": "seat_taken", "message": SEAT_TAKEN}
        assert tables.place(a) is None and tables.place(newer) is not None
        with pytest.raises(ProtocolError, match="join a room first"):
            tables.move(a, "A1")
        play_one(tables, newer)

    def test_after_the_grace_the_one_who_stayed_wins(
        self, tables: Rooms, clock: Clock, pair: tuple[Member, Member]
    ) -> None:
        a, b = pair
        tables.gone(b)
        a.take()
        clock.fire(GRACE)
        (over,) = a.take()
        assert (over["winner"], over["reason"]) == ("A", "B left the game")
        assert not tables.rooms and tables.capacity.held == 0

    def test_a_return_in_time_stops_the_clock(
        self, tables: Rooms, clock: Clock, shares: Shares
    ) -> None:
        a, b = Member("a"), Member("b")
        tables.join(a, "r", join(), shares.connect("1.1.1.1"))
        tables.join(b, "r", join(), shares.connect("2.2.2.2"))
        tables.gone(b)
        tables.join(Member("b2"), "r", join(token=token_of(b)), None)
        assert clock.pending() == []
        assert "r" in tables.rooms

    def test_with_both_away_the_room_waits_for_the_last_grace(
        self, tables: Rooms, clock: Clock, pair: tuple[Member, Member]
    ) -> None:
        a, b = pair
        watcher = Member("w")
        tables.join(watcher, "r", join(), None)
        tables.gone(a)
        tables.gone(b)
        first, second = clock.pending()
        clock.timers.remove(first)
        first.callback()
        assert "r" in tables.rooms
        clock.timers.remove(second)
        second.callback()
        over = watcher.take()[-1]
        assert (over["event"], over["winner"]) == ("over", None)
        assert not tables.rooms


class TestComputer:
    def test_the_computer_takes_the_free_seat_when_asked(
        self, tables: Rooms, shares: Shares
    ) -> None:
        a = Member("a")
        tables.join(a, "r", join(), shares.connect("1.1.1.1"))
        a.take()
        tables.computer(a)
        assert a.kinds() == ["turn"]
        play_one(tables, a)
        got = a.kinds()
        assert got[:2] == ["moved", "moved"] and got[-1] in ("turn", "over")
        with pytest.raises(ProtocolError, match="no free seat for the computer"):
            tables.computer(a)

    def test_a_computer_room_is_the_old_game_and_others_may_only_watch(
        self, tables: Rooms, shares: Shares
    ) -> None:
        a = Member("a")
        tables.join(a, "r", join("computer", side="B"), shares.connect("1.1.1.1"))
        joined, moved, turn = a.take()
        assert (joined["side"], joined["seats"]) == ("B", {"A": "computer", "B": "here"})
        assert (moved["by"], turn["event"]) == ("A", "turn")
        with pytest.raises(ProtocolError, match="room 'r' is taken"):
            tables.join(Member("x"), "r", join("computer"), None)
        tables.join(watcher := Member("w"), "r", join("person"), None)
        assert watcher.take()[0]["side"] == "watching"

    def test_a_room_the_computer_plays_against_itself_paces_its_moves(
        self, tables: Rooms, clock: Clock
    ) -> None:
        watcher = Member("w")
        tables.join(watcher, "r", join("watch"), None)
        assert watcher.kinds() == ["joined"]
        clock.fire(PACE)
        clock.fire(PACE)
        assert watcher.kinds() == ["moved", "moved"]
        tables.leave(watcher)
        assert not tables.rooms and clock.pending() == []


class TestLimits:
    def test_a_room_holds_its_creators_share_until_it_closes(
        self, tables: Rooms, clock: Clock, shares: Shares
    ) -> None:
        a, watcher = Member("a"), Member("w")
        ticket = shares.connect("1.1.1.1")
        assert isinstance(ticket, Ticket)
        tables.join(a, "r", join(), ticket)
        tables.join(watcher, "r", join("watch"), None)
        tables.gone(a)
        ticket.close()
        again = shares.connect("1.1.1.1")
        second = Member("a2")
        tables.join(second, "s", Join(room="s", depth=1, side="A", kind="person"), again)
        with pytest.raises(Refused, match="your address has 2 rooms open already"):
            tables.join(Member("a3"), "t", Join(room="t", depth=1, side="A"), again)
        clock.fire(GRACE)
        tables.join(Member("a3"), "t", Join(room="t", depth=1, side="A"), again)

    def test_a_room_nobody_is_in_counts_in_a_share_of_its_own(
        self, clock: Clock, shares: Shares
    ) -> None:
        tables = make_tables(clock, max_rooms=2)
        left: list[Member] = []
        for n in range(3):  # joined and gone: three rooms left vacant for their grace
            member = Member(f"p{n}")
            tables.join(member, f"r{n}", join("person"), shares.connect("1.1.1.1"))
            tables.gone(member)
            left.append(member)
        # Past the vacant share of two, the oldest closed; none holds the cap or the share.
        assert sorted(tables.rooms) == ["r1", "r2"]
        newcomers = [Member("n1"), Member("n2")]
        for n, member in enumerate(newcomers):
            tables.join(member, f"s{n}", join(), shares.connect("2.2.2.2"))
        # Back in a vacant room: it counts again, beyond the cap, which a new room then meets.
        back = Member("p2-back")
        tables.join(back, "r2", join(token=token_of(left[2])), None)
        assert back.kinds()[0] == "joined"
        with pytest.raises(Refused, match="server full: 2 rooms open"):
            tables.join(Member("c"), "t", join(), shares.connect("3.3.3.3"))

    def test_the_room_cap_counts_rooms_not_seats_or_watchers(
        self, clock: Clock, shares: Shares
    ) -> None:
        tables = make_tables(clock, max_rooms=1)
        tables.join(Member("a"), "r", join(), shares.connect("1.1.1.1"))
        tables.join(Member("b"), "r", join(), shares.connect("2.2.2.2"))
        tables.join(Member("w"), "r", join(), shares.connect("3.3.3.3"))
        with pytest.raises(Refused, match="server full: 1 room open"):
            tables.join(Member("c"), "s", join(), shares.connect("4.4.4.4"))

    def test_a_draining_server_opens_no_room_but_seats_its_own(self, clock: Clock) -> None:
        tables = make_tables(clock)
        a = Member("a")
        tables.join(a, "r", join(), None)
        tables.draining = lambda: True
        tables.join(Member("b"), "r", join(), None)
        tables.gone(a)
        tables.join(Member("a2"), "r", join(token=token_of(a)), None)
        with pytest.raises(Refused, match="server draining"):
            tables.join(Member("c"), "s", join(), None)


class TestWatchers:
    def test_a_room_takes_watchers_up_to_its_cap_and_its_seats_still_come_back(
        self, clock: Clock, shares: Shares
    ) -> None:
        tables = make_tables(clock, max_watchers=2)
        a, b = Member("a"), Member("b")
        tables.join(a, "r", join(), shares.connect("1.1.1.1"))
        tables.join(b, "r", join(), shares.connect("2.2.2.2"))
        for n in range(2):
            tables.join(Member(f"w{n}"), "r", join(kind="watch"), None)
        for kind in ("watch", "person"):
            with pytest.raises(Refused, match="room 'r' has 2 watchers: no more fit") as full:
                tables.join(Member("late"), "r", join(kind=kind), None)
            assert full.value.code == "room_full"
        tables.gone(a)
        tables.join(Member("a2"), "r", join(token=token_of(a)), None)
        assert tables.rooms["r"].seats["A"].state == "here"

    def test_a_watch_join_never_takes_the_free_seat_of_a_room_for_two(
        self, tables: Rooms, shares: Shares
    ) -> None:
        tables.join(Member("a"), "r", join(), shares.connect("1.1.1.1"))
        watcher = Member("w")
        tables.join(watcher, "r", join(kind="watch"), None)
        (joined,) = watcher.take()
        assert (joined["side"], joined["seats"]) == ("watching", {"A": "here", "B": "free"})
        assert "token" not in joined
        assert tables.rooms["r"].seats["B"].state == "free"

    def test_a_move_is_serialised_once_for_all_watchers(
        self, tables: Rooms, pair: tuple[Member, Member], monkeypatch: pytest.MonkeyPatch
    ) -> None:
        watchers = [Member(f"w{n}") for n in range(50)]
        for watcher in watchers:
            tables.join(watcher, "r", join(kind="watch"), None)
            watcher.take()
        a, b = pair
        made: list[object] = []
        dumps = json.dumps
        monkeypatch.setattr(
            json, "dumps", lambda *args, **kw: made.append(args) or dumps(*args, **kw)
        )
        play_one(tables, a)
        told = [m.take() for m in (a, b, *watchers)]
        texts = [events.text(e) for got in told for e in got]
        # A's words, B's, the watchers', and B's turn: once each.
        assert len(made) == 4 and len(texts) == 53
        assert len({id(e) for got in told[2:] for e in got}) == 1


def test_seat_tokens_are_long_and_never_repeat(clock: Clock) -> None:
    tables = make_tables(clock, max_rooms=200)
    tokens = []
    for n in range(200):
        member = Member(f"m{n}")
        tables.join(member, f"r{n}", join(kind="computer"), None)
        tokens.append(token_of(member))
    # 18 random bytes: 24 characters of URL-safe base64, not to be guessed.
    assert all(len(token) >= 24 for token in tokens) and len(set(tokens)) == len(tokens)


class TestAfterTheEnd:
    def test_a_seat_that_comes_back_after_its_game_ended_is_told_how(
        self, tables: Rooms, clock: Clock, pair: tuple[Member, Member], shares: Shares
    ) -> None:
        a, b = pair
        tokens = {"A": a.tokens[-1], "B": b.tokens[-1]}
        tables.gone(b)
        clock.fire(GRACE)
        # The room is gone, or dealt again to others: either way B is told how its game ended.
        for opened in (False, True):
            if opened:
                tables.join(Member("c"), "r", join(), shares.connect("3.3.3.3"))
            with pytest.raises(ProtocolError) as ended:
                tables.join(Member("b2"), "r", join(token=tokens["B"]), None)
            assert ended.value.code == "game_ended"
            assert dict(ended.value.told) == {"winner": "A", "reason": "B left the game"}
            assert "ended while you were away: B left the game" in str(ended.value)
        # A token that never held a seat there is refused as before.
        with pytest.raises(ProtocolError, match="that token holds no seat") as stale:
            tables.join(Member("x"), "r", join(token="forged"), None)
        assert stale.value.code == "bad_token"
        # Kept for a while only.
        clock.now += ENDED_KEPT
        with pytest.raises(ProtocolError, match="that token holds no seat"):
            tables.join(Member("b3"), "r", join(token=tokens["B"]), None)

    def test_the_memory_of_ended_games_is_bounded(
        self, clock: Clock, shares: Shares, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setattr(rooms_module, "ENDED_LIMIT", 3)
        tables = make_tables(clock)
        for n in range(4):
            member = Member(f"m{n}")
            tables.join(member, f"r{n}", join(kind="computer"), None)
            tables.gone(member)
        clock.fire(GRACE)
        assert len(tables.ended) == 3

    def test_a_seat_that_saw_the_end_or_left_may_join_afresh_with_its_token(
        self, tables: Rooms, pair: tuple[Member, Member], shares: Shares
    ) -> None:
        a, b = pair
        tokens = {"A": a.tokens[-1], "B": b.tokens[-1]}
        tables.leave(a)
        # Neither was away: a token of theirs is one of a room no longer here, as before.
        for side in "AB":
            with pytest.raises(ProtocolError, match="no room 'r' here"):
                tables.join(Member("back"), "r", join(token=tokens[side]), None)

    def test_who_saw_a_game_end_is_told_of_the_next_one_there(
        self, tables: Rooms, pair: tuple[Member, Member], shares: Shares
    ) -> None:
        a, b = pair
        watcher, elsewhere = Member("w"), Member("e")
        tables.join(watcher, "r", join(kind="watch"), None)
        tables.leave(a)
        assert [e["event"] for e in b.take()] == ["over"]
        assert a.take() == [{"event": "left"}]
        watcher.take()
        # B joins elsewhere, so is no longer waiting on this room.
        tables.join(b, "s", join(), shares.connect("2.2.2.2"))
        b.take()
        tables.join(elsewhere, "r", join(), shares.connect("4.4.4.4"))
        new_game = {"event": "new_game", "room": "r", "opponent": "person"}
        # The watcher was still there; A left, and B went elsewhere.
        assert (watcher.take(), a.take(), b.take()) == ([new_game], [], [])
        assert [e["event"] for e in elsewhere.take()] == ["joined"]

    def test_the_second_seat_its_absence_and_its_return_are_logged(
        self, tables: Rooms, shares: Shares, caplog: pytest.LogCaptureFixture
    ) -> None:
        a, b = Member("a"), Member("b")
        with caplog.at_level("INFO"):
            tables.join(a, "r", join(), shares.connect("1.1.1.1"))
            tables.join(b, "r", join(), shares.connect("2.2.2.2"))
            tables.gone(b)
            tables.join(Member("b2"), "r", join(token=token_of(b)), None)
        said = [
            (r.getMessage(), r.fields.get("side"), r.fields.get("kind")) for r in caplog.records
        ]
        assert said == [
            ("game started", None, "person"),
            ("seat taken", "B", None),
            ("seat away", "B", None),
            ("seat back", "B", None),
        ]
