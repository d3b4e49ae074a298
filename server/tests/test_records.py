"""The record of a stored game on kelmo-web (records.py): its export as JSON and as text, its
refusals, and its page in Chromium, stepped through with the buttons and the keyboard.

Every game is a real one: dealt by kelmo, played with the session's legal moves, and stored
as the servers store it; the export is then replayed on the rules model from its deal. The web
game serves the records from a thread of this process, on loopback.

With KELMO_SHOTS=DIR the page's screenshots are saved in DIR (server/docs keeps the ones
docs/game.md shows), else in the test's own temporary directory."""

from __future__ import annotations

import asyncio
import base64
import http.client
import json
import os
import random
import secrets
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from conftest import chromium
from support import HANG_GUARD, ServerThread, require

import kelmo
from kelmo_server import game as kg
from kelmo_server import rebuild
from kelmo_server import store as st
from kelmo_server.shares import ShareLimits
from kelmo_testing import boardmodel as bm

require("aiohttp")
from kelmo_server import records  # noqa: E402  (needs aiohttp)
from kelmo_server import web as web_server  # noqa: E402
from kelmo_server.web_admission import SECURITY_HEADERS  # noqa: E402

# 2027-01-15T08:00:00.250Z; each ply a second and a half after the one before.
T0 = 1_800_000_000.25
STEP = 1.5
END = 1_800_000_300.0
ENDED_AT = "2027-01-15T08:05:00.000Z"
# The tests' requests all come from one address: no rate of theirs is what is tested here.
OPTIONS = web_server.Options(rate=1000.0, shares=ShareLimits(rate=1000.0))


@dataclass
class Played:
    """A game played with the session and the writes that stored it, with what the session
    showed at every position (0: the deal)."""

    id: str
    kind: str
    tokens: dict[str, str]
    writes: list[st.Write] = field(default_factory=list)
    pictures: list[str] = field(default_factory=list)
    squares: list[list[dict]] = field(default_factory=list)
    materials: list[dict[str, int]] = field(default_factory=list)
    plies: list[kg.Ply] = field(default_factory=list)

    def see(self, session: kg.GameSession) -> None:
        self.pictures.append(session.picture())
        self.squares.append([squared(s) for s in session.squares()])
        self.materials.append(session.material())


def squared(square: kg.Square) -> dict:
    return {
        "square": square.name,
        "state": square.state,
        "owner": square.owner,
        "kind": square.kind,
    }


def play(
    seed: int, kind: str, people: str, moves: int | None = None, end: str = "played"
) -> Played:
    """A game of `kind` whose sides in `people` hold tokens (the others are the computer's),
    played with random legal moves: to its end, or `moves` of them. `end` is how it is stored:
    "played" (its outcome), "none" (ended with no result) or "running" (no end yet)."""
    chosen = random.Random(seed)
    session = kg.GameSession(depth=2, max_plies=60, human=None, room=f"sala-{seed}")
    played = Played(st.new_game_id(), kind, {side: secrets.token_urlsafe(16) for side in people})
    seats = tuple(
        st.Seat(played.id, side, st.token_sha256(token) if token else None, T0)
        for side in "AB"
        for token in [played.tokens.get(side)]
    )
    deal = rebuild.deal_of(session.picture())
    played.writes.append(st.NewGame(played.id, session.room, kind, 3, 60, deal, T0, seats))
    played.see(session)
    while not session.over and (moves is None or session.plies < moves):
        side = kg.name(session.to_move)
        move = chosen.choice(session.legal_moves())
        assert session.play(move) is None
        played.plies.append(session.history[-1])
        played.see(session)
        ply = session.plies - 1
        played.writes.append(
            st.Move(played.id, ply, side, move, session.picture(), T0 + STEP * (ply + 1))
        )
    if end == "played":
        outcome = session.outcome()
        assert outcome is not None
        result = outcome.winner_name or "draw"
        played.writes.append(st.End(played.id, session.plies, result, outcome.reason, END))
    elif end == "none":
        played.writes.append(st.End(played.id, session.plies, None, "the room closed", END))
    return played


GAMES = {
    "two people, played out": lambda: play(1, "person", "AB"),
    "against the computer, played out": lambda: play(2, "computer", "A"),
    "the computer against itself, played out": lambda: play(3, "watch", ""),
    "running": lambda: play(4, "person", "AB", moves=7, end="running"),
    "ended with no result": lambda: play(5, "computer", "B", moves=5, end="none"),
    "just dealt": lambda: play(6, "person", "A", moves=0, end="running"),
}


class FailingStore(st.SQLiteStore):
    """A store whose reads fail as a full disk's do."""

    async def load(self, game: str) -> st.GameRecord | None:
        raise st.StoreError(f"the store {self.path} failed: disk I/O error")


@pytest.fixture(scope="module")
def games(tmp_path_factory) -> dict[str, Played]:
    return {name: make() for name, make in GAMES.items()}


@contextmanager
def serving(store: st.Store, writes: list[st.Write]) -> Iterator[str]:
    """The web game with the records of `store`, opened and given `writes`; its URL."""

    async def fill() -> None:
        await store.open()
        committed = await store.commit(writes)
        assert not committed.stale

    asyncio.run(fill())
    server = ServerThread(OPTIONS, routes=lambda app: records.add_routes(app, store))
    try:
        yield server.url
    finally:
        server.stop()
        asyncio.run(store.close())


# A game whose stored picture no server wrote.
DAMAGED = st.new_game_id()


def damaged() -> list[st.Write]:
    deal = rebuild.deal_of(str(kelmo.Board()))
    return [
        st.NewGame(DAMAGED, "sala-x", "person", 3, 60, deal, T0),
        st.Move(DAMAGED, 0, "A", "B2", "not a board", T0 + STEP),
    ]


@pytest.fixture(scope="module")
def site(tmp_path_factory, games):
    store = st.SQLiteStore(str(tmp_path_factory.mktemp("store") / "games.sqlite3"))
    with serving(store, [w for g in games.values() for w in g.writes] + damaged()) as url:
        yield url


def fetch(url: str, path: str, method: str = "GET") -> tuple[int, http.client.HTTPMessage, str]:
    """The answer to `path`, sent as it is written (no client tidies it up)."""
    host, port = url.removeprefix("http://").split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=HANG_GUARD)
    try:
        connection.request(method, path)
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read().decode()
    finally:
        connection.close()


def exported(site: str, played: Played) -> dict:
    status, headers, body = fetch(site, f"/games/{played.id}.json")
    assert (status, headers["Content-Type"]) == (200, "application/json; charset=utf-8"), body
    return json.loads(body)


# -- the export -------------------------------------------------------------------------------


@pytest.mark.parametrize("name", GAMES)
def test_the_json_export_replays_on_the_rules_as_the_session_played_it(site, games, name):
    played = games[name]
    record = exported(site, played)
    new_game = played.writes[0]
    assert isinstance(new_game, st.NewGame)
    assert {k: record[k] for k in ("id", "room", "kind", "depth", "max_plies", "deal")} == {
        "id": played.id,
        "room": new_game.room,
        "kind": played.kind,
        "depth": 3,
        "max_plies": 60,
        "deal": new_game.deal,
    }
    assert record["started_at"] == "2027-01-15T08:00:00.250Z"
    assert record["plies"] == len(record["moves"]) == len(played.plies)
    assert record["seats"] == {
        side: "person" if side in played.tokens else "computer" for side in "AB"
    }
    # The deal, then every ply on the rules model followed from it.
    start = record["start"]
    assert (start["board"], start["squares"], start["material"]) == (
        played.pictures[0],
        played.squares[0],
        played.materials[0],
    )
    cells = bm.parse(start["board"])
    for index, (move, ply) in enumerate(zip(record["moves"], played.plies, strict=True)):
        side = "AB"[index % 2]
        assert (move["ply"], move["side"], move["move"]) == (index, side, ply.move)
        assert bm.verdict(cells, move["move"], side) is None, move
        cells = bm.apply(cells, move["move"])
        assert move["board"] == bm.render(cells) == played.pictures[index + 1]
        assert move["squares"] == played.squares[index + 1]
        assert move["squares"] == [
            {"square": square, "state": state, "owner": owner, "kind": kind}
            for square, (state, owner, kind) in zip(bm.NAMES, cells, strict=True)
        ]
        assert move["material"] == played.materials[index + 1]
        # In the game page's words, for a watcher.
        assert (move["action"], move["text"]) == (ply.action, ply.words(None))
        assert move["at"] == records.utc(T0 + STEP * (index + 1))
    end = played.writes[-1]
    if isinstance(end, st.End):
        assert (record["over"], record["ended_at"]) == (True, ENDED_AT)
        assert (record["result"], record["reason"]) == (end.result, end.reason)
    else:
        assert (record["over"], record["ended_at"], record["result"]) == (False, None, None)


def test_the_games_played_out_show_every_kind_of_move_in_words(site, games):
    texts = [m["text"] for g in games.values() for m in exported(site, g)["moves"]]
    assert {t.split()[1] for t in texts} == {"played", "took", "turned"}
    assert any(" the Figure on " in t for t in texts)
    assert any(" face-down " in t for t in texts)


HEADERS = {
    "two people, played out": ("person", "A person, B person", "over"),
    "against the computer, played out": ("computer", "A person, B computer", "over"),
    "the computer against itself, played out": ("watch", "A computer, B computer", "over"),
    "running": ("person", "A person, B person", "-"),
    "ended with no result": ("computer", "A computer, B person", "none"),
    "just dealt": ("person", "A person, B computer", "-"),
}


@pytest.mark.parametrize(("name", "header"), HEADERS.items(), ids=list(HEADERS))
def test_the_text_form_is_a_header_the_deal_a_line_a_ply_and_the_last_board(
    site, games, name, header
):
    played = games[name]
    kind, seats, ended = header
    status, headers, text = fetch(site, f"/games/{played.id}.txt")
    assert (status, headers["Content-Type"]) == (200, "text/plain; charset=utf-8")
    end = played.writes[-1]
    if ended == "-":
        assert not isinstance(end, st.End)
        result = reason = ended
    else:
        assert isinstance(end, st.End)
        result, reason = end.result or ended, end.reason
    new_game = played.writes[0]
    assert isinstance(new_game, st.NewGame)
    lines = [
        f"id: {played.id}",
        f"room: {new_game.room}",
        f"kind: {kind}",
        "depth: 3",
        f"seats: {seats}",
        "started: 2027-01-15T08:00:00.250Z",
        f"ended: {ENDED_AT if ended != '-' else '-'}",
        f"result: {result}",
        f"reason: {reason}",
        f"plies: {len(played.plies)}",
        "",
        *played.pictures[0].splitlines(),
        "",
    ]
    if played.plies:
        lines += [
            f"{n}. {ply.by} {ply.move}  {ply.words(None)}" for n, ply in enumerate(played.plies, 1)
        ]
        lines.append("")
    lines += played.pictures[-1].splitlines()
    assert text == "\n".join(lines) + "\n"


def test_the_ids_the_store_makes_are_the_ids_the_records_take():
    assert all(records.GAME_ID.fullmatch(st.new_game_id()) for _ in range(2000))


# -- what is left out, cached and refused ------------------------------------------------------


@pytest.mark.parametrize("form", ["", ".json", ".txt"])
def test_no_answer_holds_a_token_or_its_hash(site, games, form):
    for played in games.values():
        status, _, body = fetch(site, f"/games/{played.id}{form}")
        assert status == 200
        for token in played.tokens.values():
            assert token not in body
            assert st.token_sha256(token) not in body
        if form == ".json":
            assert set(json.loads(body)["seats"].values()) <= {"person", "computer"}


@pytest.mark.parametrize("form", ["", ".json", ".txt"])
@pytest.mark.parametrize(
    ("name", "cache"),
    [("two people, played out", "max-age=300"), ("running", "no-store")],
)
def test_a_finished_game_may_be_kept_a_while_a_running_one_not_and_head_answers_alike(
    site, games, form, name, cache
):
    path = f"/games/{games[name].id}{form}"
    status, headers, body = fetch(site, path)
    assert (status, headers["Cache-Control"]) == (200, cache)
    if form == "":
        assert headers["Content-Type"].startswith("text/html")
        assert '<script type="module" src="/static/record.js">' in body
    head_status, head_headers, head_body = fetch(site, path, "HEAD")
    assert (head_status, head_body) == (200, "")
    assert (head_headers["Cache-Control"], head_headers["Content-Type"]) == (
        cache,
        headers["Content-Type"],
    )


UNKNOWN = "A" * 22
NOT_FOUND = [
    f"/games/{UNKNOWN}",
    f"/games/{UNKNOWN}.json",
    f"/games/{UNKNOWN}.txt",
    "/games/" + "A" * 21,
    "/games/" + "A" * 23 + ".json",
    f"/games/{UNKNOWN[:-1]}+",
    f"/games/{UNKNOWN[:-1]}=.txt",
    f"/games/{UNKNOWN}.html",
    f"/games/{UNKNOWN}.JSON",
    f"/games/{UNKNOWN}.json.txt",
    f"/games/{UNKNOWN}/",
    "/games/",
    "/games/..%2F..%2Fstatic%2Findex.html",
    "/games/..%2Fstore.py.txt",
    "/games/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
    f"/games/{UNKNOWN[:-3]}%00.json",
    "/games/%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41",
]


@pytest.mark.parametrize("path", NOT_FOUND)
@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_a_malformed_or_unknown_id_is_not_found(site, path, method):
    status, headers, body = fetch(site, path, method)
    assert status == 404, body
    assert headers["Content-Type"].startswith("text/plain")
    assert {name: headers[name] for name in SECURITY_HEADERS} == SECURITY_HEADERS
    assert body in ("", f"{records.NOT_FOUND}\n", "404: Not Found"), body


@pytest.mark.parametrize("form", ["", ".json", ".txt"])
def test_a_record_that_cannot_be_read_is_answered_500_in_a_few_words(site, form):
    status, headers, body = fetch(site, f"/games/{DAMAGED}{form}")
    assert (status, body) == (500, f"{records.DAMAGED}\n")
    assert headers["Cache-Control"] == "no-store"
    assert {name: headers[name] for name in SECURITY_HEADERS} == SECURITY_HEADERS


@pytest.fixture(scope="module")
def failing(tmp_path_factory):
    store = FailingStore(str(tmp_path_factory.mktemp("failing") / "games.sqlite3"))
    with serving(store, []) as url:
        yield url


@pytest.mark.parametrize("form", ["", ".json", ".txt"])
def test_a_failing_store_is_answered_503_in_a_few_words(failing, form):
    status, headers, body = fetch(failing, f"/games/{st.new_game_id()}{form}")
    assert (status, body) == (503, f"{records.STORE_FAILED}\n")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert headers["Cache-Control"] == "no-store"
    assert {name: headers[name] for name in SECURITY_HEADERS} == SECURITY_HEADERS
    # A malformed id is never asked of the store.
    assert fetch(failing, f"/games/{UNKNOWN[:-1]}{form}")[0] == 404


# -- the page in Chromium ----------------------------------------------------------------------

PAGE = """return {
  status: document.querySelector('[data-status]').textContent,
  turn: document.querySelector('#turn-text').textContent,
  at: document.querySelector('[data-ply]').dataset.at,
  ply: document.querySelector('[data-ply]').textContent,
  current: document.querySelector('[data-current-move]').textContent,
  squares: [...document.querySelectorAll('[data-square]')].map(e => ({
    square: e.dataset.square, state: e.dataset.state, owner: e.dataset.owner,
    kind: e.dataset.kind})),
  highlight: [...document.querySelectorAll('[data-highlight]')].map(e => e.dataset.square),
  material: ['A', 'B'].map(s => document.querySelector(`[data-material="${s}"]`).textContent),
  history: [...document.querySelectorAll('[data-history] li')].map(e => e.textContent),
  marked: [...document.querySelectorAll('[data-history] li')].findIndex(
    e => e.getAttribute('aria-current') === 'step'),
  disabled: Object.fromEntries(['first', 'back', 'forward', 'last'].map(
    a => [a, document.querySelector(`[data-action="${a}"]`).disabled])),
  facts: [...document.querySelectorAll('.facts dd')].map(e => e.textContent.replace(/\\s+/g, ' ').trim()),
  running: getComputedStyle(document.querySelector('[data-running]')).display !== 'none',
  // The current move whole within the list's box.
  inBox: (l => [...l.children].filter(e => e.hasAttribute('aria-current')).every(e => {
    const r = e.getBoundingClientRect(), b = l.getBoundingClientRect();
    return r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
  }))(document.querySelector('[data-history]')),
  // A step's name cut short (a move's words may end in an ellipsis in a narrow list).
  cut: [...document.querySelectorAll('.steps button')].some(e => e.scrollWidth > e.clientWidth + 1),
  scroll: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
};"""
POLL = 0.02
# What the page did wrong: a script's error, or something the security policy refused.
WATCH = """window.kelmoProblems = [];
addEventListener("securitypolicyviolation",
  (e) => kelmoProblems.push(`refused ${e.violatedDirective} ${e.blockedURI}`));
addEventListener("error", (e) => kelmoProblems.push(`error ${e.message}`));
addEventListener("unhandledrejection", (e) => kelmoProblems.push(`rejected ${e.reason}`));"""


def read_page(driver) -> dict:
    return driver.execute_script(PAGE)


def wait_for(driver, check, what: str) -> dict:
    """Polls the page until `check(page)` holds; the page. Bounded by HANG_GUARD."""
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        page = read_page(driver)
        if check(page):
            return page
        time.sleep(POLL)
    pytest.fail(f"the page never showed {what}: {read_page(driver)}")


def check_at(page: dict, played: Played, index: int, last: int | None = None) -> None:
    """The page shows position `index` of `played` (0: the deal), its move marked and named,
    of `last` moves stored (all of them unless given)."""
    last = len(played.plies) if last is None else last
    assert page["at"] == str(index)
    assert page["squares"] == played.squares[index]
    material = played.materials[index]
    assert page["material"] == [str(material["A"]), str(material["B"])]
    assert page["history"] == [ply.words(None) for ply in played.plies[:last]]
    assert page["marked"] == index - 1
    assert page["inBox"]
    assert page["disabled"] == {
        "first": index == 0,
        "back": index == 0,
        "forward": index == last,
        "last": index == last,
    }
    if index == 0:
        assert (page["ply"], page["current"], page["highlight"]) == ("The deal", "", [])
    else:
        ply = played.plies[index - 1]
        assert page["ply"] == f"Move {index} of {last}:"
        assert page["current"] == ply.words(None)
        assert page["highlight"] == sorted(
            {ply.move[:2], ply.move[2:] or ply.move[:2]}, key=bm.NAMES.index
        )


@pytest.fixture
def shots(tmp_path) -> Path:
    where = Path(os.environ.get("KELMO_SHOTS") or tmp_path)
    where.mkdir(parents=True, exist_ok=True)
    return where


WIDTHS = {1280: (800, False), 360: (740, True)}


def shoot(driver, shots: Path, moment: str) -> None:
    """Saves the whole page as record-MOMENT-1280.png and record-MOMENT-360.png, and checks
    that nothing runs off the side at either width."""
    for width, (height, mobile) in WIDTHS.items():
        driver.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile},
        )
        driver.execute_async_script(
            "requestAnimationFrame(() => requestAnimationFrame(arguments[0]))"
        )
        page = read_page(driver)
        scroll_width, client_width = page["scroll"]
        assert scroll_width <= client_width, (moment, width)
        assert page["inBox"], (moment, width)
        assert not page["cut"], (moment, width)
        tall = driver.execute_script("return document.documentElement.scrollHeight")
        picture = driver.execute_cdp_cmd(
            "Page.captureScreenshot",
            {
                "format": "png",
                "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width, "height": tall, "scale": 1},
            },
        )
        path = shots / f"record-{moment}-{width}.png"
        path.write_bytes(base64.b64decode(picture["data"]))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def press(driver, key: str) -> None:
    from selenium.webdriver.common.action_chains import ActionChains

    ActionChains(driver).send_keys(key).perform()


def test_the_page_steps_through_a_game_with_its_buttons_and_the_arrow_keys(
    browser, site, games, shots
):
    from selenium.webdriver.common.keys import Keys

    played = games["against the computer, played out"]
    last = len(played.plies)
    assert last >= 6
    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
    browser.get(f"{site}/games/{played.id}")
    page = wait_for(browser, lambda p: p["status"] == "over", "the game read")
    end = played.writes[-1]
    assert isinstance(end, st.End)
    result = f"{end.result} won" if end.result in ("A", "B") else "A draw"
    assert page["facts"][:3] == [
        new_room(played),
        "A: a person, B: the computer",
        "Casual (depth 3)",
    ]
    assert page["facts"][3:6] == [
        "2027-01-15 08:00:00 UTC",
        "2027-01-15 08:05:00 UTC",
        f"{result}: {end.reason}",
    ]
    assert not page["running"]
    assert page["turn"] == f"Room {new_room(played)}: {result} after {last} moves"
    check_at(page, played, 0)
    shoot(browser, shots, "start")

    def step(how, index: int) -> None:
        how()
        check_at(
            wait_for(browser, lambda p: p["at"] == str(index), f"position {index}"), played, index
        )

    def button(action: str) -> Callable[[], None]:
        return lambda: browser.find_element("css selector", f'[data-action="{action}"]').click()

    def key(name: str) -> Callable[[], None]:
        return lambda: press(browser, name)

    for index in (1, 2, 3):
        step(button("forward"), index)
    step(key(Keys.ARROW_RIGHT), 4)
    step(key(Keys.ARROW_LEFT), 3)
    step(button("back"), 2)
    middle = last // 2
    browser.find_elements("css selector", "[data-history] li button")[middle - 1].click()
    check_at(wait_for(browser, lambda p: p["at"] == str(middle), "a move clicked"), played, middle)
    shoot(browser, shots, "middle")
    step(button("last"), last)
    # Nothing beyond either end.
    step(key(Keys.ARROW_RIGHT), last)
    shoot(browser, shots, "end")
    step(key(Keys.HOME), 0)
    step(key(Keys.ARROW_LEFT), 0)
    step(key(Keys.END), last)
    step(button("first"), 0)
    # Everything the page loaded is the server's own.
    loaded = browser.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)"
    )
    assert f"{site}/games/{played.id}.json" in loaded
    assert all(a.startswith((f"{site}/static/", f"{site}/games/")) for a in loaded), loaded
    assert browser.execute_script("return kelmoProblems") == []


def new_room(played: Played) -> str:
    new_game = played.writes[0]
    assert isinstance(new_game, st.NewGame)
    return new_game.room


def test_the_page_of_a_running_game_offers_a_reload_that_follows_its_moves(tmp_path):
    played = play(7, "person", "AB", end="running")
    assert len(played.plies) >= 11
    store = st.SQLiteStore(str(tmp_path / "games.sqlite3"))
    driver = chromium()
    with serving(store, played.writes[:8]) as url:
        try:
            driver.get(f"{url}/games/{played.id}")
            page = wait_for(driver, lambda p: p["status"] == "running", "the running game")
            assert page["running"]
            assert page["turn"] == f"Room {new_room(played)}: being played, 7 moves so far"
            assert page["facts"][4:6] == ["–", "still being played"]
            check_at(page, played, 0, 7)
            driver.find_element("css selector", '[data-action="last"]').click()
            check_at(wait_for(driver, lambda p: p["at"] == "7", "the last move"), played, 7, 7)
            # Four more moves stored; the reader at the last move follows them.
            asyncio.run(store.commit(played.writes[8:12]))
            driver.find_element("css selector", '[data-action="reload"]').click()
            page = wait_for(driver, lambda p: p["at"] == "11", "the moves since")
            check_at(page, played, 11, 11)
            assert page["turn"].endswith("being played, 11 moves so far")
            # One a move back stays where it was.
            driver.find_element("css selector", '[data-action="back"]').click()
            wait_for(driver, lambda p: p["at"] == "10", "a move back")
            asyncio.run(store.commit(played.writes[12:13]))
            driver.find_element("css selector", '[data-action="reload"]').click()
            page = wait_for(driver, lambda p: len(p["history"]) == 12, "the move since")
            check_at(page, played, 10, 12)
        finally:
            driver.quit()


def test_a_game_on_a_clock_is_recorded_with_its_control_and_each_moves_time_left(tmp_path):
    session = kg.GameSession(depth=2, max_plies=60, human=None, room="clocked")
    game = st.new_game_id()
    writes: list[st.Write] = [
        st.NewGame(
            game, "clocked", "person", 3, 60, rebuild.deal_of(session.picture()), T0, clock="5+3"
        )
    ]
    left = [300.0, 300.0, 297.4]
    for ply, remaining in enumerate(left):
        side = kg.name(session.to_move)
        move = session.legal_moves()[0]
        assert session.play(move) is None
        writes.append(
            st.Move(game, ply, side, move, session.picture(), T0 + ply, remaining=remaining)
        )
    with serving(st.SQLiteStore(str(tmp_path / "games.sqlite3")), writes) as url:
        status, _, body = fetch(url, f"/games/{game}.json")
        assert status == 200
        record = json.loads(body)
        _, _, text = fetch(url, f"/games/{game}.txt")
    assert record["clock"] == "5+3"
    assert [m["remaining"] for m in record["moves"]] == left
    assert "clock: 5+3" in text.splitlines()
    assert text.count("  (5:00 left)") == 2 and text.count("  (4:58 left)") == 1
