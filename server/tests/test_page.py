"""The web game's page in Chromium, as players use it: on a phone-sized window, reading the
moves in words, losing and finding its server again, and two people in browsers of their own
playing each other in one room while a third watches.

With KELMO_SHOTS=DIR the screenshots of the room games are saved in DIR (server/docs keeps the
ones docs/game.md shows), else in the test's own temporary directory."""

from __future__ import annotations

import base64
import json
import os
import re
import signal
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
from conftest import chromium
from support import HANG_GUARD, Server, command, require

require("aiohttp")

# What the page shows of itself, read in one go.
PAGE = """return {
  status: document.querySelector('[data-status]').textContent,
  turn: document.querySelector('#turn-text').textContent,
  seat: document.querySelector('[data-seat]').textContent,
  room: document.querySelector('[data-room]').textContent,
  invite: document.querySelector('[data-invite]').textContent,
  offer: !document.querySelector('#computer-offer').hidden,
  over: document.querySelector('#over').hidden ? null
    : document.querySelector('#over').textContent.replace(/\\s+/g, ' ').trim(),
  gloss: document.querySelector('[data-gloss]').textContent,
  notice: document.querySelector('#notice').hidden ? null
    : document.querySelector('#notice').textContent.replace(/\\s+/g, ' ').trim(),
  record: (a => a && a.getAttribute('href'))(document.querySelector('#over-record a')),
  history: [...document.querySelectorAll('[data-history] li')].map(e => e.textContent),
  by: [...document.querySelectorAll('[data-history] li')].map(e => e.dataset.by),
  inputDisabled: document.querySelector('#move-input').disabled,
  moveBox: !document.querySelector('#move-form').hidden,
  legend: [...document.querySelectorAll('.legend li')].filter(e => !e.hidden).map(
    e => e.textContent.replace(/\\s+/g, ' ').trim()),
  copied: document.querySelector('#copied').textContent,
  asked: document.querySelector('#confirm').hidden ? null
    : document.querySelector('#confirm-text').textContent,
  board: (r => [r.left + scrollX, r.top + scrollY, r.width])(
    document.querySelector('#board').getBoundingClientRect()),
  scroll: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
  legal: [...document.querySelectorAll('[data-legal]')].map(e => e.dataset.square),
  squares: [...document.querySelectorAll('[data-square]')].map(
    e => [e.dataset.square, e.dataset.state, e.dataset.owner, e.dataset.kind].join(' ')),
  url: location.href,
  // A move of the list partly out of its box.
  historyCut: (l => [...l.children].some(e => {
    const r = e.getBoundingClientRect(), b = l.getBoundingClientRect();
    return (r.top < b.top - 0.5 && r.bottom > b.top + 0.5)
      || (r.top < b.bottom - 0.5 && r.bottom > b.bottom + 0.5);
  }))(document.querySelector('[data-history]')),
  // The least room between a card's name and its frame, in pixels.
  kindRoom: Math.min(99, ...[...document.querySelectorAll('.square .kind')].map(k => {
    const r = k.getBoundingClientRect(), b = k.parentElement.getBoundingClientRect();
    const frame = parseFloat(getComputedStyle(k.parentElement).borderLeftWidth);
    return Math.min(r.left - b.left - frame, b.right - frame - r.right);
  })),
  playBeside: (i => i.getBoundingClientRect().top === i.nextElementSibling.getBoundingClientRect().top)(
    document.querySelector('#move-input')),
  // The clocks of a game on one (null: none shown), and the one that runs.
  clocks: document.querySelector('#clocks').hidden ? null : Object.fromEntries(
    ['A', 'B'].map(s => [s, document.querySelector(`[data-clock="${s}"]`).textContent])),
  running: [...document.querySelectorAll('.clock[data-running]')].map(e => e.dataset.side),
  // The game's own buttons that can be seen, and what the rematch's says.
  actions: ['resign', 'abort', 'claim', 'rematch'].filter(
    a => document.querySelector(`[data-action="${a}"]`).checkVisibility()),
  rematch: document.querySelector('[data-action="rematch"]').checkVisibility()
    ? document.querySelector('#rematch-box').textContent.replace(/\\s+/g, ' ').trim() : null,
  seeking: document.querySelector('#seeking').hidden ? null
    : document.querySelector('#seeking').textContent.replace(/\\s+/g, ' ').trim(),
  lobby: document.querySelector('#someone').hidden ? null
    : [...document.querySelectorAll('#clock-choice option')].map(o => o.textContent),
  // Where the status line and the board are in the window, and the window's height.
  view: [document.querySelector('header').getBoundingClientRect().top,
    document.querySelector('#board').getBoundingClientRect().bottom, innerHeight],
};"""
# "A played B2", "B took your face-down Figure on C2", "You turned B3 with the Figure on A1".
WORDS = re.compile(
    r"(?P<who>[AB]|You) (played [A-C][1-4]|took (your|its own|[AB]'s) face-down (Normal|Figure) on [A-C][1-4]"
    r"|turned [A-C][1-4] with the Figure on [A-C][1-4])"
)
POLL = 0.02


def serve(*args: str) -> Server:
    return Server(*args, program=command("kelmo-web"))


def wait_for(driver, check, what: str):
    """Polls the page until `check(page)` holds; the page. Bounded by HANG_GUARD."""
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        page = driver.execute_script(PAGE)
        if check(page):
            return page
        time.sleep(POLL)
    pytest.fail(f"the page never showed {what}: {driver.execute_script(PAGE)}")


def click(driver, square: str) -> None:
    driver.find_element("css selector", f'[data-square="{square}"]').click()


def play(driver, page) -> None:
    """Plays the page's first marked move; a Figure asks for its target, and gets the first."""
    click(driver, page["legal"][0])
    page = driver.execute_script(PAGE)
    if page["legal"] and "Figure on" in page["gloss"]:
        click(driver, page["legal"][0])


def narrow(driver):
    driver.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": 360, "height": 740, "deviceScaleFactor": 1, "mobile": True},
    )
    return driver


@pytest.fixture
def phone(browser):
    return narrow(browser)


def test_a_phone_plays_a_game_with_nothing_cut_off_nothing_jumping_and_every_move_in_words(phone):
    srv = serve("--max-depth", "2")
    try:
        phone.get(f"{srv.url}/?pace=0")
        page = wait_for(phone, lambda p: p["status"] == "your-turn", "the first turn")
        board = page["board"]
        seen: list[dict] = []
        moves = 0
        while page["status"] == "your-turn" and moves < 12:
            play(phone, page)
            moves += 1
            page = wait_for(phone, lambda p: p["status"] in ("your-turn", "over"), "a turn")
            seen.append(page)
    finally:
        srv.stop()
    assert moves >= 2
    for page in seen:
        assert page["scroll"][0] <= page["scroll"][1], "the page scrolls sideways"
        assert not page["historyCut"], "a move of the list is cut off"
        assert page["kindRoom"] >= 2, "a card's name touches its frame"
        assert page["playBeside"], "the Play button wrapped under the move box"
        assert page["board"] == board, "the board moved"
        assert page["inputDisabled"] == (page["status"] != "your-turn")
    history = seen[-1]["history"]
    assert len(history) >= 2 * len(seen) - 1
    assert in_words(seen[-1]), history


def test_a_typed_move_that_is_not_legal_is_refused_on_the_page(browser):
    srv = serve("--max-depth", "2")
    try:
        browser.get(f"{srv.url}/?pace=0")
        page = wait_for(browser, lambda p: p["status"] == "your-turn", "the first turn")
        field = browser.find_element("css selector", "#move-input")
        illegal = next(f"{r}{c}{r}{c}" for r in "ABC" for c in "1234")
        field.send_keys(illegal + "\n")
        after = browser.execute_script(PAGE)
    finally:
        srv.stop()
    assert (after["status"], after["history"]) == ("your-turn", page["history"])
    assert after["gloss"].startswith(f"{illegal} is not one of your moves now")


@pytest.mark.parametrize("kept", [False, True], ids=["game lost", "game kept"])
def test_the_page_says_when_its_server_is_gone_and_comes_back_by_itself(browser, tmp_path, kept):
    """The server is killed, and another starts on its port: on a store of its own, which
    does not have the game, the page is dealt a new one; on the same store, it has it back."""
    stores = [tmp_path / "games.sqlite3", tmp_path / ("games.sqlite3" if kept else "other.sqlite3")]
    srv = serve("--max-depth", "2", "--store", str(stores[0]))
    port = srv.port
    browser.get(f"{srv.url}/?pace=0")
    play(browser, wait_for(browser, lambda p: p["status"] == "your-turn", "the first turn"))
    before = wait_for(browser, has_moves(2, "your-turn"), "the computer's answer")
    srv.process.send_signal(signal.SIGKILL)
    srv.process.wait(timeout=HANG_GUARD)
    gone = wait_for(browser, lambda p: p["status"] == "offline", "the lost connection")
    assert gone["inputDisabled"] and gone["legal"] == [] and gone["notice"] is None
    assert "Trying again in" in gone["gloss"]
    again = serve("--port", str(port), "--max-depth", "2", "--store", str(stores[1]))
    try:
        back = wait_for(browser, lambda p: p["status"] == "your-turn", "a game")
    finally:
        again.stop()
    assert not back["inputDisabled"] and back["legal"]
    if kept:
        same = ("seat", "room", "squares", "history", "legal")
        assert {k: back[k] for k in same} == {k: before[k] for k in same}
        assert back["gloss"] == ""
    else:
        assert back["history"] == []
        assert back["gloss"] == "The server no longer had your game: this is a new one."


def test_the_page_names_its_icon_and_the_server_serves_it(browser):
    srv = serve()
    try:
        browser.get(srv.url)
        icon = browser.find_element("css selector", 'link[rel="icon"]').get_attribute("href")
        with urllib.request.urlopen(icon, timeout=HANG_GUARD) as answer:
            kind, body = answer.headers["Content-Type"], answer.read()
    finally:
        srv.stop()
    assert kind.startswith("image/svg+xml") and body.startswith(b"<svg")


# -- rooms people share -----------------------------------------------------------------------

# How many moves the two people play: enough for the watcher and the reload to come mid-game.
PLIES = 8
WATCHER_FROM = 2
RELOAD_AT = 4
# Whose card a move took, as each viewer is told it ("your", "its own", "B's").
WHOSE = re.compile(r"(your|its own|[AB]'s) ")


@pytest.fixture
def profiles(tmp_path):
    """Opens Chromium browsers that share nothing, each with a profile directory of its own
    (so its own storage, as two people's browsers have); `phone` ones are 360 px wide."""
    drivers = []

    def open_profile(name: str, *, phone: bool = False):
        driver = chromium(f"--user-data-dir={tmp_path / ('profile-' + name)}")
        drivers.append(driver)
        return narrow(driver) if phone else driver

    yield open_profile
    for driver in drivers:
        driver.quit()


@pytest.fixture
def shots(tmp_path) -> Path:
    where = Path(os.environ.get("KELMO_SHOTS") or tmp_path)
    where.mkdir(parents=True, exist_ok=True)
    return where


WIDTHS = {360: (740, True), 1280: (800, False)}


def shoot_both(driver, shots: Path, state: str, *, phone: bool = False) -> None:
    """Saves the whole page as page-STATE-360.png and page-STATE-1280.png, then gives the window
    back its width."""
    for width, (height, mobile) in WIDTHS.items():
        driver.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile},
        )
        # A frame drawn at the new width before the picture is taken.
        driver.execute_async_script(
            "requestAnimationFrame(() => requestAnimationFrame(arguments[0]))"
        )
        tall = driver.execute_script("return document.documentElement.scrollHeight")
        picture = driver.execute_cdp_cmd(
            "Page.captureScreenshot",
            {
                "format": "png",
                "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width, "height": tall, "scale": 1},
            },
        )
        path = shots / f"page-{state}-{width}.png"
        path.write_bytes(base64.b64decode(picture["data"]))
        print(f"screenshot: {path}")
    if phone:
        narrow(driver)
    else:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def in_words(page) -> bool:
    """Whether every move of the page's list is in words, its own moves as "You ..." and the
    others' by their side."""
    for by, entry in zip(page["by"], page["history"], strict=True):
        words = WORDS.fullmatch(entry)
        if words is None or words["who"] != ("You" if by == page["seat"] else by):
            return False
    return True


def told(page) -> list[str]:
    """The page's moves as anyone is told them: by their side, whoever's cards they took."""
    moves = []
    for by, entry in zip(page["by"], page["history"], strict=True):
        words = WORDS.fullmatch(entry)
        moves.append(by + WHOSE.sub("", entry)[len(words["who"]) :] if words else entry)
    return moves


def has_moves(plies: int, *statuses: str):
    return lambda p: len(p["history"]) == plies and p["status"] in statuses


def test_two_people_play_each_other_a_third_watches_and_a_reload_gets_the_seat_back(
    profiles, shots
):
    from selenium.webdriver.common.by import By

    srv = serve("--workers", "4", "--max-depth", "2", "--opponent-wait", "3600")
    try:
        a, b = profiles("a"), profiles("b", phone=True)
        a.execute_cdp_cmd(
            "Browser.grantPermissions",
            {"permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"], "origin": srv.url},
        )
        a.get(f"{srv.url}/?pace=0")
        wait_for(a, lambda p: p["status"] == "your-turn", "a game against the computer")
        a.find_element(By.ID, "play-friend").click()
        alone = wait_for(a, lambda p: p["status"] == "waiting" and p["invite"], "the link")
        room = alone["room"]
        assert alone["invite"] == f"{srv.url}/?room={room}"
        assert alone["url"] == f"{srv.url}/?room={room}&pace=0"
        assert (alone["seat"], alone["history"], alone["legal"]) == ("A", [], [])
        assert alone["inputDisabled"] and not alone["offer"]
        assert alone["turn"].startswith("Waiting for an opponent")
        a.find_element(By.ID, "copy-invite").click()
        wait_for(a, lambda p: a.find_element(By.ID, "copied").text == "Copied.", "the copy")
        link = a.execute_async_script(
            "const done = arguments[0]; navigator.clipboard.readText().then(done, done)"
        )
        assert link == alone["invite"]
        shoot_both(a, shots, "waiting")

        b.get(link + "&pace=0")
        players = {"A": a, "B": b}
        watcher = None
        b_board = None
        for ply in range(PLIES):
            mover, waiter = ("A", "B") if ply % 2 == 0 else ("B", "A")
            moving = wait_for(players[mover], has_moves(ply, "your-turn"), f"{mover}'s turn")
            waiting = wait_for(players[waiter], has_moves(ply, "waiting"), f"{waiter} waiting")
            assert (moving["seat"], waiting["seat"]) == (mover, waiter)
            assert moving["turn"] == f"Your turn ({mover})" and moving["legal"]
            assert not moving["inputDisabled"]
            assert waiting["turn"] == f"Your opponent's turn ({mover})"
            assert waiting["inputDisabled"] and waiting["legal"] == []
            assert moving["squares"] == waiting["squares"]
            assert told(moving) == told(waiting)
            # Nothing the other side does reaches the server: it would answer "not your turn".
            assert "Server:" not in moving["gloss"] + waiting["gloss"]
            # Both seats taken: the link lets others watch, and says so afresh.
            for page in (moving, waiting):
                assert page["invite"] == f"{srv.url}/?room={room}&watch"
                assert page["copied"] == "" and page["moveBox"]
                assert "the other side's last move" in page["legend"]
            phone = moving if mover == "B" else waiting
            b_board = b_board or phone["board"]
            assert phone["board"] == b_board, "the board moved on the phone"
            assert phone["scroll"][0] <= phone["scroll"][1], "the phone's page scrolls sideways"

            if ply == WATCHER_FROM:
                watcher = profiles("w")
                watcher.get(f"{srv.url}/?room={room}&watch&pace=0")
            if watcher is not None:
                seen = wait_for(watcher, has_moves(ply, "watching"), "the watched game")
                assert (seen["seat"], seen["room"]) == ("watching", room)
                assert seen["turn"] == f"Watching: {mover} to move"
                assert seen["inputDisabled"] and seen["legal"] == []
                assert not seen["moveBox"] and "the last move, A's or B's" in seen["legend"]
                assert not any("you can move here" in line for line in seen["legend"])
                assert seen["squares"] == moving["squares"]
                assert told(seen) == told(moving)
                assert "Server:" not in seen["gloss"]
                click(watcher, "A1")
            click(players[waiter], moving["legal"][0])

            if ply == RELOAD_AT:
                players[mover].refresh()
                back = wait_for(players[mover], has_moves(ply, "your-turn"), "the seat again")
                same = ("seat", "room", "squares", "history", "legal", "turn", "url")
                assert {k: back[k] for k in same} == {k: moving[k] for k in same}
            if ply == PLIES - 1:
                shoot_both(b, shots, "playing", phone=True)
                shoot_both(watcher, shots, "watching")
            play(players[mover], moving)
        end = [
            wait_for(d, has_moves(PLIES, "your-turn", "waiting", "watching"), "the last move")
            for d in (a, b, watcher)
        ]
    finally:
        srv.stop()
    assert len({tuple(page["squares"]) for page in end}) == 1
    assert not any("Server:" in page["gloss"] for page in end)
    history = told(end[0])
    assert [entry[0] for entry in history] == ["A", "B"] * (PLIES // 2)
    assert all(in_words(page) for page in end)


def seat_held(driver, room: str):
    held = driver.execute_script("return localStorage.getItem(arguments[0])", f"kelmo.seat.{room}")
    return None if held is None else json.loads(held)


@pytest.mark.parametrize(
    ("someone_there", "seat"), [(False, "A"), (True, "B")], ids=["no such room", "no such seat"]
)
def test_a_token_the_room_refuses_is_forgotten_and_the_page_takes_a_seat_afresh(
    profiles, someone_there, seat
):
    room = "stale-seat"
    srv = serve("--max-depth", "2")
    try:
        if someone_there:
            first = profiles("first")
            first.get(f"{srv.url}/?room={room}&pace=0")
            wait_for(first, lambda p: p["seat"] == "A", "the first seat")
        late = profiles("late")
        # Any page of the server's origin reaches the page's storage.
        late.get(f"{srv.url}/healthz")
        late.execute_script(
            "localStorage.setItem(arguments[0], arguments[1])",
            f"kelmo.seat.{room}",
            json.dumps({"room": room, "token": "a-token-from-an-old-game"}),
        )
        late.get(f"{srv.url}/?room={room}&pace=0")
        page = wait_for(late, lambda p: p["seat"] in ("A", "B"), "a seat")
        held = seat_held(late, room)
        # The new token is the seat's: a reload sits in the same seat, not in the next free one
        # (there is none: the page would watch) nor, alone, in a new room's.
        late.refresh()
        again = wait_for(late, lambda p: p["seat"] in ("A", "B", "watching"), "the seat again")
    finally:
        srv.stop()
    assert page["seat"] == seat and "Server:" not in page["gloss"]
    assert held["room"] == room and held["token"] != "a-token-from-an-old-game"
    assert again["seat"] == seat and seat_held(late, room) == held


@pytest.mark.parametrize("comes_back", [False, True], ids=["stays away", "comes back"])
def test_an_opponent_who_goes_away_is_waited_for_then_loses_or_plays_on(
    profiles, shots, comes_back
):
    grace = "3600" if comes_back else "1"
    srv = serve("--max-depth", "2", "--seat-grace", grace)
    try:
        a, b = profiles("a"), profiles("b")
        url = f"{srv.url}/?room=walked-out&pace=0"
        a.get(url)
        wait_for(a, lambda p: p["seat"] == "A", "the first seat")
        b.get(url)
        wait_for(b, lambda p: p["seat"] == "B", "the second seat")
        wait_for(a, lambda p: p["status"] == "your-turn", "the first turn")
        # B closes the game's tab and keeps the browser open in another one.
        game_tab = b.current_window_handle
        b.switch_to.new_window("tab")
        other_tab = b.current_window_handle
        b.switch_to.window(game_tab)
        b.close()
        b.switch_to.window(other_tab)
        away = wait_for(a, lambda p: "away" in p["turn"], "the opponent away")
        if comes_back:
            shoot_both(a, shots, "away")
            b.get(url)
            back = wait_for(b, lambda p: p["seat"] == "B", "the seat again")
            after = wait_for(a, lambda p: p["status"] == "your-turn", "the game going on")
        else:
            after = wait_for(a, lambda p: p["status"] == "over", "the end")
            shoot_both(a, shots, "over")
            forgotten = seat_held(a, "walked-out")
            # Played again in the same room, its code free once the game ended.
            a.find_element("css selector", "#over-new").click()
            again = wait_for(a, lambda p: p["status"] == "waiting", "a new game")
    finally:
        srv.stop()
    assert away["status"] == "waiting" and away["inputDisabled"] and away["legal"] == []
    left = re.fullmatch(r"Your opponent is away: (\d+) s left to come back", away["turn"])
    assert left and int(left.group(1)) <= float(grace), away["turn"]
    if comes_back:
        assert back["status"] == "waiting" and after["legal"] and not after["inputDisabled"]
    else:
        assert after["over"].startswith("You win! B left the game.")
        assert after["over"].endswith("Play again") and forgotten is None
        assert (again["seat"], again["room"], again["history"]) == ("A", "walked-out", [])
        assert again["turn"].startswith("Waiting for an opponent") and again["over"] is None
        assert seat_held(a, "walked-out")["token"]


def test_a_person_left_waiting_is_offered_the_computer_and_plays_it(profiles):
    from selenium.webdriver.common.by import By

    srv = serve("--max-depth", "2", "--opponent-wait", "0.2")
    try:
        alone = profiles("alone")
        alone.get(f"{srv.url}/?room=nobody-came&pace=0")
        offered = wait_for(alone, lambda p: p["offer"], "the computer offered")
        alone.find_element(By.ID, "computer-instead").click()
        page = wait_for(alone, lambda p: p["status"] == "your-turn", "the first turn")
        play(alone, page)
        answered = wait_for(alone, has_moves(2, "your-turn", "over"), "the computer's answer")
    finally:
        srv.stop()
    assert (offered["seat"], offered["status"], offered["inputDisabled"]) == ("A", "waiting", True)
    assert offered["turn"].endswith("or play the computer")
    assert not page["offer"] and not page["inputDisabled"]
    assert [entry[0] for entry in told(answered)] == ["A", "B"] and in_words(answered)


def test_a_second_tab_takes_the_seat_and_the_first_leaves_it_there(profiles):
    srv = serve("--max-depth", "2")
    try:
        a, b = profiles("a"), profiles("b")
        url = f"{srv.url}/?room=two-tabs&pace=0"
        a.get(url)
        wait_for(a, lambda p: p["seat"] == "A", "the first seat")
        first = a.current_window_handle
        a.switch_to.new_window("tab")
        a.get(url)
        wait_for(a, lambda p: p["seat"] == "A", "the seat in the second tab")
        second = a.current_window_handle
        a.switch_to.window(first)
        left = wait_for(a, lambda p: p["status"] == "offline", "the seat gone elsewhere")
        # The game starts in the second tab: a first tab that took the seat back would have it.
        b.get(url)
        wait_for(b, lambda p: p["seat"] == "B", "the second seat")
        a.switch_to.window(second)
        playing = wait_for(a, lambda p: p["status"] == "your-turn", "the first turn")
        a.switch_to.window(first)
        still = a.execute_script(PAGE)
    finally:
        srv.stop()
    assert left["turn"] == "This game goes on in another window" and left["inputDisabled"]
    assert playing["legal"] and (still["status"], still["turn"]) == ("offline", left["turn"])


def test_a_room_opened_to_watch_shows_the_computer_playing_itself(profiles):
    srv = serve("--max-depth", "2", "--watch-pace", "0.05")
    try:
        watcher = profiles("w")
        watcher.get(f"{srv.url}/?room=exhibition&watch&pace=0")
        first = wait_for(watcher, lambda p: len(p["history"]) >= 1, "the first move")
        later = wait_for(watcher, lambda p: len(p["history"]) >= 4, "more moves")
    finally:
        srv.stop()
    assert (later["seat"], later["room"], later["status"]) == ("watching", "exhibition", "watching")
    assert re.fullmatch(r"The computer plays itself: [AB] to move", later["turn"])
    assert later["inputDisabled"] and later["legal"] == [] and later["invite"] == ""
    assert later["history"][: len(first["history"])] == first["history"]
    assert [entry[0] for entry in later["history"][:4]] == ["A", "B", "A", "B"]
    assert in_words(later)


def test_a_reload_comes_back_to_the_game_against_the_computer(profiles):
    srv = serve("--max-depth", "2")
    try:
        player = profiles("p")
        player.get(f"{srv.url}/?pace=0")
        page = wait_for(player, lambda p: p["status"] == "your-turn", "the first turn")
        play(player, page)
        before = wait_for(player, has_moves(2, "your-turn"), "the computer's answer")
        player.refresh()
        after = wait_for(player, lambda p: p["status"] == "your-turn", "the game again")
    finally:
        srv.stop()
    assert before["url"] == after["url"] == f"{srv.url}/?pace=0"
    same = ("seat", "room", "squares", "history", "legal")
    assert {k: after[k] for k in same} == {k: before[k] for k in same}


# -- what the page is made of, and events handed to it as if the server had sent them --------

# Run before the page's own scripts: records the page's sockets, what it sends and what it
# warns of, so that a test can hand the page an event as if from the server.
SPY = """
window.kelmoSpy = { sockets: [], sent: [], received: [], warned: [], closes: [] };
const Real = window.WebSocket;
window.WebSocket = class extends Real {
  constructor(...args) {
    super(...args);
    kelmoSpy.sockets.push(this);
    this.addEventListener('message', (e) => kelmoSpy.received.push(JSON.parse(e.data)));
    this.addEventListener('close', (e) => kelmoSpy.closes.push(e.code));
  }
  // Muted, what the page asks goes no further: its server does not act on events it did not send.
  send(data) { kelmoSpy.sent.push(JSON.parse(data)); if (!kelmoSpy.mute) super.send(data); }
};
const warn = console.warn.bind(console);
console.warn = (...args) => {
  kelmoSpy.warned.push(args.map(a => typeof a === 'string' ? a : JSON.stringify(a)).join(' '));
  warn(...args);
};
"""
HAND = """const socket = kelmoSpy.sockets[kelmoSpy.sockets.length - 1];
socket.dispatchEvent(new MessageEvent('message', {data: JSON.stringify(arguments[0])}));"""
MODULES = {"game.js", "view.js", "socket.js", "storage.js", "url.js", "state.js"}


def spied(driver):
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": SPY})
    return driver


def hand(driver, event: dict) -> None:
    driver.execute_script(HAND, event)


def spy(driver, what: str) -> list:
    return driver.execute_script(f"return kelmoSpy.{what}")


def test_the_page_is_modules_of_its_own_server_and_goes_on_past_an_event_it_does_not_know(
    browser,
):
    srv = serve("--max-depth", "2")
    try:
        spied(browser).get(f"{srv.url}/?pace=0")
        page = wait_for(browser, lambda p: p["status"] == "your-turn", "the first turn")
        # Besides its files, the page asks its own server for the lobby's numbers.
        loaded = browser.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)"
            ".filter(name => new URL(name).pathname !== '/lobby.json')"
        )
        asked = browser.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)"
            ".filter(name => new URL(name).pathname === '/lobby.json')"
        )
        kinds = {}
        for address in loaded:
            with urllib.request.urlopen(address, timeout=HANG_GUARD) as answer:
                kinds[address] = answer.headers["Content-Type"]
        entry = browser.execute_script(
            "return [...document.scripts].map(s => [s.type, new URL(s.src).pathname])"
        )
        hand(browser, {"event": "fanfare", "tune": 1})
        play(browser, page)
        after = wait_for(browser, has_moves(2, "your-turn", "over"), "the computer's answer")
        warned = spy(browser, "warned")
    finally:
        srv.stop()
    assert entry == [["module", "/static/game.js"]]
    scripts = [address for address in loaded if address.endswith(".js")]
    assert {address.rsplit("/", 1)[1] for address in scripts} == MODULES
    assert all(address.startswith(f"{srv.url}/static/") for address in loaded), loaded
    assert asked and all(address == f"{srv.url}/lobby.json" for address in asked), asked
    assert all(kinds[address].startswith("text/javascript") for address in scripts), kinds
    assert [w for w in warned if "does not know" in w and '"fanfare"' in w], warned
    assert "Server:" not in after["gloss"] and told(after)[0].startswith("A ")


@pytest.mark.parametrize(
    ("over", "title", "text"),
    [
        (
            {"reason": "a side has no card left", "winner": "B", "material": {"A": 0, "B": 55}},
            "The computer wins",
            "A side has no card left. B (the computer) wins, 55 to 0.",
        ),
        (
            {"reason": "B has no legal move", "winner": "A", "material": {"A": 40, "B": 25}},
            "You win!",
            "B has no legal move. A (you) wins, 40 to 25.",
        ),
        (
            {"reason": "move limit reached", "winner": None, "material": {"A": 30, "B": 30}},
            "A draw",
            "Move limit reached. A draw, 30 to 30.",
        ),
    ],
    ids=["lost", "won", "drawn"],
)
def test_the_result_says_who_won_in_a_sentence(browser, over, title, text):
    srv = serve("--max-depth", "2")
    try:
        spied(browser).get(f"{srv.url}/?pace=0")
        wait_for(browser, lambda p: p["status"] == "your-turn", "the first turn")
        hand(browser, {"event": "over", **over})
        page = wait_for(browser, lambda p: p["status"] == "over", "the result")
    finally:
        srv.stop()
    assert page["over"] == f"{title} {text} New game"
    assert page["legal"] == [] and page["inputDisabled"]


# What the page says while it comes back from a server that let go of its game, by the code.
RESTARTS = {
    "server_restarting": (
        "Server restarting: reconnecting…",
        "Your game is kept, and comes back as it was.",
    ),
    "moved_elsewhere": (
        "Your game moved to another server: reconnecting…",
        "Your game is kept, and comes back as it was.",
    ),
    "store_unavailable": (
        "Games cannot be saved just now: reconnecting…",
        "Nothing is lost: the page tries again until the server can keep games.",
    ),
}
BACK = "Reconnected: your game goes on."


@pytest.mark.parametrize("code", list(RESTARTS))
def test_a_page_whose_server_lets_go_of_its_game_says_so_calmly_and_gets_it_back(browser, code):
    """The server says it lets go of the game and the connection ends: the page comes back
    with the seat's token, to the same game."""
    status, gloss = RESTARTS[code]
    srv = serve("--max-depth", "2")
    try:
        spied(browser).get(f"{srv.url}/?pace=0")
        play(browser, wait_for(browser, lambda p: p["status"] == "your-turn", "the first turn"))
        before = wait_for(browser, has_moves(2, "your-turn"), "the computer's answer")
        token = seat_held(browser, before["room"])["token"]
        hand(browser, {"event": "error", "code": code, "message": "the server's words"})
        told = wait_for(browser, lambda p: p["status"] == "offline", "the notice")
        # Closed as put away, which keeps the seat, as a server that keeps the game does.
        browser.execute_script("kelmoSpy.sockets[kelmoSpy.sockets.length - 1].close(4001)")
        back = wait_for(browser, lambda p: p["status"] == "your-turn", "the game back")
        sent = joins(browser)
    finally:
        srv.stop()
    assert (told["turn"], told["notice"], told["gloss"]) == (status, f"{status} {gloss}", "")
    assert told["inputDisabled"] and told["legal"] == [] and told["over"] is None
    assert sent[1]["token"] == token and "token" not in sent[0]
    same = ("seat", "room", "squares", "history", "legal")
    assert {k: back[k] for k in same} == {k: before[k] for k in same}
    assert (back["gloss"], back["notice"], back["over"]) == (BACK, None, None)


def test_a_game_outlives_its_server_and_the_page_comes_back_to_it_then_to_its_record(
    profiles, shots, tmp_path
):
    """The server stops in the middle of a kept game and another starts on the same store and
    port: the page says calmly that it reconnects, gets the same game back, plays it to the end
    and links to its record there."""
    from selenium.webdriver.common.by import By

    kept = ("--store", str(tmp_path / "games.sqlite3"), "--max-depth", "2", "--max-plies", "4")
    srv = serve(*kept)
    port = srv.port
    try:
        player = spied(profiles("p"))
        player.get(f"{srv.url}/?pace=0")
        play(player, wait_for(player, lambda p: p["status"] == "your-turn", "the first turn"))
        before = wait_for(player, has_moves(2, "your-turn"), "the computer's answer")
    finally:
        status, _, err = srv.stop()
    assert (status, err) == (0, ""), err
    status_line, gloss = RESTARTS["server_restarting"]
    told = wait_for(
        player, lambda p: p["turn"] == status_line and "Trying again" in p["notice"], "the notice"
    )
    shoot_both(player, shots, "reconnecting")
    again = serve("--port", str(port), *kept)
    try:
        back = wait_for(player, lambda p: p["status"] == "your-turn", "the game back")
        play(player, back)
        over = wait_for(player, lambda p: p["status"] == "over", "the end")
        shoot_both(player, shots, "record-link")
        received = spy(player, "received")
        closes = spy(player, "closes")
        link = player.find_element(By.CSS_SELECTOR, "#over-record a").get_attribute("href")
        with urllib.request.urlopen(link, timeout=HANG_GUARD) as answer:
            page_kind = answer.headers["Content-Type"]
        with urllib.request.urlopen(f"{link}.json", timeout=HANG_GUARD) as answer:
            record = json.load(answer)
    finally:
        status, _, err = again.stop()
    assert (status, err) == (0, ""), err
    errors = [event for event in received if event["event"] == "error"]
    assert [event["code"] for event in errors] == ["server_restarting"] and closes[0] == 1012
    assert told["inputDisabled"] and told["legal"] == []
    assert re.fullmatch(rf"{status_line} {gloss} Trying again in [\d.]+ seconds?…", told["notice"])
    same = ("seat", "room", "squares", "history", "legal")
    assert {k: back[k] for k in same} == {k: before[k] for k in same}
    assert (back["gloss"], back["notice"]) == (BACK, None)
    joined = [event for event in received if event["event"] == "joined"]
    ended = [event for event in received if event["event"] == "over"]
    assert len(joined) == 2 and joined[0]["game"] == joined[1]["game"] == ended[0]["game"]
    assert over["record"] == f"/games/{joined[0]['game']}" and len(over["history"]) == 4
    assert " Move limit reached. " in over["over"] and page_kind.startswith("text/html")
    assert link == f"{again.url}{over['record']}"
    assert [move["move"] for move in record["moves"]] == [
        event["move"] for event in received if event["event"] == "moved"
    ]


def refusals(driver) -> list[dict]:
    """The page's errors of a store that is down."""
    return [e for e in spy(driver, "received") if e.get("code") == "store_unavailable"]


def test_a_page_whose_store_fails_keeps_asking_until_it_is_back_and_loses_nothing(
    browser, postgres
):
    """The store stops under a game: the move that cannot be saved is not played, the page's
    joins are refused (1013) while it is down, and once it is up again the page has its game
    as it was."""
    srv = serve("--store", postgres.new_database(), "--max-depth", "2")
    down = False
    try:
        spied(browser).get(f"{srv.url}/?pace=0")
        play(browser, wait_for(browser, lambda p: p["status"] == "your-turn", "the first turn"))
        before = wait_for(browser, has_moves(2, "your-turn"), "the computer's answer")
        postgres.stop()
        down = True
        play(browser, before)
        # Told once for the move, then once more for a join while the store is down.
        told = wait_for(
            browser, lambda p: len(refusals(browser)) >= 2 and p["notice"], "a join refused"
        )
        closes = spy(browser, "closes")
        postgres.start_again()
        down = False
        back = wait_for(browser, lambda p: p["status"] == "your-turn", "the game back")
    finally:
        if down:
            postgres.start_again()
        srv.stop()
    status, gloss = RESTARTS["store_unavailable"]
    assert told["notice"].startswith(f"{status} {gloss}") and told["legal"] == []
    assert closes[:2] == [1012, 1013]
    same = ("seat", "room", "squares", "history", "legal")
    assert {k: back[k] for k in same} == {k: before[k] for k in same}
    assert (back["gloss"], back["notice"]) == (BACK, None)


@pytest.mark.parametrize("game", [None, 42, "g/7 x"], ids=["not kept", "kept", "any id"])
def test_the_end_of_a_kept_game_links_to_its_record(browser, game):
    srv = serve("--max-depth", "2")
    try:
        spied(browser).get(f"{srv.url}/?pace=0")
        wait_for(browser, lambda p: p["status"] == "your-turn", "the first turn")
        over = {"reason": "a side has no card left", "winner": "A", "material": {"A": 40, "B": 0}}
        hand(browser, {"event": "over", **over, **({} if game is None else {"game": game})})
        page = wait_for(browser, lambda p: p["status"] == "over", "the result")
    finally:
        srv.stop()
    said = "You win! A side has no card left. A (you) wins, 40 to 0."
    if game is None:
        assert (page["record"], page["over"]) == (None, f"{said} New game")
    else:
        assert page["over"] == f"{said} See the record of this game New game"
        assert page["record"] == "/games/" + urllib.parse.quote(str(game), safe="")


def in_person_game(profiles, srv, room: str, *, a_phone: bool = False):
    """Two people's browsers seated in room `room`, A's turn: (a, b)."""
    a, b = profiles("a", phone=a_phone), profiles("b")
    url = f"{srv.url}/?room={room}&pace=0"
    a.get(url)
    wait_for(a, lambda p: p["seat"] == "A" and p["status"] == "waiting", "the first seat")
    b.get(url)
    wait_for(b, lambda p: p["seat"] == "B" and p["status"] == "waiting", "the second seat")
    wait_for(a, lambda p: p["status"] == "your-turn", "the first turn")
    return a, b


@pytest.mark.parametrize("leaving", ["#new-game [type=submit]", "#play-friend"])
def test_leaving_a_game_against_a_person_is_asked_first(profiles, leaving):
    from selenium.webdriver.common.by import By

    srv = serve("--max-depth", "2", "--opponent-wait", "3600")
    try:
        a, b = in_person_game(profiles, srv, "asked-first")
        a.find_element(By.CSS_SELECTOR, leaving).click()
        asked = wait_for(a, lambda p: p["asked"], "the question")
        a.find_element(By.CSS_SELECTOR, '#confirm [data-action="no"]').click()
        kept = wait_for(a, lambda p: p["asked"] is None, "the question answered")
        play(a, kept)
        goes_on = wait_for(b, lambda p: p["status"] == "your-turn", "B's turn")
        a.find_element(By.CSS_SELECTOR, leaving).click()
        wait_for(a, lambda p: p["asked"], "the question again")
        a.find_element(By.CSS_SELECTOR, '#confirm [data-action="yes"]').click()
        gone = wait_for(
            a,
            lambda p: p["room"] != "asked-first" and p["status"] in ("your-turn", "waiting"),
            "a new game",
        )
        won = wait_for(b, lambda p: p["status"] == "over", "B's result")
    finally:
        srv.stop()
    assert asked["asked"] == "This ends your game against B: your opponent wins it."
    assert (kept["status"], kept["room"], kept["over"]) == ("your-turn", "asked-first", None)
    assert goes_on["history"][0].startswith("A ")
    assert gone["seat"] == "A" and gone["asked"] is None
    assert won["over"].startswith("You win! A left the game. B (you) wins")


def test_a_new_game_against_the_computer_is_not_asked(browser):
    from selenium.webdriver.common.by import By

    srv = serve("--max-depth", "2")
    try:
        spied(browser).get(f"{srv.url}/?pace=0")
        page = wait_for(browser, lambda p: p["status"] == "your-turn", "the first turn")
        play(browser, page)
        wait_for(browser, has_moves(2, "your-turn"), "the computer's answer")
        browser.find_element(By.CSS_SELECTOR, "#new-game [type=submit]").click()
        fresh = wait_for(browser, has_moves(0, "your-turn"), "a new game")
        joins = [message for message in spy(browser, "sent") if message["op"] == "join"]
    finally:
        srv.stop()
    assert fresh["asked"] is None and len(joins) == 2


def test_a_scrollbar_that_comes_does_not_move_the_page_sideways(browser):
    srv = serve("--max-depth", "2")
    try:
        where = []
        for height in (3000, 500):
            browser.execute_cdp_cmd(
                "Emulation.setDeviceMetricsOverride",
                {"width": 1280, "height": height, "deviceScaleFactor": 1, "mobile": False},
            )
            browser.get(f"{srv.url}/?pace=0")
            page = wait_for(browser, lambda p: p["status"] == "your-turn", "the first turn")
            where.append(
                browser.execute_script(
                    "return [document.querySelector('#board').getBoundingClientRect().left,"
                    " document.documentElement.scrollHeight > innerHeight]"
                )
            )
    finally:
        srv.stop()
    (tall_left, tall_scrolls), (short_left, short_scrolls) = where
    assert (tall_scrolls, short_scrolls) == (False, True)
    assert tall_left == short_left and page["scroll"][0] <= page["scroll"][1]


@pytest.mark.parametrize("ended", [False, True], ids=["mid-game", "game over"])
def test_a_person_game_its_server_lost_takes_no_seat_until_a_click(profiles, shots, ended):
    """The server dies in the middle of a game, or after it: the pages come back to a server
    that knows nothing of it. Neither takes a seat of the room's next game by itself; a click
    does, and shows the board on a phone."""
    from selenium.webdriver.common.by import By

    room = "lost-game"
    # A server that keeps no games: the one started again has none of them.
    srv = serve("--max-depth", "2", "--opponent-wait", "3600", "--store", "none")
    port = srv.port
    try:
        a, b = in_person_game(profiles, srv, room, a_phone=True)
        if ended:
            b.find_element(By.ID, "play-friend").click()
            wait_for(b, lambda p: p["asked"], "the question")
            b.find_element(By.CSS_SELECTOR, '#confirm [data-action="yes"]').click()
            wait_for(a, lambda p: p["status"] == "over", "the result")
        srv.process.send_signal(signal.SIGKILL)
        srv.process.wait(timeout=HANG_GUARD)
        offline = wait_for(a, lambda p: p["status"] == "offline", "the lost connection")
    finally:
        srv.stop()
    again = serve(
        "--port", str(port), "--max-depth", "2", "--opponent-wait", "3600", "--store", "none"
    )
    try:
        if ended:
            told = offline
        else:
            told = wait_for(a, lambda p: p["status"] == "over", "the game gone")
            shoot_both(a, shots, "restart", phone=True)
        newcomer = profiles("c")
        newcomer.get(f"{again.url}/?room={room}&pace=0")
        first = wait_for(newcomer, lambda p: p["seat"] in ("A", "B"), "a seat")
        still = a.execute_script(PAGE)
        a.execute_script("document.querySelector('#over-new').scrollIntoView()")
        a.find_element(By.ID, "over-new").click()
        played = wait_for(a, lambda p: p["seat"] == "B" and p["status"] == "waiting", "a seat")
    finally:
        again.stop()
    if ended:
        assert told["over"].startswith("You win! B left the game.")
        assert "Trying again" not in told["gloss"] and "closed" in told["gloss"]
    else:
        assert told["over"] == (
            f"This game is gone The server no longer has your game in room {room}: it may have"
            " restarted. Nobody won it. Play again"
        )
        assert told["turn"] == "This game is gone" and told["legal"] == []
    assert still["over"] == told["over"] and still["status"] == told["status"]
    assert first["seat"] == "A" and first["turn"].startswith("Waiting for an opponent")
    header, board, height = played["view"]
    assert 0 <= header and board <= height, "the board is out of sight"


def joins(driver) -> list[dict]:
    return [message for message in spy(driver, "sent") if message["op"] == "join"]


def test_a_watcher_comes_back_as_a_watcher_whatever_seat_is_free(profiles):
    room = "watched-room"
    srv = serve("--max-depth", "2", "--opponent-wait", "3600")
    try:
        a = profiles("a")
        a.get(f"{srv.url}/?room={room}&pace=0")
        wait_for(a, lambda p: p["seat"] == "A" and p["status"] == "waiting", "the first seat")
        watcher = spied(profiles("w"))
        watcher.get(f"{srv.url}/?room={room}&watch&pace=0")
        wait_for(watcher, lambda p: p["status"] == "watching", "the watched room")
        # Its connection lost while seat B is free.
        watcher.execute_script("kelmoSpy.sockets[kelmoSpy.sockets.length - 1].close()")
        back = wait_for(
            watcher, lambda p: p["status"] == "watching" and len(joins(watcher)) == 2, "a rejoin"
        )
        b = profiles("b")
        b.get(f"{srv.url}/?room={room}&pace=0")
        seated = wait_for(b, lambda p: p["seat"] in ("A", "B", "watching"), "a seat")
        late = spied(profiles("late"))
        late.get(f"{srv.url}/?room={room}&pace=0")
        full = wait_for(late, lambda p: p["seat"] == "watching", "the seats taken")
        late.execute_script("kelmoSpy.sockets[kelmoSpy.sockets.length - 1].close()")
        again = wait_for(
            late, lambda p: p["status"] == "watching" and len(joins(late)) == 2, "a rejoin"
        )
        sent = joins(watcher) + joins(late)[1:]
    finally:
        srv.stop()
    assert back["seat"] == "watching" and seated["seat"] == "B"
    assert [message["opponent"] for message in sent] == ["watch"] * 3
    assert not any("token" in message for message in sent)
    assert full["url"] == again["url"] == f"{srv.url}/?room={room}&watch&pace=0"


def test_a_page_waiting_for_its_opponent_pings_the_server_and_keeps_its_seat(profiles):
    srv = serve("--max-depth", "2", "--opponent-wait", "3600")
    try:
        alone = spied(profiles("alone"))
        alone.get(f"{srv.url}/?room=pinging&pace=0")
        wait_for(alone, lambda p: p["status"] == "waiting", "the wait")
        pinged = wait_for(
            alone, lambda p: {"op": "ping"} in spy(alone, "sent"), "a ping while waiting"
        )
        # The server takes the ping: a pong, not an unknown op that stops the pings.
        wait_for(alone, lambda p: {"event": "pong"} in spy(alone, "received"), "the pong")
        sent = spy(alone, "sent")
        assert not [e for e in spy(alone, "received") if e.get("code") == "unknown_op"]
    finally:
        srv.stop()
    assert (pinged["seat"], pinged["status"], pinged["gloss"]) == ("A", "waiting", "")
    assert [message["op"] for message in sent].count("join") == 1


def test_a_seat_back_after_its_game_ended_is_told_how_and_takes_no_seat(profiles):
    from selenium.webdriver.common.by import By

    room = "ended-away"
    srv = serve("--max-depth", "2", "--seat-grace", "1", "--opponent-wait", "3600")
    try:
        a, b = in_person_game(profiles, srv, room)
        # B closes the game's tab and keeps the browser open in another one.
        game_tab = b.current_window_handle
        b.switch_to.new_window("tab")
        other_tab = b.current_window_handle
        b.switch_to.window(game_tab)
        b.close()
        b.switch_to.window(other_tab)
        wait_for(a, lambda p: p["status"] == "over", "A's result")
        b.get(f"{srv.url}/?room={room}&pace=0")
        told = wait_for(b, lambda p: p["status"] == "over", "how the game ended")
        forgotten = seat_held(b, room)
        newcomer = profiles("c")
        newcomer.get(f"{srv.url}/?room={room}&pace=0")
        first = wait_for(newcomer, lambda p: p["seat"] in ("A", "B"), "a seat")
        b.find_element(By.ID, "over-new").click()
        again = wait_for(b, lambda p: p["status"] in ("your-turn", "waiting"), "a seat again")
    finally:
        srv.stop()
    assert told["over"] == (
        "Your opponent wins It ended while you were away: B left the game."
        " A (your opponent) won it. Play again"
    )
    assert told["legal"] == [] and forgotten is None
    assert first["seat"] == "A" and again["seat"] == "B"


def test_the_next_game_of_a_room_is_offered_to_its_players_and_shown_to_its_watchers(profiles):
    from selenium.webdriver.common.by import By

    room = "rematch"
    srv = serve("--max-depth", "2", "--max-plies", "2", "--opponent-wait", "3600")
    try:
        a, b = in_person_game(profiles, srv, room)
        watcher = profiles("w")
        watcher.get(f"{srv.url}/?room={room}&watch&pace=0")
        wait_for(watcher, lambda p: p["status"] == "watching", "the watched game")
        play(a, a.execute_script(PAGE))
        play(b, wait_for(b, lambda p: p["status"] == "your-turn", "B's turn"))
        ended = [wait_for(d, lambda p: p["status"] == "over", "the end") for d in (a, b, watcher)]
        a.find_element(By.ID, "over-new").click()
        waiting = wait_for(a, lambda p: p["status"] == "waiting", "the next game")
        offered = wait_for(b, lambda p: "waits for you" in (p["over"] or ""), "the offer")
        watching = wait_for(watcher, lambda p: p["status"] == "watching", "the next game")
        b.find_element(By.ID, "over-new").click()
        playing = wait_for(b, lambda p: p["seat"] == "B" and p["status"] == "waiting", "B's seat")
        turn = wait_for(a, lambda p: p["status"] == "your-turn", "A's first turn")
    finally:
        srv.stop()
    assert all(" Move limit reached. " in page["over"] for page in ended), ended
    assert (waiting["seat"], waiting["history"]) == ("A", [])
    assert offered["over"].endswith(
        "Your opponent waits for you in this room: play again? See the record of this game"
        " Play again"
    )
    assert offered["seat"] == "B" and offered["legal"] == []
    assert (watching["seat"], watching["history"], watching["over"]) == ("watching", [], None)
    assert playing["history"] == [] and turn["legal"]


# -- games on a clock, between strangers --------------------------------------------------------


def on_clock(driver, srv, side: str = "A", **extra):
    """The page's game against the computer turned, by events handed to it, into one against a
    person on a 3+2 clock, `side` seated: the page's first "joined" with `extra` over it. What
    the page asks goes no further (its server plays the computer game still). That joined."""
    spied(driver).get(f"{srv.url}/?pace=0")
    wait_for(driver, lambda p: p["status"] == "your-turn", "the first turn")
    real = next(e for e in spy(driver, "received") if e["event"] == "joined")
    driver.execute_script("kelmoSpy.mute = true")
    joined = {**real, "opponent": "person", "side": side, "seats": {"A": "here", "B": "here"}}
    joined.update({"clock": "3+2", "clocks": {"A": 180, "B": 180}, "history": [], **extra})
    joined.pop("token", None)
    hand(driver, joined)
    return joined


def moved(joined: dict, by: str, move: str, clocks: dict) -> dict:
    keep = {k: joined[k] for k in ("squares", "material", "board") if k in joined}
    return {
        "event": "moved",
        "by": by,
        "move": move,
        "text": f"{by} played {move}",
        **keep,
        "clocks": clocks,
    }


def sent(driver, op: str) -> list[dict]:
    return [message for message in spy(driver, "sent") if message["op"] == op]


def test_only_the_side_to_move_has_its_clock_run_down_and_a_flag_ends_the_game(browser):
    srv = serve("--max-depth", "2")
    try:
        joined = on_clock(browser, srv, clocks={"A": 10.3, "B": 180})
        untimed = wait_for(browser, lambda p: p["clocks"] == {"A": "0:11", "B": "3:00"}, "clocks")
        hand(browser, moved(joined, "A", "B2", {"A": 10.3, "B": 180}))
        hand(browser, moved(joined, "B", "C3", {"A": 10.3, "B": 180}))
        running = wait_for(
            browser,
            lambda p: (p["clocks"] or {}).get("A", "").startswith("0:10"),
            "A's clock running down",
        )
        hand(browser, moved(joined, "A", "B2", {"A": 12.0, "B": 0.4}))
        flagged = wait_for(browser, lambda p: p["clocks"]["B"] == "0:00", "B's time run out")
        hand(
            browser,
            {
                "event": "over",
                "reason": "B ran out of time",
                "winner": "A",
                "material": joined["material"],
            },
        )
        over = wait_for(browser, lambda p: p["status"] == "over", "the end")
        browser.execute_async_script("setTimeout(arguments[0], 300)")
        after = browser.execute_script(PAGE)
    finally:
        srv.stop()
    assert untimed["running"] == [], "first moves are not timed"
    assert (running["clocks"]["B"], running["running"]) == ("3:00", ["A"])
    assert (flagged["clocks"]["A"], flagged["running"]) == ("0:12", ["B"])
    assert over["over"] == "You win! Your opponent ran out of time. A (you) wins. Play again"
    assert over["clocks"] == after["clocks"] == {"A": "0:12", "B": "0:00"}
    assert after["running"] == [] and over["actions"] == ["rematch"]


def test_a_game_without_a_clock_shows_none(browser):
    srv = serve("--max-depth", "2")
    try:
        on_clock(browser, srv, clock=None, clocks=None)
        page = wait_for(browser, lambda p: p["seat"] == "A" and p["actions"], "the person game")
    finally:
        srv.stop()
    assert page["clocks"] is None and page["actions"] == ["resign", "abort"]


@pytest.mark.parametrize(
    ("side", "reason", "winner", "said"),
    [
        ("A", "A resigned", "B", "Your opponent wins You resigned. B (your opponent) wins."),
        ("B", "A resigned", "B", "You win! Your opponent resigned. B (you) wins."),
        (
            "A",
            "A ran out of time",
            "B",
            "Your opponent wins You ran out of time. B (your opponent) wins.",
        ),
        (
            "A",
            "B was away: A claimed the win",
            "A",
            "You win! Your opponent was away: you claimed the win. A (you) wins.",
        ),
        (
            "B",
            "B was away: A claimed the win",
            "A",
            "Your opponent wins You were away: your opponent claimed the win. A (your opponent) wins.",
        ),
        (
            "A",
            "aborted",
            None,
            "No result The game was aborted before each side had moved. No result.",
        ),
    ],
    ids=["resigned", "opponent resigned", "flagged", "claimed", "claimed from", "aborted"],
)
def test_the_end_of_a_game_on_a_clock_is_told_from_the_players_side(
    browser, side, reason, winner, said
):
    srv = serve("--max-depth", "2")
    try:
        joined = on_clock(browser, srv, side)
        wait_for(browser, lambda p: p["seat"] == side, "the seat")
        hand(
            browser,
            {"event": "over", "reason": reason, "winner": winner, "material": joined["material"]},
        )
        page = wait_for(browser, lambda p: p["status"] == "over", "the end")
    finally:
        srv.stop()
    assert page["over"] == f"{said} Play again"


def test_a_player_aborts_before_the_first_moves_claims_from_one_away_and_resigns_when_asked(
    browser,
):
    from selenium.webdriver.common.by import By

    def press(action: str) -> None:
        browser.find_element(By.CSS_SELECTOR, f'[data-action="{action}"]').click()

    srv = serve("--max-depth", "2")
    try:
        joined = on_clock(browser, srv)
        fresh = wait_for(browser, lambda p: p["actions"] == ["resign", "abort"], "the buttons")
        press("abort")
        hand(browser, moved(joined, "A", "B2", {"A": 181, "B": 180}))
        one = wait_for(browser, lambda p: len(p["history"]) == 1, "A's move")
        hand(browser, moved(joined, "B", "C3", {"A": 181, "B": 181}))
        both = wait_for(browser, lambda p: len(p["history"]) == 2, "B's move")
        hand(
            browser,
            {"event": "seat", "side": "B", "state": "away", "grace": 60, "claim_after": 0.2},
        )
        claimable = wait_for(browser, lambda p: "claim" in p["actions"], "the claim")
        press("claim")
        press("resign")
        asked = wait_for(browser, lambda p: p["asked"], "the question")
        browser.find_element(By.CSS_SELECTOR, '#confirm [data-action="yes"]').click()
        wait_for(browser, lambda p: p["asked"] is None, "the answer")
        hand(browser, {"event": "seat", "side": "B", "state": "here"})
        back = wait_for(browser, lambda p: "claim" not in p["actions"], "the claim withdrawn")
        asks = [m for m in spy(browser, "sent") if m["op"] in ("abort", "claim", "resign")]
    finally:
        srv.stop()
    assert (fresh["clocks"], fresh["running"]) == ({"A": "3:00", "B": "3:00"}, [])
    assert "abort" in one["actions"] and both["actions"] == ["resign"]
    assert claimable["turn"] == "Your opponent is away: you may claim the win"
    assert claimable["actions"] == ["resign", "claim"] or set(claimable["actions"]) == {
        "resign",
        "claim",
    }
    assert asked["asked"] == "Resign this game? Your opponent wins it."
    assert asks == [{"op": "abort"}, {"op": "claim"}, {"op": "resign"}]
    assert back["actions"] == ["resign"]


@pytest.mark.parametrize("first", ["this page", "the other"])
def test_a_rematch_is_offered_or_accepted_and_the_new_game_has_the_sides_swapped(browser, first):
    from selenium.webdriver.common.by import By

    srv = serve("--max-depth", "2")
    try:
        joined = on_clock(browser, srv)
        wait_for(browser, lambda p: p["seat"] == "A", "the seat")
        hand(
            browser,
            {
                "event": "over",
                "reason": "A resigned",
                "winner": "B",
                "material": joined["material"],
            },
        )
        over = wait_for(browser, lambda p: p["rematch"], "the offer of a rematch")
        button = browser.find_element(By.CSS_SELECTOR, '[data-action="rematch"]')
        if first == "this page":
            button.click()
            told = wait_for(browser, lambda p: "offered" in p["rematch"], "the offer made")
            hand(browser, {"event": "rematch", "by": "A"})
        else:
            hand(browser, {"event": "rematch", "by": "B"})
            told = wait_for(browser, lambda p: "Accept" in p["rematch"], "the offer told")
            button.click()
        offers = sent(browser, "rematch")
        hand(browser, {**joined, "side": "B", "token": "n3w-t0ken", "clocks": {"A": 180, "B": 180}})
        again = wait_for(browser, lambda p: p["seat"] == "B" and p["over"] is None, "the new game")
        held = seat_held(browser, joined["room"])
    finally:
        srv.stop()
    assert over["rematch"] == "Offer a rematch"
    if first == "this page":
        assert (
            told["rematch"] == "Rematch offered… Waiting for your opponent to accept: sides swap."
        )
    else:
        assert told["rematch"] == "Accept rematch Your opponent offers a rematch, sides swapped."
    assert offers == [{"op": "rematch"}]
    assert again["rematch"] is None and again["actions"] == ["resign", "abort"]
    assert (again["clocks"], again["running"]) == ({"A": "3:00", "B": "3:00"}, [])
    assert again["history"] == []
    assert held["token"] == "n3w-t0ken" and held["side"] == "B"


# -- strangers paired by the lobby of a real server -------------------------------------------


def lobby_server(*args: str) -> Server:
    return serve("--max-depth", "2", "--seat-grace", "60", *args)


def seek(driver, srv, clock: str):
    """The page's "Play someone" pressed for time control `clock`, once the lobby offers it."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    driver.get(f"{srv.url}/?pace=0")
    wait_for(driver, lambda p: p["lobby"] and p["status"] == "your-turn", "the lobby")
    Select(driver.find_element(By.ID, "clock-choice")).select_by_value(clock)
    driver.find_element(By.CSS_SELECTOR, '[data-action="play-someone"]').click()


def strangers(profiles, srv, clock: str, shots: Path | None = None, drivers=None):
    """Two people's browsers (`drivers`, or two new ones) paired by the lobby for `clock`:
    (a, b), A's seat first, once A has its first turn."""
    one, two = drivers or (profiles("one"), profiles("two"))
    seek(one, srv, clock)
    looking = wait_for(one, lambda p: p["seeking"] and "(1 waiting)" in p["seeking"], "the search")
    if shots is not None:
        shoot_both(one, shots, "lobby-seeking")
    seek(two, srv, clock)
    pages = [
        wait_for(
            d,
            lambda p: (
                p["seat"] in "AB"
                and p["status"] in ("your-turn", "waiting")
                and "room=" in p["url"]
            ),
            "the paired game",
        )
        for d in (one, two)
    ]
    assert looking["seeking"].startswith("Looking for an opponent (1 waiting)…")
    assert pages[0]["room"] == pages[1]["room"] and {p["seat"] for p in pages} == {"A", "B"}
    a, b = (one, two) if pages[0]["seat"] == "A" else (two, one)
    wait_for(a, lambda p: p["status"] == "your-turn", "A's first turn")
    return a, b


def press(driver, action: str) -> None:
    from selenium.webdriver.common.by import By

    driver.find_element(By.CSS_SELECTOR, f'[data-action="{action}"]').click()


def test_two_strangers_are_paired_see_their_clocks_run_one_resigns_and_a_rematch_swaps_sides(
    profiles, shots
):
    from selenium.webdriver.common.by import By

    srv = lobby_server("--time-controls", "3+2,5+3")
    try:
        a, b = strangers(profiles, srv, "5+3", shots)
        play(a, a.execute_script(PAGE))
        bs_turn = wait_for(b, lambda p: p["status"] == "your-turn", "B's first turn")
        play(b, bs_turn)
        running = wait_for(
            a, lambda p: p["status"] == "your-turn" and p["running"] == ["A"], "A's clock running"
        )
        shoot_both(a, shots, "lobby-clocks")
        press(b, "resign")
        wait_for(b, lambda p: p["asked"], "the question")
        b.find_element(By.CSS_SELECTOR, '#confirm [data-action="yes"]').click()
        won, lost = (wait_for(d, lambda p: p["status"] == "over", "the end") for d in (a, b))
        shoot_both(b, shots, "lobby-resigned")
        press(a, "rematch")
        offered = wait_for(
            a, lambda p: (p["rematch"] or "").startswith("Rematch offered"), "the offer"
        )
        asked = wait_for(b, lambda p: (p["rematch"] or "").startswith("Accept"), "the offer told")
        shoot_both(b, shots, "lobby-rematch")
        press(b, "rematch")
        again = [
            wait_for(d, lambda p: p["over"] is None and p["history"] == [], "the rematch")
            for d in (a, b)
        ]
    finally:
        srv.stop()
    assert running["clocks"]["B"] == "5:00", "first moves take no time, and add none"
    assert won["over"].startswith("You win! Your opponent resigned. A (you) wins.")
    assert lost["over"].startswith("Your opponent wins You resigned. A (your opponent) wins.")
    assert "Waiting for your opponent" in offered["rematch"]
    assert "Your opponent offers a rematch" in asked["rematch"]
    assert (again[0]["seat"], again[1]["seat"]) == ("B", "A")
    assert again[0]["clocks"] == again[1]["clocks"] == {"A": "5:00", "B": "5:00"}


def test_strangers_abort_before_the_first_moves_and_a_clock_that_runs_out_loses(profiles, shots):
    srv = lobby_server("--time-controls", "0.05+0,3+2")
    try:
        a, b = strangers(profiles, srv, "3+2")
        aborts = wait_for(b, lambda p: "abort" in p["actions"], "the abort")
        press(b, "abort")
        aborted = [wait_for(d, lambda p: p["status"] == "over", "the abort") for d in (a, b)]
        shoot_both(a, shots, "lobby-aborted")
        a, b = strangers(profiles, srv, "0.05+0", drivers=(a, b))
        play(a, a.execute_script(PAGE))
        play(b, wait_for(b, lambda p: p["status"] == "your-turn", "B's first turn"))
        # A's three seconds run from B's first move, and run out.
        flagged = [wait_for(d, lambda p: p["status"] == "over", "the flag") for d in (a, b)]
        shoot_both(a, shots, "lobby-flagged")
    finally:
        srv.stop()
    assert aborts["actions"] == ["resign", "abort"]
    assert all(
        "The game was aborted before each side had moved. No result." in p["over"] for p in aborted
    )
    assert flagged[0]["over"].startswith(
        "Your opponent wins You ran out of time. B (your opponent)"
    )
    assert flagged[1]["over"].startswith("You win! Your opponent ran out of time. B (you) wins.")
    assert flagged[0]["clocks"]["A"] == "0:00"


def test_a_stranger_who_closes_the_page_is_claimed_from_and_a_search_may_be_cancelled(
    profiles, shots
):
    srv = lobby_server("--claim-after", "1")
    try:
        a, b = strangers(profiles, srv, "3+2")
        b.get("about:blank")
        claimable = wait_for(a, lambda p: "claim" in p["actions"], "the claim")
        press(a, "claim")
        claimed = wait_for(a, lambda p: p["status"] == "over", "the claimed win")
        shoot_both(a, shots, "lobby-claimed")
        seek(b, srv, "3+2")
        wait_for(b, lambda p: p["seeking"], "the search")
        press(b, "unseek")
        cancelled = wait_for(b, lambda p: p["seeking"] is None, "the search cancelled")
        lobby = wait_for(b, lambda p: p["lobby"] == ["3+2", "5+3", "10+5"], "nobody waiting")
    finally:
        srv.stop()
    assert claimable["turn"] == "Your opponent is away: you may claim the win"
    assert claimed["over"].startswith(
        "You win! Your opponent was away: you claimed the win. A (you) wins."
    )
    assert cancelled["status"] == "your-turn" and "room=" not in cancelled["url"]
    assert lobby
