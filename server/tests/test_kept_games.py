"""Both servers keep their games in a store, as an operator runs them: a stop that keeps every
unfinished game and tells its players to reconnect, the next server taking each back with its
moves and seats, a killed worker losing no move anyone heard of, and a store that fails
refusing moves without losing any, then recovering by itself."""

from __future__ import annotations

import asyncio
import os
import signal
import urllib.error
import urllib.request

import pytest
from support import (
    HANG_GUARD,
    POLL,
    Client,
    Server,
    check_stopped_after_restart,
    error,
    owner_of_ports,
    receive,
    require,
    run,
    running,
    serve,
    told,
)

from kelmo_server.protocol import SERVER_RESTARTING, STORE_UNAVAILABLE, Code

aiohttp = require("aiohttp")

QUICK = ("--rate", "1000", "--per-source-rate", "1000", "--max-depth", "2")
# A drain that never waits long for a game to end by itself.
DRAIN = ("--drain-seconds", "0.5")
SERVICE_RESTART = 1012


async def connect(session, server: Server, code: str):
    return await session.ws_connect(
        f"{server.url}/ws?room={code}", timeout=aiohttp.ClientWSTimeout(ws_receive=HANG_GUARD)
    )


async def joined(ws, **fields) -> dict:
    await ws.send_json({"op": "join", **fields})
    while (event := await receive(ws))["event"] != "joined":
        assert event["event"] in ("seat",), event
    return event


async def until(ws, kind: str) -> dict:
    while (event := await receive(ws))["event"] != kind:
        pass
    return event


async def told_to_reconnect(ws, message: str, code: Code) -> None:
    """The server gives the game up but keeps it: told why, then closed with 1012."""
    while (event := await receive(ws))["event"] != "error":
        assert event["event"] in ("moved", "turn", "seat"), event
    assert event == error(message, code)
    closing = await ws.receive()
    assert (closing.type, closing.data) == (aiohttp.WSMsgType.CLOSE, SERVICE_RESTART)


def resumed(server: Server) -> dict[str, float]:
    """From a scrape of the ops port: games resumed by cause, rebuilds and commits timed."""
    from prometheus_client.parser import text_string_to_metric_families

    assert server.ops_port is not None
    url = f"http://127.0.0.1:{server.ops_port}/metrics"
    with urllib.request.urlopen(url, timeout=HANG_GUARD) as answer:
        text = answer.read().decode()
    found: dict[str, float] = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            if sample.name == "kelmo_games_resumed_total":
                found[sample.labels["cause"]] = sample.value
            elif sample.name in ("kelmo_rebuild_seconds_count", "kelmo_store_commit_seconds_count"):
                found[sample.name] = sample.value
    return found


def stopped_cleanly(server: Server) -> None:
    """The server, sent SIGTERM, stops by itself, and cleanly."""
    status, _, err = server.stop(None)
    assert (status, err) == (0, ""), err


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_stopped_web_server_keeps_its_games_for_the_next(tmp_path, workers: str) -> None:
    store = str(tmp_path / "games.sqlite3")
    kept = ("--store", store, "--workers", workers, *QUICK, *DRAIN)

    async def before(session) -> tuple[dict, dict, list[str]]:
        first = serve(*kept)
        a = await connect(session, first, "kept")
        b = await connect(session, first, "kept")
        joined_a = await joined(a, opponent="person", depth=1)
        joined_b = await joined(b, opponent="person")
        played = []
        for mover, other in ((a, b), (b, a), (a, b)):
            turn = await until(mover, "turn")
            played.append(turn["legal"][0])
            await mover.send_json({"op": "move", "move": played[-1]})
            for ws in (mover, other):
                assert (await until(ws, "moved"))["move"] == played[-1]
        first.process.send_signal(signal.SIGTERM)
        for ws in (a, b):
            await told_to_reconnect(ws, SERVER_RESTARTING, Code.SERVER_RESTARTING)
        stopped_cleanly(first)
        return joined_a, joined_b, played

    joined_a, joined_b, played = run(before)
    assert joined_a["game"] == joined_b["game"]

    async def after(session) -> None:
        with running(serve(*kept, "--ops-port", "0")) as second:
            b = await connect(session, second, "kept")
            back = await joined(b, token=joined_b["token"])
            assert back["game"] == joined_a["game"] and back["side"] == "B"
            assert [m["move"] for m in back["history"]] == played
            assert back["seats"] == {"A": "away", "B": "here"}
            await until(b, "turn")
            a = await connect(session, second, "kept")
            assert (await joined(a, token=joined_a["token"]))["to_move"] == "B"
            await b.send_json({"op": "leave"})
            over = await until(a, "over")
            assert over["winner"] == "A" and over["game"] == back["game"]
            # Its record, on the server that finished it: every move, whoever played it where.
            async with session.get(f"{second.url}/games/{over['game']}.json") as answer:
                record = await answer.json()
            assert [m["move"] for m in record["moves"]] == played
            assert (record["result"], record["reason"]) == ("A", "B left the game")
            counted = resumed(second)
            assert counted.get("restart") == 1 and counted.get("lost", 0) == 0, counted
            assert counted["kelmo_rebuild_seconds_count"] == 1, counted

    run(after)


def test_a_killed_worker_loses_no_move_and_its_game_comes_back(tmp_path) -> None:
    store = str(tmp_path / "games.sqlite3")
    server = serve("--store", store, "--workers", "2", "--ops-port", "0", *QUICK)

    async def script(session) -> int:
        ws = await connect(session, server, "killed")
        first = await joined(ws, opponent="computer", depth=2)
        turn = await until(ws, "turn")
        await ws.send_json({"op": "move", "move": turn["legal"][0]})
        heard = [(await until(ws, "moved"))["move"], (await until(ws, "moved"))["move"]]
        await until(ws, "turn")
        owner = next(pid for pid in server.workers() if owns(pid, ws))
        os.kill(owner, signal.SIGKILL)
        assert (await ws.receive()).type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
        back = await reconnect(session, server, "killed", first["token"])
        assert back["game"] == first["game"]
        assert [m["move"] for m in back["history"]] == heard
        assert (await until(back["ws"], "turn"))["event"] == "turn"
        counted = resumed(server)
        assert counted.get("lost") == 1 and counted["kelmo_store_commit_seconds_count"] > 0
        return owner

    victim = run(script, timeout=3 * HANG_GUARD)
    check_stopped_after_restart(server.stop(), victim)


def owns(pid: int, ws) -> bool:
    """Whether worker `pid` holds the WebSocket `ws`'s connection."""
    transport = ws._response.connection.transport
    server_port = transport.get_extra_info("peername")[1]
    client_port = transport.get_extra_info("sockname")[1]
    return owner_of_ports(server_port, client_port, [pid]) == pid


async def reconnect(session, server: Server, code: str, token: str) -> dict:
    """Joins again with `token` until a worker answers (the supervisor starts the killed
    one's successor); the "joined", with its socket."""
    for _ in range(int(HANG_GUARD / POLL)):
        try:
            ws = await connect(session, server, code)
        except aiohttp.ClientError:
            await asyncio.sleep(POLL)
            continue
        await ws.send_json({"op": "join", "token": token})
        event = await receive(ws)
        if event["event"] == "joined":
            return {**event, "ws": ws}
        await ws.close()
        await asyncio.sleep(POLL)
    pytest.fail("the game never came back")


def test_the_room_server_keeps_its_games_for_the_next(tmp_path) -> None:
    store = str(tmp_path / "games.sqlite3")
    kept = ("--store", store, *QUICK, *DRAIN)
    first = Server(*kept)
    player = Client(first.port)
    player.send(op="join", room="tcp", depth=1, opponent="computer")
    joined = player.receive()
    assert joined is not None and joined["event"] == "joined"
    while (turn := player.receive()) is not None and turn["event"] != "turn":
        pass
    assert turn is not None
    player.send(op="move", move=turn["legal"][0])
    heard = []
    while (event := player.receive()) is not None and event["event"] != "turn":
        heard.append(event["move"])
    first.process.send_signal(signal.SIGTERM)
    assert player.receive() == error(SERVER_RESTARTING, Code.SERVER_RESTARTING)
    assert player.receive() is None
    player.close()
    stopped_cleanly(first)
    with running(Server(*kept)) as second:
        back = Client(second.port)
        back.send(op="join", room="tcp", depth=1, token=joined["token"])
        again = back.receive()
        assert again is not None and again["game"] == joined["game"]
        assert [m["move"] for m in again["history"]] == heard
        assert told(back.receive())["event"] == "turn"
        back.close()


def ready(server: Server) -> int:
    try:
        with urllib.request.urlopen(server.url + "/readyz", timeout=HANG_GUARD) as answer:
            return answer.status
    except urllib.error.HTTPError as answer:
        return answer.code


def test_a_store_that_fails_refuses_moves_loses_none_and_recovers(postgres) -> None:
    server = serve("--store", postgres.new_database(), *QUICK)

    async def script(session) -> None:
        ws = await connect(session, server, "pg")
        first = await joined(ws, opponent="computer", depth=1)
        turn = await until(ws, "turn")
        await ws.send_json({"op": "move", "move": turn["legal"][0]})
        heard = [(await until(ws, "moved"))["move"], (await until(ws, "moved"))["move"]]
        turn = await until(ws, "turn")
        postgres.stop()
        await ws.send_json({"op": "move", "move": turn["legal"][0]})
        await told_to_reconnect(ws, STORE_UNAVAILABLE, Code.STORE_UNAVAILABLE)
        assert ready(server) == 503
        refused = await connect(session, server, "pg")
        await refused.send_json({"op": "join", "token": first["token"]})
        assert await receive(refused) == error(STORE_UNAVAILABLE, Code.STORE_UNAVAILABLE)
        postgres.start_again()
        for _ in range(int(HANG_GUARD / POLL)):
            if ready(server) == 200:
                break
            await asyncio.sleep(POLL)
        assert ready(server) == 200
        back = await reconnect(session, server, "pg", first["token"])
        assert [m["move"] for m in back["history"]] == heard

    run(script, timeout=3 * HANG_GUARD)
    status, _, err = server.stop()
    failures = [line for line in err.splitlines() if line]
    assert status == 0 and failures, err
    assert all("store failed" in line for line in failures), err
    assert {"operation=commit", "operation=load"} <= set(err.split()), err


def test_records_past_keep_days_are_forgotten_and_the_rest_kept(tmp_path) -> None:
    import time

    import kelmo
    from kelmo_server import rebuild
    from kelmo_server import store as st

    path = str(tmp_path / "games.sqlite3")
    now = time.time()
    days = st.SECONDS_A_DAY

    async def write(game: str, at: float) -> None:
        store = st.SQLiteStore(path)
        await store.open()
        deal = rebuild.deal_of(str(kelmo.Board()))
        await store.commit(
            [
                st.NewGame(game, f"room-{game}", "computer", 1, 200, deal, at),
                st.End(game, 0, None, "left", at),
            ]
        )
        await store.close()

    async def left() -> set[str]:
        store = st.SQLiteStore(path)
        await store.open()
        try:
            return {g for g in ("old", "recent") if await store.load(g) is not None}
        finally:
            await store.close()

    asyncio.run(write("old", now - 3 * days))
    asyncio.run(write("recent", now - days))
    with running(Server("--store", path, "--keep-days", "2")):
        for _ in range(int(HANG_GUARD / POLL)):
            if asyncio.run(left()) == {"recent"}:
                break
            time.sleep(POLL)
        assert asyncio.run(left()) == {"recent"}
