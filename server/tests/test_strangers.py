"""Strangers paired through the store: a small round of server/bench/pairing.py (seekers of
several time controls spread by HAProxy over two servers of two workers, every one paired once
and into one game with its partner), and two people in Chromium who press "Play someone" on
two different servers behind HAProxy and play each other, to every end a game between
strangers has: a clock run out, a resignation, an abort, a win claimed from a page closed, and
a rematch with the sides swapped.

With KELMO_SHOTS=DIR the screenshots (strangers-*.png) are saved in DIR (server/docs keeps the
ones docs/game.md shows), else in the test's own temporary directory."""

from __future__ import annotations

import asyncio
import base64
import json
import os
import re
import sys
import time
import urllib.request
from collections import Counter
from pathlib import Path

import pytest
from conftest import chromium
from support import HANG_GUARD, SERVER_TREE, Server, command, free_port, require
from support.proxies import HAPROXY, HAProxy
from test_page import PAGE, play, wait_for

require("aiohttp")
sys.path.insert(0, os.path.join(SERVER_TREE, "bench"))
import pairing  # noqa: E402

pytestmark = pytest.mark.skipif(
    HAPROXY is None and not os.environ.get("CI"), reason="needs Debian's haproxy package"
)

# -- the lobby under many seekers -----------------------------------------------------------

# Odd, so that some control has an odd count and one of its seekers is left over.
SEEKERS = 41


def test_every_stranger_is_paired_once_into_one_game_with_a_seeker_of_its_control(postgres):
    settings = pairing.Settings(
        clients=SEEKERS,
        # A bound against a hang only: the round ends when every pair's game does.
        seconds=2 * HANG_GUARD,
        seed=5,
        ramp=1.0,
        moves=1,
        workers=2,
        client_processes=1,
        lobby_settle=HANG_GUARD,
    )
    report = asyncio.run(pairing.run_pairing(settings, postgres))
    assert report.problems == [], pairing.describe(report)
    counts = Counter(seeker.clock for seeker in report.seekers)
    assert set(counts) == set(settings.controls), counts
    left = Counter(seeker.clock for seeker in report.seekers if not seeker.paired)
    assert left == Counter({clock: 1 for clock, n in counts.items() if n % 2}), counts
    rooms = {seeker.paired[0]["room"] for seeker in report.seekers if seeker.paired}
    assert 2 * len(rooms) == SEEKERS - sum(left.values())
    assert all(s.over is not None for s in report.seekers if s.paired), pairing.describe(report)
    # Each seeker waiting alone was told so, and the lobbies said it while it waited.
    assert all(s.waiting and s.waiting[s.clock] == 1 for s in report.seekers if not s.paired)
    for lobby in report.lobbies_at_end.values():
        assert lobby["waiting"] == {clock: left[clock] for clock in settings.controls}
        assert lobby["time_controls"] == settings.controls


def seeker(number: int, clock: str = "3+2", **told) -> pairing.Seeker:
    return pairing.Seeker(number, clock, 0, pairing.source_address(number), 0.0, **told)


def pair(room: str, sides: str = "AB", games: tuple[str, str] = ("g1", "g1")) -> list:
    """Two seekers paired in `room` as `sides`, joined in `games`; A resigned."""
    seekers = []
    for number, (side, game) in enumerate(zip(sides, games)):
        seekers.append(
            seeker(
                len(room) * 10 + number,
                paired=[{"room": room, "side": side, "token": "t", "clock": "3+2"}],
                joined={"room": room, "side": side, "game": game, "clock": "3+2"},
                resigned=side == "A" and number == 0,
                over={"winner": "B", "reason": "A resigned", "game": game},
            )
        )
    return seekers


@pytest.mark.parametrize(
    ("seekers", "found"),
    [
        (pair("r1"), None),
        (pair("r1", sides="AA"), "sides"),
        (pair("r1", games=("g1", "g2")), "joined games"),
        (pair("r1") + [seeker(7, left_over=True, unseeked=True)], None),
        (pair("r1") + [seeker(7), seeker(8)], "never paired"),
        (pair("r1")[:1] + pair("r2")[1:], "paired 1 clients"),
        ([*pair("r1"), seeker(7, paired=[pair("r1")[0].paired[0]])], "paired 3 clients"),
    ],
    ids=["fine", "same side", "two games", "one left over", "two left", "split", "three"],
)
def test_the_pairing_checks_find_what_went_wrong(seekers, found):
    problems = pairing.check(seekers, ["3+2"])
    if found is None:
        assert problems == []
    else:
        assert any(found in problem for problem in problems), problems


# -- two people in Chromium ------------------------------------------------------------------

# A game of 0.05+0 gives each side 3 seconds, so that a clock runs out within the test.
CONTROLS = ("0.05+0", "5+3")
SHORT, LONG = CONTROLS
CLAIM_AFTER = "1"
# The browsers all come from 127.0.0.1: the shares of one address must not limit them.
GENEROUS = (
    *("--per-source-connections", "1000", "--per-source-rooms", "1000"),
    *("--per-source-rate", "10000", "--opponent-wait", "600"),
)
NAMES = ("web1", "web2")
# A clock as the page shows it: m:ss.
CLOCK = re.compile(r"(\d+):(\d\d)")
# Which buttons of the page's own (data-action) are shown and may be pressed; its clocks.
EXTRA = """return {
  actions: [...document.querySelectorAll('[data-action]')]
    .filter(e => e.offsetParent !== null && !e.disabled).map(e => e.dataset.action),
  clocks: Object.fromEntries(['A', 'B'].map(
    s => [s, document.querySelector(`[data-clock="${s}"]`).textContent])),
  clocksShown: !document.querySelector('#clocks').hidden,
  seeking: !document.querySelector('#seeking').hidden,
  controls: [...document.querySelectorAll('#clock-choice option')].map(o => o.value),
  rematch: document.querySelector('#rematch-box').hidden ? null
    : document.querySelector('#rematch-box').textContent.replace(/\\s+/g, ' ').trim(),
};"""


def extra(driver) -> dict:
    return driver.execute_script(EXTRA)


def seconds(text: str) -> float:
    """A clock's m:ss as seconds."""
    shown = CLOCK.fullmatch(text)
    assert shown is not None, text
    return 60 * int(shown.group(1)) + int(shown.group(2))


@pytest.fixture(scope="module")
def lobby_servers(postgres):
    """Two kelmo-web of two workers on one PostgreSQL store, with a short and a long control
    and a claim offered after CLAIM_AFTER s."""
    url = postgres.new_database()
    args = (
        *("--workers", "2", "--store", url, "--trusted-proxy", "127.0.0.1"),
        *("--time-controls", ",".join(CONTROLS), "--claim-after", CLAIM_AFTER, *GENEROUS),
    )
    servers = [Server(*args, program=command("kelmo-web")) for _ in NAMES]
    yield servers
    for server in servers:
        server.stop()


@pytest.fixture
def front(lobby_servers, tmp_path):
    """HAProxy on web.cfg in front of both servers (a fresh one, so that its per-address
    counts start at nothing): its address and the proxy."""
    port = free_port()
    env = {"KELMO_WEB_BIND": f"127.0.0.1:{port}"}
    for number, server in enumerate(lobby_servers, 1):
        env[f"KELMO_WEB_SERVER_{number}"] = f"127.0.0.1:{server.port}"
    proxy = HAProxy("web.cfg", env, str(tmp_path / "haproxy.sock"))
    try:
        proxy.wait_for(dict.fromkeys(NAMES, "UP"))
        yield f"http://127.0.0.1:{port}", proxy
    finally:
        proxy.stop()


@pytest.fixture
def browsers(tmp_path):
    """Two Chromium browsers that share nothing (a profile directory each), "a" and "b"."""
    drivers = {name: chromium(f"--user-data-dir={tmp_path / ('profile-' + name)}") for name in "ab"}
    yield drivers
    for driver in drivers.values():
        driver.quit()


@pytest.fixture
def shots(tmp_path) -> Path:
    where = Path(os.environ.get("KELMO_SHOTS") or tmp_path)
    where.mkdir(parents=True, exist_ok=True)
    return where


def shoot(driver, shots: Path, name: str) -> None:
    """Saves the whole page at 1,280 px as strangers-NAME.png."""
    driver.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False},
    )
    driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
    tall = driver.execute_script("return document.documentElement.scrollHeight")
    picture = driver.execute_cdp_cmd(
        "Page.captureScreenshot",
        {
            "format": "png",
            "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": 1280, "height": tall, "scale": 1},
        },
    )
    path = shots / f"strangers-{name}.png"
    path.write_bytes(base64.b64decode(picture["data"]))
    print(f"screenshot: {path}")
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def only(proxy: HAProxy, name: str) -> None:
    """HAProxy sends every new request to server `name`: the other is in maintenance."""
    for server in NAMES:
        proxy.command(
            f"set server web_servers/{server} state {'ready' if server == name else 'maint'}"
        )
    proxy.wait_for({server: "UP" if server == name else "MAINT" for server in NAMES})


def logged_pairing(server: Server) -> list[str]:
    """The rooms the server's lobbies said they paired a seeker into."""
    return re.findall(
        r" INFO kelmo\.\w+ .*\broom=(\S+) (?:\S+=\S+ )*paired side=", "".join(server.errors)
    )


def wait_for_pairing_logged(servers: list[Server], room: str) -> None:
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        if all(room in logged_pairing(server) for server in servers):
            return
        time.sleep(0.05)
    pytest.fail(f"not every server logged the pairing into {room}: {''.join(servers[0].errors)}")


def waiting(server: Server) -> dict:
    with urllib.request.urlopen(f"{server.url}/lobby.json", timeout=HANG_GUARD) as got:
        return json.loads(got.read())["waiting"]


def wait_for_nobody_waiting(servers: list[Server]) -> None:
    """Returns once every server's lobby says nobody waits."""
    nobody = dict.fromkeys(CONTROLS, 0)
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        if all(waiting(server) == nobody for server in servers):
            return
        time.sleep(0.05)
    pytest.fail(f"the lobbies still say some wait: {[waiting(s) for s in servers]}")


def strangers(browsers, front, lobby_servers, clock: str, shots: Path | None = None) -> dict:
    """Both browsers open the page through HAProxy and press Play someone for `clock`: a's
    search goes to web1 (web2 in maintenance), b's to web2 (web1 in maintenance), so the two
    searches meet only in the store. Their game is joined through HAProxy while web1 is still in
    maintenance, so both players reach the same server; web1 comes back once both are in. The
    pages by the side they play, each at its first state of the game; `shots` takes the search
    as it waits."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.select import Select

    address, proxy = front
    for name, server in (("a", "web1"), ("b", "web2")):
        driver = browsers[name]
        only(proxy, server)
        driver.get(f"{address}/?pace=0")
        wait_for(driver, lambda p, d=driver: clock in extra(d)["controls"], "the lobby's controls")
        Select(driver.find_element(By.ID, "clock-choice")).select_by_value(clock)
        driver.find_element(By.CSS_SELECTOR, '[data-action="play-someone"]').click()
        if name == "a":
            wait_for(driver, lambda p: extra(browsers["a"])["seeking"], "the search")
            if shots is not None:
                shoot(driver, shots, "seeking")
    pages = {}
    for driver in browsers.values():
        page = wait_for(
            driver,
            lambda p: (
                p["room"].startswith("p-")
                and p["seat"] in ("A", "B")
                and p["status"] in ("your-turn", "waiting")
            ),
            "the game with a stranger",
        )
        pages[page["seat"]] = (driver, page)
    assert set(pages) == {"A", "B"}
    rooms = {page["room"] for _, page in pages.values()}
    assert len(rooms) == 1, rooms
    # Each server's lobby told its own seeker of the pairing, and nobody waits any more.
    wait_for_pairing_logged(lobby_servers, rooms.pop())
    wait_for_nobody_waiting(lobby_servers)
    proxy.command("set server web_servers/web1 state ready")
    proxy.wait_for(dict.fromkeys(NAMES, "UP"))
    for driver, _ in pages.values():
        shown = extra(driver)
        assert shown["clocksShown"] and not shown["seeking"], shown
        assert all(CLOCK.fullmatch(text) for text in shown["clocks"].values()), shown
    return {side: driver for side, (driver, _) in pages.items()}


def record_of(address: str, page: dict) -> dict:
    """The stored record the end of the game links to, read through HAProxy."""
    assert page["record"], page
    with urllib.request.urlopen(address + page["record"] + ".json", timeout=HANG_GUARD) as got:
        return json.loads(got.read())


def first_moves(sides: dict, plies: int) -> None:
    """The sides play `plies` moves, A first."""
    for ply in range(plies):
        mover = sides["AB"[ply % 2]]
        play(
            mover,
            wait_for(
                mover,
                lambda p, n=ply: len(p["history"]) == n and p["status"] == "your-turn",
                "its turn",
            ),
        )
    for driver in sides.values():
        wait_for(driver, lambda p: len(p["history"]) == plies, f"{plies} moves")


def ended(driver, words: str) -> dict:
    return wait_for(driver, lambda p: p["status"] == "over" and words in (p["over"] or ""), words)


def confirm(driver) -> None:
    from selenium.webdriver.common.by import By

    driver.find_element(By.CSS_SELECTOR, '#confirm [data-action="yes"]').click()


def press(driver, action: str) -> None:
    from selenium.webdriver.common.by import By

    wait_for(driver, lambda p: action in extra(driver)["actions"], f"the {action} button")
    driver.find_element(By.CSS_SELECTOR, f'[data-action="{action}"]').click()


def test_a_clock_runs_out_and_its_side_loses(browsers, front, lobby_servers, shots):
    sides = strangers(browsers, front, lobby_servers, SHORT)
    # Each side moves on its turn while it has time: 3 s each, nothing added, and nobody
    # moves again after its first, so a clock runs out (the side to move's, wherever it is).
    moved = set()
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        pages = {side: driver.execute_script(PAGE) for side, driver in sides.items()}
        if all(page["status"] == "over" for page in pages.values()):
            break
        for side, page in pages.items():
            if page["status"] == "your-turn" and side not in moved and page["legal"]:
                play(sides[side], page)
                moved.add(side)
        time.sleep(0.02)
    ends = {side: ended(driver, "ran out of time") for side, driver in sides.items()}
    record = record_of(front[0], ends["A"])
    loser = record["reason"].split()[0]
    assert record["reason"] == f"{loser} ran out of time" and loser in "AB", record
    assert record["result"] == pairing.other(loser), record
    for side, page in ends.items():
        shown = extra(sides[side])
        assert seconds(shown["clocks"][loser]) == 0, shown
        assert seconds(shown["clocks"][pairing.other(loser)]) > 0, shown
        mine = "You ran out of time" if side == loser else "Your opponent ran out of time"
        assert mine in page["over"], page["over"]
    shoot(sides[loser], shots, "clock")


def test_a_resignation_ends_the_game_for_the_other_side(browsers, front, lobby_servers, shots):
    sides = strangers(browsers, front, lobby_servers, LONG, shots)
    first_moves(sides, 1)
    press(sides["B"], "resign")
    confirm(sides["B"])
    ends = {side: ended(driver, "resigned") for side, driver in sides.items()}
    assert "Your opponent resigned" in ends["A"]["over"]
    assert "You resigned" in ends["B"]["over"]
    record = record_of(front[0], ends["A"])
    assert (record["result"], record["reason"], record["plies"]) == ("A", "B resigned", 1)
    shoot(sides["A"], shots, "resign")


def test_a_game_is_aborted_before_the_first_move_with_no_result(
    browsers, front, lobby_servers, shots
):
    sides = strangers(browsers, front, lobby_servers, LONG)
    wait_for(sides["A"], lambda p: p["status"] == "your-turn", "A's first turn")
    press(sides["A"], "abort")
    ends = {side: ended(driver, "aborted") for side, driver in sides.items()}
    record = record_of(front[0], ends["B"])
    assert (record["result"], record["reason"], record["plies"]) == (None, "aborted", 0)
    shoot(sides["B"], shots, "abort")


def test_the_side_that_stays_claims_the_win_once_the_other_closed_its_page(
    browsers, front, lobby_servers, shots
):
    sides = strangers(browsers, front, lobby_servers, LONG)
    first_moves(sides, 2)
    assert "claim" not in extra(sides["A"])["actions"]
    sides["B"].get("about:blank")
    press(sides["A"], "claim")
    page = ended(sides["A"], "claimed the win")
    assert "Your opponent was away: you claimed the win" in page["over"]
    record = record_of(front[0], page)
    assert (record["result"], record["reason"]) == ("A", "B was away: A claimed the win")
    shoot(sides["A"], shots, "claim")


def test_a_rematch_both_ask_for_swaps_the_sides(browsers, front, lobby_servers, shots):
    sides = strangers(browsers, front, lobby_servers, LONG)
    first_moves(sides, 1)
    press(sides["B"], "resign")
    confirm(sides["B"])
    before = {side: ended(driver, "resigned") for side, driver in sides.items()}
    first = record_of(front[0], before["A"])
    press(sides["A"], "rematch")
    wait_for(
        sides["B"], lambda p: "Accept rematch" in (extra(sides["B"])["rematch"] or ""), "the offer"
    )
    press(sides["B"], "rematch")
    # The page that played A plays B now, and the other way round, in the same room.
    again = {
        side: wait_for(
            driver,
            lambda p, s=side: (
                p["seat"] == pairing.other(s)
                and p["status"] in ("your-turn", "waiting")
                and not p["history"]
            ),
            "the rematch",
        )
        for side, driver in sides.items()
    }
    assert {page["room"] for page in again.values()} == {before["A"]["room"]}
    swapped = {pairing.other(side): driver for side, driver in sides.items()}
    first_moves(swapped, 1)
    for driver in swapped.values():
        shown = extra(driver)
        assert shown["clocksShown"] and all(CLOCK.fullmatch(t) for t in shown["clocks"].values())
    shoot(swapped["B"], shots, "rematch")
    press(swapped["A"], "resign")
    confirm(swapped["A"])
    ends = {side: ended(driver, "resigned") for side, driver in swapped.items()}
    second = record_of(front[0], ends["B"])
    assert second["id"] != first["id"] and second["room"] == first["room"]
    assert (second["result"], second["reason"], second["plies"]) == ("B", "A resigned", 1)
