"""The web game's page in Chromium, as a player uses it: on a phone-sized window, reading the
moves in words, and losing and finding its server again."""

from __future__ import annotations

import re
import signal
import time
import urllib.request

import pytest
from support import HANG_GUARD, Server, command, require

require("aiohttp")

# What the page shows of itself, read in one go.
PAGE = """return {
  status: document.querySelector('[data-status]').textContent,
  turn: document.querySelector('#turn-text').textContent,
  gloss: document.querySelector('[data-gloss]').textContent,
  history: [...document.querySelectorAll('[data-history] li')].map(e => e.textContent),
  inputDisabled: document.querySelector('#move-input').disabled,
  board: (r => [r.left + scrollX, r.top + scrollY, r.width])(
    document.querySelector('#board').getBoundingClientRect()),
  scroll: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
  legal: [...document.querySelectorAll('[data-legal]')].map(e => e.dataset.square),
};"""
# "A played B2", "B took your face-down Figure on C2", "A turned B3 with the Figure on A1".
WORDS = re.compile(
    r"[AB] (played [A-C][1-4]|took (your|its own|[AB]'s) face-down (Normal|Figure) on [A-C][1-4]"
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


@pytest.fixture
def phone(browser):
    browser.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": 360, "height": 740, "deviceScaleFactor": 1, "mobile": True},
    )
    return browser


def test_a_phone_plays_a_game_with_nothing_cut_off_nothing_jumping_and_every_move_in_words(phone):
    srv = serve("--max-depth", "2")
    try:
        phone.get(f"{srv.url}/?pace=0")
        page = wait_for(phone, lambda p: p["status"] == "your-turn", "the first turn")
        board = page["board"]
        seen: list[dict] = []
        moves = 0
        while page["status"] == "your-turn" and moves < 12:
            square = page["legal"][0]
            phone.find_element("css selector", f'[data-square="{square}"]').click()
            moves += 1
            # A Figure asks for its target: the second click plays the move.
            page = phone.execute_script(PAGE)
            if page["legal"] and "Figure on" in page["gloss"]:
                phone.find_element("css selector", f'[data-square="{page["legal"][0]}"]').click()
            page = wait_for(phone, lambda p: p["status"] in ("your-turn", "over"), "a turn")
            seen.append(page)
    finally:
        srv.stop()
    assert moves >= 2
    for page in seen:
        assert page["scroll"][0] <= page["scroll"][1], "the page scrolls sideways"
        assert page["board"] == board, "the board moved"
        assert page["inputDisabled"] == (page["status"] != "your-turn")
    history = seen[-1]["history"]
    assert len(history) >= 2 * len(seen) - 1
    assert all(WORDS.fullmatch(entry) for entry in history), history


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


def test_the_page_says_when_its_server_is_gone_and_comes_back_by_itself(browser):
    srv = serve("--max-depth", "2")
    port = srv.port
    browser.get(f"{srv.url}/?pace=0")
    wait_for(browser, lambda p: p["status"] == "your-turn", "the first turn")
    srv.process.send_signal(signal.SIGKILL)
    srv.process.wait(timeout=HANG_GUARD)
    gone = wait_for(browser, lambda p: p["status"] == "offline", "the lost connection")
    assert gone["inputDisabled"] and gone["legal"] == []
    assert "Trying again in" in gone["gloss"]
    again = serve("--port", str(port), "--max-depth", "2")
    try:
        back = wait_for(browser, lambda p: p["status"] == "your-turn", "a new game")
    finally:
        again.stop()
    assert not back["inputDisabled"] and back["legal"]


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
