"""examples/web/server.py: its WebSocket protocol over 127.0.0.1, and the page in Chromium.

The protocol tests run the server as a user does, in a process of its own. The browser test runs
it in this process, on a thread of its own, so that it can read the very session behind each tab
(`str(board)` included) and hold the page to it at every step; the session's moves are also
followed on the rules model from the deal, so a board the server got wrong shows up as well.
"""

from __future__ import annotations

import asyncio
import re
import socket
import struct
from functools import partial
from pathlib import Path
from typing import Any

import pytest
from support import (
    HANG_GUARD,
    ServerThread,
    error,
    join,
    play_game,
    raw_websocket,
    receive,
    require,
    serve,
    text_frame,
    winner_of,
)

from kelmo_server import game as kg
from kelmo_server.protocol import SERVER_RESTARTING
from kelmo_testing import boardmodel as bm

aiohttp = require("aiohttp")
from kelmo_server import web as web_server  # noqa: E402  (needs aiohttp)

MAX_DEPTH = 3
LIMIT = 1024


# -- the server in a process of its own -----------------------------------------------------


@pytest.fixture(scope="module")
def server():
    # Whole games on one connection, each move answered at once: more messages a second than
    # the default rate allows a player, and all the tests' connections come from one address.
    srv = serve(
        "--max-depth", str(MAX_DEPTH), "--max-plies", "40", "--rate", "1000",
        "--per-source-rate", "1000",
    )  # fmt: skip
    srv_limit = serve("--max-depth", "2", "--message-limit", str(LIMIT))
    yield srv, srv_limit
    srv.stop()
    srv_limit.stop()


def talk(url: str, script):
    """Runs `script(ws)` on a WebSocket connection to the server at `url`."""

    async def run():
        timeout = aiohttp.ClientTimeout(total=HANG_GUARD)
        async with aiohttp.ClientSession(timeout=timeout) as session:
            async with session.ws_connect(
                url + "/ws", timeout=aiohttp.ClientWSTimeout(ws_receive=HANG_GUARD)
            ) as ws:
                return await script(ws)

    return asyncio.run(run())


@pytest.mark.parametrize(
    "side, depth, pick",
    [("A", 1, lambda legal: legal[0]), ("B", MAX_DEPTH, lambda legal: legal[-1])],
    ids=["A", "B"],
)
def test_whole_games_follow_the_rules(server, side, depth, pick):
    async def script(ws):
        await play_game(ws, side, depth, MAX_DEPTH, pick)
        # A finished game takes no move; the same connection starts the next game.
        await ws.send_json({"op": "move", "move": "A1"})
        assert await receive(ws) == error("the game is over: join a new one", "game_over")
        await play_game(ws, bm.other(side), 1, MAX_DEPTH)

    talk(server[0].url, script)


NOT_JSON = "a message is one JSON object"


def depth_error(limit: int) -> str:
    return f'"depth" must be an integer from 1 to {limit}'


@pytest.mark.parametrize(
    "message, answer, code",
    [
        ("not json", NOT_JSON, "bad_request"),
        ("[1, 2]", NOT_JSON, "bad_request"),
        ('"join"', NOT_JSON, "bad_request"),
        ("{}", "unknown op None", "bad_request"),
        ('{"op": "dance"}', "unknown op 'dance'", "unknown_op"),
        ('{"op": "pong"}', "unknown op 'pong'", "unknown_op"),
        ('{"op": 5}', "unknown op 5", "bad_request"),
        ('{"op": "move", "move": "A1"}', "join a game first", "not_in_room"),
        ('{"op": "leave"}', "join a game first", "not_in_room"),
        ('{"op": "computer"}', "join a game first", "not_in_room"),
        ('{"op": "join", "depth": 0}', depth_error(MAX_DEPTH), "bad_request"),
        ('{"op": "join", "depth": 4}', depth_error(MAX_DEPTH), "depth"),
        ('{"op": "join", "depth": true}', depth_error(MAX_DEPTH), "bad_request"),
        ('{"op": "join", "depth": "2"}', depth_error(MAX_DEPTH), "bad_request"),
        ('{"op": "join", "depth": 2.0}', depth_error(MAX_DEPTH), "bad_request"),
        ('{"op": "join", "side": "C"}', '"side" must be "A" or "B"', "bad_request"),
        ('{"op": "join", "side": "a"}', '"side" must be "A" or "B"', "bad_request"),
        ('{"op": "join", "room": "sala"}', "unknown field 'room' for op 'join'", "bad_request"),
        ('{"op": "leave", "now": 1}', "unknown field 'now' for op 'leave'", "bad_request"),
        ("[" * 1500 + "]" * 1500, NOT_JSON, "bad_request"),
    ],
)
def test_bad_messages_are_answered_and_the_connection_stays(server, message, answer, code):
    async def script(ws):
        await ws.send_str(message)
        assert await receive(ws) == error(answer, code)
        joined = await join(ws)
        # Without "depth" and "side" a game is A against the computer at the default depth.
        assert (joined["side"], joined["depth"]) == ("A", min(kg.DEFAULT_DEPTH, MAX_DEPTH))

    talk(server[0].url, script)


def test_a_binary_message_is_refused(server):
    async def script(ws):
        await ws.send_bytes(b'{"op": "join"}')
        assert await receive(ws) == error("messages are JSON text", "bad_request")

    talk(server[0].url, script)


@pytest.mark.parametrize(
    "fields, answer, code",
    [
        ({"op": "move", "move": 12}, '"move" must be a string', "bad_request"),
        ({"op": "move"}, '"move" must be a string', "bad_request"),
        (
            {"op": "move", "move": "A\ud800"},
            '"move" must be Unicode text (it holds a lone surrogate)',
            "bad_request",
        ),
        ({"op": "join", "depth": 1}, "a game is in progress: leave it first", "in_room"),
        ({"op": "computer"}, "no free seat for the computer", "no_free_seat"),
        ({"op": "dance"}, "unknown op 'dance'", "unknown_op"),
    ],
)
def test_bad_messages_during_a_game(server, fields, answer, code):
    async def script(ws):
        joined = await join(ws, depth=1)
        assert (await receive(ws))["event"] == "turn"
        await ws.send_json(fields)
        assert await receive(ws) == error(answer, code)
        # Nothing else came of it: the game waits for the player's move.
        await ws.send_json({"op": "move", "move": "Z9"})
        assert (await receive(ws))["code"] == "illegal_move"
        await ws.send_json({"op": "leave"})
        assert await receive(ws) == {"event": "left"}
        assert (await join(ws, depth=1))["room"] == joined["room"]

    talk(server[0].url, script)


def test_a_rejected_move_gets_its_message_and_gloss(server):
    async def script(ws):
        joined = await join(ws, depth=1)
        cells = bm.parse(joined["board"])
        turn = await receive(ws)
        opponent = next(n for n, c in zip(bm.NAMES, cells, strict=True) if c[1] == "B")
        for move in ["Z9", "a1", "A1A1", "A1-A4", opponent, ""]:
            message = bm.verdict(cells, move, "A")
            assert message is not None
            await ws.send_json({"op": "move", "move": move})
            answer = {"event": "rejected", "code": "illegal_move", "move": move, "message": message}
            assert await receive(ws) == {**answer, "gloss": kg.GLOSSES[message]}
        # The game waits, unchanged, for a move the rules accept.
        await ws.send_json({"op": "move", "move": turn["legal"][0]})
        assert (await receive(ws))["move"] == turn["legal"][0]

    talk(server[0].url, script)


def test_the_message_size_limit(server):
    async def script(ws):
        # A message of exactly the limit is read; one byte more closes the connection.
        padded = '{"op": "join"' + " " * (LIMIT - len('{"op": "join"}')) + "}"
        assert len(padded.encode()) == LIMIT
        await ws.send_str(padded)
        assert (await receive(ws))["event"] == "joined"
        assert (await receive(ws))["event"] == "turn"
        await ws.send_str(padded + " ")
        closing = await ws.receive()
        assert closing.type == aiohttp.WSMsgType.CLOSE
        assert closing.data == aiohttp.WSCloseCode.MESSAGE_TOO_BIG

    talk(server[1].url, script)


def test_the_page_is_served_with_nothing_from_outside(server):
    async def run():
        async with aiohttp.ClientSession() as session:
            pages = {}
            for path in ["/", "/static/game.js", "/static/style.css"]:
                async with session.get(server[0].url + path) as response:
                    assert response.status == 200, path
                    pages[path] = (response.headers, await response.text())
            async with session.get(server[0].url + "/static/../server.py") as response:
                assert response.status in (403, 404)
            return pages

    pages = asyncio.run(run())
    headers, html = pages["/"]
    assert headers["Content-Type"].startswith("text/html")
    assert headers["Content-Security-Policy"].startswith("default-src 'self'")
    assert re.findall(r'(?:src|href)="([^"]*)"', html) == [
        "/static/favicon.svg",
        "/static/style.css",
        "/static/game.js",
    ]
    for path, (_, text) in pages.items():
        # No absolute address, so nothing can come from another server.
        assert not re.search(r"\b[a-z]+://|@import", text, re.IGNORECASE), path


def drop_while_searching(port: int, depth: int) -> None:
    """Opens a room as B, so that the computer starts searching, and resets the connection
    at once: the server's answer then meets a closed connection."""
    with raw_websocket(port) as sock:
        sock.sendall(text_frame({"op": "join", "depth": depth, "side": "B"}))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


# What a stop tells a player in a game, and closes with: without a store, that the server stops;
# with one, that it keeps the game for the server the player reconnects to.
STOPS = [
    (("--store", "none"), error("server shutting down", "shutting_down"), 1001),
    ((), error(SERVER_RESTARTING, "server_restarting"), 1012),
]


@pytest.mark.parametrize("drained", [False, True], ids=["SIGINT", "second-SIGTERM"])
@pytest.mark.parametrize(("store", "told", "close"), STOPS, ids=["memory", "kept"])
def test_the_server_shuts_down_cleanly(drained, store, told, close):
    srv = serve("--max-depth", "9", *store)
    # A player who leaves while the computer thinks costs the server nothing, not even a
    # line on stderr.
    drop_while_searching(srv.port, 9)

    async def script(ws):
        await join(ws, depth=1)
        assert (await receive(ws))["event"] == "turn"
        stop = partial(srv.stop, drained=srv.wait_for_unready if drained else None)
        stopped = asyncio.get_running_loop().run_in_executor(None, stop)
        assert await receive(ws) == told
        closing = await ws.receive()
        assert (closing.type, closing.data) == (aiohttp.WSMsgType.CLOSE, close)
        return await stopped

    try:
        status, rest, err = talk(srv.url, script)
    finally:
        if srv.process.poll() is None:
            srv.process.kill()
    assert (status, rest, err) == (0, ["server stopped"], "")


# -- the page in Chromium -------------------------------------------------------------------


@pytest.fixture
def web_game():
    srv = ServerThread(web_server.Options(max_depth=MAX_DEPTH, max_plies=60))
    yield srv
    srv.stop()


READ_PAGE = """
return {
  status: document.querySelector('[data-status]').textContent,
  room: document.querySelector('[data-room]').textContent,
  lastMove: document.querySelector('[data-last-move]').textContent,
  message: document.querySelector('[data-message]').textContent,
  gloss: document.querySelector('[data-gloss]').textContent,
  material: ['A', 'B'].map(s => document.querySelector(`[data-material="${s}"]`).textContent),
  squares: [...document.querySelectorAll('[data-square]')].map(e => ({
    square: e.dataset.square, state: e.dataset.state, owner: e.dataset.owner,
    kind: e.dataset.kind, legal: e.hasAttribute('data-legal'),
    text: e.textContent,
  })),
};
"""


def read_page(driver) -> dict[str, Any]:
    return driver.execute_script(READ_PAGE)


def wait_page(driver, settled) -> dict[str, Any]:
    """The page once `settled(page)` holds (bounded by the hang guard)."""
    from selenium.webdriver.support.ui import WebDriverWait

    page: dict[str, Any] = {}

    def ready(d) -> bool:
        page.clear()
        page.update(read_page(d))
        return bool(settled(page))

    WebDriverWait(driver, HANG_GUARD, poll_frequency=0.05).until(ready)
    return page


def wait_for_status(driver, *statuses: str) -> dict[str, Any]:
    return wait_page(driver, lambda page: page["status"] in statuses)


def picture(page) -> str:
    """The page's board, written as str(board) writes it."""
    fields = {"down": bm.FACE_DOWN_FIELD, "empty": bm.EMPTY_FIELD}
    cells = [fields.get(s["state"], f"[ {s['owner']}{s['kind']} ]") for s in page["squares"]]
    return bm.HEADER + "".join(
        f"{row} {''.join(cells[i * 4 : i * 4 + 4])}\n" for i, row in enumerate(bm.ROWS)
    )


def followed(game: kg.GameSession):
    """The model's position after the session's moves, from the deal the session read."""
    cells = tuple(
        (bm.UP, kg.name(card.owner), "F" if card.card_type == kg.kelmo.CardType.Figure else "N")
        for card in game.cards
    )
    to_move = "A"
    for ply in game.history:
        assert ply.by == to_move
        assert bm.verdict(cells, ply.move, to_move) is None
        cells = bm.apply(cells, ply.move)
        to_move = bm.other(to_move)
    return cells


def check_page(page, game: kg.GameSession) -> None:
    """The page shows the session's board, material and last computer move."""
    cells = followed(game)
    assert picture(page) == game.picture() == bm.render(cells)
    assert [s["square"] for s in page["squares"]] == list(bm.NAMES)
    assert [(s["owner"], s["kind"]) for s in page["squares"]] == [c[1:] for c in cells]
    for s in page["squares"]:
        face = s["owner"] + {"N": "●Normal", "F": "★Figure"}[s["kind"]]
        assert s["text"] == (face if s["state"] == "up" else ""), s
    assert page["material"] == [str(v) for v in bm.material(cells, "A")]
    computer = [p.move for p in game.history if p.player != game.human]
    assert page["lastMove"] == (computer[-1] if computer else "")


def marked(page) -> list[str]:
    return [s["square"] for s in page["squares"] if s["legal"]]


def click(driver, square: str) -> None:
    driver.find_element("css selector", f'[data-square="{square}"]').click()


def session_of(srv: ServerThread, page) -> kg.GameSession:
    game = srv.rooms()[page["room"]].game
    assert game is not None
    return game


def play_by_clicking(
    driver, srv: ServerThread, turn: int = 0, shot: Path | None = None
) -> tuple[dict, kg.GameSession]:
    """Clicks marked squares until the game is over, checking the page against the session
    before every move. Returns the final page and session; `shot` is a screenshot of the
    first position with cards face down and gone."""
    while True:
        page = wait_for_status(driver, "your-turn", "over")
        game = session_of(srv, page)
        check_page(page, game)
        if page["status"] == "over":
            return page, game
        states = {s["state"] for s in page["squares"]}
        if shot is not None and not shot.exists() and states == {"up", "down", "empty"}:
            assert driver.save_screenshot(str(shot))
        assert game.human_to_move
        legal = game.legal_moves()
        assert marked(page) == sorted({m[:2] for m in legal}, key=bm.NAMES.index)
        origin = marked(page)[turn % len(marked(page))]
        turn += 1
        click(driver, origin)
        targets = [m[2:] for m in legal if m.startswith(origin) and len(m) == 4]
        if targets:
            # A Figure: the click chose it, and now only its targets are marked.
            page = read_page(driver)
            assert page["status"] == "your-turn"
            assert marked(page) == targets
            click(driver, targets[turn % len(targets)])


def test_a_whole_game_in_the_browser(browser, web_game, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    browser.get(web_game.url + "/?pace=20")
    page = wait_for_status(browser, "your-turn")
    game = session_of(web_game, page)
    # The page opens on a game in progress: the player is A, at the default depth.
    assert (game.human, game.depth, game.plies) == (kg.kelmo.Player.A, MAX_DEPTH, 0)
    check_page(page, game)
    before = game.picture()
    loaded = browser.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)"
    )
    assert loaded and all(url.startswith(web_game.url + "/") for url in loaded), loaded

    # Moves typed in notation, and clicks on unmarked squares, that are not legal are refused by
    # the page itself, which knows the legal moves: nothing reaches the game, which waits.
    cells = followed(game)
    opponent = next(n for n, c in zip(bm.NAMES, cells, strict=True) if c[1] == "B")
    box = browser.find_element(By.ID, "move-input")
    for action, refused in [
        (lambda: box.send_keys("z9", Keys.ENTER), "Z9"),
        (lambda: box.send_keys(" a1-a4 ", Keys.ENTER), "A1-A4"),
        (lambda: click(browser, opponent), opponent),
    ]:
        box.clear()
        action()
        page = wait_page(browser, lambda p, r=refused: p["gloss"].startswith(f"{r} is not"))
        assert (page["status"], page["message"]) == ("your-turn", "")
        assert game.picture() == before and game.plies == 0
        check_page(page, game)
    box.clear()

    # A legal move typed in lower case with spaces around it is played.
    move = game.legal_moves()[0]
    box.send_keys(f"  {move.lower()} ", Keys.ENTER)
    page = wait_for_status(browser, "your-turn", "over")
    assert [p.move for p in game.history][:1] == [move]
    assert page["message"] == ""

    # A second tab has a room and a game of its own.
    first = browser.current_window_handle
    browser.switch_to.new_window("tab")
    browser.get(web_game.url + "/?pace=0")
    other_page = wait_for_status(browser, "your-turn")
    other_game = session_of(web_game, other_page)
    assert other_page["room"] != page["room"] and other_game is not game
    assert set(web_game.rooms()) == {page["room"], other_page["room"]}
    plies = game.plies
    click(browser, single_moves(other_game)[0])
    wait_for_status(browser, "your-turn", "over")
    assert other_game.plies >= 2 and game.plies == plies
    # New game in the middle of one leaves it for a fresh deal in the same room.
    browser.find_element(By.CSS_SELECTOR, "#new-game button").click()
    fresh = wait_page(
        browser,
        lambda p: p["status"] == "your-turn" and session_of(web_game, p) is not other_game,
    )
    assert fresh["room"] == other_page["room"] and session_of(web_game, fresh).plies == 0
    check_page(fresh, session_of(web_game, fresh))
    browser.close()
    browser.switch_to.window(first)

    page, game = play_by_clicking(browser, web_game, shot=tmp_path / "kelmo-web-game.png")
    outcome = game.outcome()
    assert outcome is not None
    cells = followed(game)
    assert outcome.material == dict(zip("AB", bm.material(cells, "A"), strict=True))
    banner = browser.find_element(By.ID, "over")
    assert banner.is_displayed()
    title = {None: "A draw", "A": "You win!", "B": "The computer wins"}[winner_of(cells)]
    assert browser.find_element(By.ID, "over-title").text == title
    a, b = outcome.material["A"], outcome.material["B"]
    said = {
        None: f"A draw, {a} to {b}",
        "A": f"A (you) wins, {a} to {b}",
        "B": f"B (the computer) wins, {b} to {a}",
    }[winner_of(cells)]
    reason = outcome.reason[0].upper() + outcome.reason[1:]
    assert browser.find_element(By.ID, "over-text").text == f"{reason}. {said}."
    shot = tmp_path / "kelmo-web-game-over.png"
    assert browser.save_screenshot(str(shot))
    assert shot.stat().st_size > 0
    print(f"screenshot of the finished game: {shot}")

    # Side and depth chosen for the next game: B at depth 1, so the computer opens.
    Select(browser.find_element(By.ID, "side-choice")).select_by_value("B")
    Select(browser.find_element(By.ID, "depth-choice")).select_by_value("1")
    browser.find_element(By.ID, "over-new").click()
    page = wait_for_status(browser, "your-turn")
    game = session_of(web_game, page)
    assert (game.human, game.depth, game.plies) == (kg.kelmo.Player.B, 1, 1)
    assert not browser.find_element(By.ID, "over").is_displayed()
    check_page(page, game)
    play_by_clicking(browser, web_game, turn=1)


def single_moves(game: kg.GameSession) -> list[str]:
    return [m for m in game.legal_moves() if len(m) == 2]


def test_the_board_from_the_keyboard(browser, web_game):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    browser.get(web_game.url + "/?pace=0")
    page = wait_for_status(browser, "your-turn")
    game = session_of(web_game, page)

    def focus(square: str):
        # From A1 (the arrows stop at the edge) down to the row, then right to the column.
        browser.find_element(By.CSS_SELECTOR, '[data-square="A1"]').send_keys(Keys.ARROW_LEFT)
        row, column = bm.ROWS.index(square[0]), int(square[1]) - 1
        browser.switch_to.active_element.send_keys(
            *([Keys.ARROW_UP] + [Keys.ARROW_DOWN] * row + [Keys.ARROW_RIGHT] * column)
        )
        active = browser.switch_to.active_element
        assert active.get_dom_attribute("data-square") == square
        return active

    # Enter on the player's own face-up Figure chooses it and marks only its targets; Esc puts
    # it back and every move is marked again.
    figure = next(m[:2] for m in game.legal_moves() if len(m) == 4)
    focus(figure).send_keys(Keys.ENTER)
    targets = [m[2:] for m in game.legal_moves() if m.startswith(figure)]
    assert marked(read_page(browser)) == targets
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    assert marked(read_page(browser)) == marked(page)

    # Enter on a square plays the move there.
    move = single_moves(game)[-1]
    focus(move).send_keys(Keys.ENTER)
    wait_for_status(browser, "your-turn", "over")
    assert game.history[0].move == move

    # "M" goes to the move box, where a typed move is played.
    browser.find_element(By.TAG_NAME, "body").send_keys("m")
    box = browser.switch_to.active_element
    assert box.get_dom_attribute("id") == "move-input"
    move = single_moves(game)[0]
    box.send_keys(move, Keys.ENTER)
    wait_for_status(browser, "your-turn", "over")
    assert game.history[2].move == move


def test_a_full_server_says_so_on_the_page(browser):
    srv = ServerThread(web_server.Options(max_depth=MAX_DEPTH, max_rooms=1))
    try:
        browser.get(srv.url + "/?pace=0")
        wait_for_status(browser, "your-turn")
        browser.switch_to.new_window("tab")
        browser.get(srv.url + "/?pace=0")
        full = "server full: 1 room open, try again later"
        page = wait_page(browser, lambda p: full in p["gloss"])
        # Nothing to play on: the only room is the first tab's.
        assert page["status"] != "your-turn" and marked(page) == []
        assert len(srv.rooms()) == 1
    finally:
        srv.stop()
