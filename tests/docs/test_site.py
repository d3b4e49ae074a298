"""The documentation site: its examples run, its links lead somewhere, it needs no network, and
what it says of the code is what the code does. Run by scripts/docs after the build, with
KELMO_DOCS_HTML naming the built site; the pages' examples need kelmo and the servers installed.
"""

import ast
import builtins
import doctest
import json
import os
import re
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest
from bs4 import BeautifulSoup

from kelmo_server import play, protocol, room_client, tcp, web

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
PAGES = sorted(DOCS.glob("*.md"))
SERVER = ROOT / "server" / "src" / "kelmo_server"


def built() -> Path:
    html = os.environ.get("KELMO_DOCS_HTML")
    if not html:
        pytest.skip("KELMO_DOCS_HTML names no built site (scripts/docs sets it)")
    return Path(html)


def examples(page: Path) -> doctest.DocTest:
    # A fence closing a block would read as the last line of its example's output.
    text = re.sub(r"^ *```.*$", "", page.read_text(encoding="utf-8"), flags=re.MULTILINE)
    return doctest.DocTestParser().get_doctest(text, {}, page.name, str(page), 0)


# -- the examples ------------------------------------------------------------------------------


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_the_examples_of_each_page_run_as_shown(page):
    test = examples(page)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0, (
        f"{runner.failures} of {runner.tries} examples of {page.name} failed"
    )


@pytest.mark.parametrize("page", ["getting-started.md", "api.md", "protocol.md"])
def test_the_pages_with_examples_have_them(page):
    assert len(examples(DOCS / page).examples) >= 5


def wrong_call_rows() -> list[tuple[str, str]]:
    text = (DOCS / "api.md").read_text(encoding="utf-8")
    table = text[text.index("| Situation | Exception |") :].split("\n\n", 1)[0]
    return re.findall(r"^\| (.+?) \| (.+?) \|$", table, re.MULTILINE)[1:]


def test_every_wrong_call_the_table_quotes_is_raised_by_its_example_or_written_in_the_module():
    outputs = "\n".join(e.exc_msg or "" for e in examples(DOCS / "api.md").examples)
    raised = set(re.findall(r"^(\w+): (.*)$", outputs, re.MULTILINE))
    sources = "".join(p.read_text(encoding="utf-8") for p in (ROOT / "src" / "python").iterdir())
    rows = wrong_call_rows()
    assert len(rows) == 8
    named = set()
    for situation, exception in rows:
        name = re.match(r"`(\w+)`", exception)
        assert name, situation
        assert issubclass(getattr(builtins, name[1]), BaseException), situation
        named.add(name[1])
        for message in re.findall(r'"([^"]+)"', exception):
            assert (name[1], message) in raised or f'"{message}"' in sources, situation
    # Every exception the examples raise is one the table names.
    assert {name for name, _ in raised} <= named


# -- the protocol page against the servers ------------------------------------------------------


def events_built() -> set[str]:
    """The "event" of every event the servers build, as their code spells it."""
    found = set()
    for source in SERVER.glob("*.py"):
        for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Dict):
                for key, value in zip(node.keys, node.values):
                    if isinstance(key, ast.Constant) and key.value == "event":
                        assert isinstance(value, ast.Constant), f"{source.name}: a computed event"
                        found.add(value.value)
    return found


def protocol_page() -> str:
    return (DOCS / "protocol.md").read_text(encoding="utf-8")


def test_every_event_the_servers_build_is_one_of_the_vocabulary_and_each_is_built():
    assert events_built() == set(protocol.EVENTS)


def generated(kind: str) -> dict[str, list[str]]:
    """The rows of the protocol page's generated table of `kind`, by their first cell."""
    soup = BeautifulSoup((built() / "protocol.html").read_text(encoding="utf-8"), "html.parser")
    table = soup.select_one(f"table.kelmo-{kind}")
    assert table is not None, kind
    rows = [[c.get_text() for c in r.find_all("td")] for r in table.select("tbody tr")]
    return {row[0]: row for row in rows}


def test_the_built_request_table_has_a_row_per_request_with_each_servers_fields():
    rows = generated("requests")
    assert list(rows) == list(protocol.REQUESTS)
    for server, ops in [(2, tcp.OPS), (3, web.OPS)]:
        for name, row in rows.items():
            if name not in ops:
                assert row[server] == "not taken", row
                continue
            shown = set(row[server].split(", ")) if ops[name].fields else set()
            wanted = {f"{f} (required)" if f in ops[name].required else f for f in ops[name].fields}
            assert shown == wanted, row
    assert "room (required)" in rows["join"][2] and "room" not in rows["join"][3]
    assert rows["ping"][2] == rows["ping"][3] == "no fields"


def test_every_op_a_server_takes_is_a_request_of_the_vocabulary_with_the_fields_it_declares():
    for ops in (tcp.OPS, web.OPS):
        for name, spec in ops.items():
            assert name in protocol.REQUESTS, name
            assert spec.fields <= set(protocol.REQUESTS[name].fields), name


def test_the_built_field_table_gives_every_field_of_every_request_with_its_meaning():
    soup = BeautifulSoup((built() / "protocol.html").read_text(encoding="utf-8"), "html.parser")
    table = soup.select_one("table.kelmo-request-fields")
    rows = [tuple(c.get_text() for c in r.find_all("td")) for r in table.select("tbody tr")]
    wanted = [
        (field, op, meaning)
        for op, entry in protocol.REQUESTS.items()
        for field, meaning in entry.fields.items()
    ]
    assert rows == wanted


def test_the_built_event_table_has_a_row_per_event_with_each_field_it_declares():
    rows = generated("events")
    assert list(rows) == list(protocol.EVENTS)
    for name, entry in protocol.EVENTS.items():
        assert rows[name][1] == entry.meaning
        for field, meaning in entry.fields.items():
            assert f"{field}: {meaning}" in rows[name][2], (name, field)


def test_the_built_code_table_gives_every_code_with_its_meaning_and_whether_a_limit_refuses():
    rows = generated("codes")
    assert list(rows) == [code.value for code in protocol.Code]
    for code, meaning in protocol.CODES.items():
        by = "a limit" if code in protocol.LIMITS else "the request"
        assert rows[code.value][1:] == [meaning, by], code


def test_the_protocol_page_says_clients_decide_on_codes():
    assert "Clients decide on the code, never on the text." in protocol_page()


def example_requests() -> list[str]:
    return re.findall(r'^    (\{"op": .*?\})(?:  |$)', protocol_page(), re.MULTILINE)


def test_every_example_request_of_the_page_is_one_the_room_server_takes():
    server = protocol.Protocol(tcp.OPS, not_json="not JSON", max_depth=6)
    examples = example_requests()
    assert {json.loads(e)["op"] for e in examples} == set(protocol.REQUESTS)
    for example in examples:
        server.parse(example)
    page = protocol_page()
    for op in set(tcp.OPS) ^ set(web.OPS):
        name = "kelmo-rooms" if op in tcp.OPS else "kelmo-web"
        line = next(line for line in page.splitlines() if f'{{"op": "{op}"' in line)
        assert line.rstrip().endswith(f"({name})"), op


# A field of a message fills a word or two: a number, a room's code, "16 rooms".
FIELD = r"\S+(?: \S+)?"


# A placeholder of a str.format template: "more than {rate:g} requests a second".
PLACEHOLDER = re.compile(r"\{\w+(?::[^}]*)?\}")


def templates() -> list[str]:
    """The str.format templates of the servers' code, as patterns whose fields match a word or
    two."""
    found = []
    for source in SERVER.glob("*.py"):
        for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                if PLACEHOLDER.search(node.value) and not node.value.startswith("{"):
                    parts = PLACEHOLDER.split(node.value)
                    found.append(FIELD.join(re.escape(part) for part in parts))
    return found


def message_shapes() -> list[re.Pattern[str]]:
    """Every text of the servers' code that reads as a message, as a pattern in which an
    f-string's fields match a word or two, or the words of a template."""
    shapes = []
    field = "(?:" + "|".join([FIELD, *templates()]) + ")"
    for source in SERVER.glob("*.py"):
        for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
            if isinstance(node, ast.JoinedStr):
                literal = [v.value for v in node.values if isinstance(v, ast.Constant)]
                if len("".join(literal)) >= 6:
                    parts = [
                        re.escape(v.value) if isinstance(v, ast.Constant) else field
                        for v in node.values
                    ]
                    shapes.append(re.compile("".join(parts)))
            elif isinstance(node, ast.Constant) and isinstance(node.value, str | bytes):
                text = (
                    node.value.decode(errors="replace")
                    if isinstance(node.value, bytes)
                    else node.value
                )
                shapes.append(re.compile(re.escape(text.strip())))
    return shapes


def told_messages() -> list[str]:
    """The messages the protocol page and the limits table quote: the backticked texts of the
    protocol page's error paragraphs and of the cells that say what a client is told."""
    page = protocol_page()
    paragraphs = re.findall(
        r"^\*\*(?:The room and the turn|The limits|Stopping)\.\*\*.*?(?=\n\n)",
        page,
        re.MULTILINE | re.DOTALL,
    )
    limits = (DOCS / "servers.md").read_text(encoding="utf-8")
    table = limits[limits.index("| limit |") :].split("\n\n", 1)[0]
    cells = [c for row in re.findall(r"^\|.*\|$", table, re.MULTILINE) for c in row.split("|")[2:]]
    quoted = re.findall(r"`([^`]+)`", " ".join(p.replace("\n", " ") for p in paragraphs + cells))
    return [q for q in quoted if " " in q and not q.startswith("--")]


def test_every_message_the_pages_say_a_client_is_told_is_one_the_servers_spell():
    messages = told_messages()
    assert len(messages) >= 20
    shapes = message_shapes()
    for message in messages:
        assert any(shape.fullmatch(message) for shape in shapes), message


# -- the option reference -----------------------------------------------------------------------

COMMANDS = {
    "kelmo-play": play,
    "kelmo-rooms": tcp,
    "kelmo-room-client": room_client,
    "kelmo-web": web,
}


@pytest.mark.parametrize("command", COMMANDS)
def test_the_option_reference_lists_every_option_of_each_command_with_its_default(command):
    soup = BeautifulSoup((built() / "servers.html").read_text(encoding="utf-8"), "html.parser")
    section = soup.find("section", id=command)
    assert section is not None, command
    rows = [[c.get_text() for c in r.find_all("td")] for r in section.select("table tbody tr")]
    parser = COMMANDS[command].parser()
    actions = [a for a in parser._actions if a.option_strings and "-h" not in a.option_strings]
    assert [r[0] for r in rows] == [", ".join(a.option_strings) for a in actions]
    for row, action in zip(rows, actions):
        if isinstance(action.default, int | float) and not isinstance(action.default, bool):
            assert float(row[1]) == action.default, row
        assert row[2].startswith(action.help), row


# -- links, and nothing from the network --------------------------------------------------------


def built_pages() -> list[Path]:
    return sorted(built().rglob("*.html"))


def ids_of(page: Path, cache: dict[Path, set[str]]) -> set[str]:
    if page not in cache:
        soup = BeautifulSoup(page.read_text(encoding="utf-8"), "html.parser")
        cache[page] = {tag["id"] for tag in soup.find_all(id=True)}
    return cache[page]


def test_every_link_between_the_built_pages_leads_to_a_page_and_an_anchor_there():
    cache: dict[Path, set[str]] = {}
    checked = 0
    for page in built_pages():
        soup = BeautifulSoup(page.read_text(encoding="utf-8"), "html.parser")
        for tag, attribute in [("a", "href"), ("link", "href"), ("img", "src"), ("script", "src")]:
            for element in soup.find_all(tag, **{attribute: True}):
                url = urlsplit(element[attribute])
                if url.scheme or url.netloc:
                    continue
                target = (page.parent / unquote(url.path)).resolve() if url.path else page
                assert target.is_file(), f"{page.name}: {element[attribute]} leads nowhere"
                if url.fragment and target.suffix == ".html":
                    assert url.fragment in ids_of(target, cache), (
                        f"{page.name}: {element[attribute]}"
                    )
                checked += 1
    assert checked > 500


def test_the_built_site_fetches_nothing_from_elsewhere():
    for page in built_pages():
        soup = BeautifulSoup(page.read_text(encoding="utf-8"), "html.parser")
        for tag, attribute in [
            ("link", "href"),
            ("img", "src"),
            ("script", "src"),
            ("iframe", "src"),
        ]:
            for element in soup.find_all(tag, **{attribute: True}):
                url = urlsplit(element[attribute])
                assert not (url.scheme or url.netloc), f"{page.name}: {element[attribute]}"
    for style in built().rglob("*.css"):
        assert not re.search(
            r"(url\(|@import)\s*['\"]?(https?:)?//", style.read_text(encoding="utf-8")
        ), style


def test_the_site_shows_the_pages_screenshots_and_the_modules_reference():
    game = (built() / "game.html").read_text(encoding="utf-8")
    shots = {p.name for p in (ROOT / "server" / "docs").glob("*.png")}
    states = ["waiting", "playing", "watching", "away", "over", "restart"]
    assert {f"page-{state}-{width}.png" for state in states for width in (360, 1280)} <= shots
    images = BeautifulSoup(game, "html.parser").find_all("img")
    shown = {Path(image["src"]).name: image.get("alt", "") for image in images}
    assert shots <= set(shown)
    alts = [shown[name] for name in shots]
    assert all(len(alt.split()) >= 5 for alt in alts), alts
    assert len(set(alts)) == len(alts), "two screenshots with the same words"
    reference = (built() / "reference" / "kelmo" / "index.html").read_text(encoding="utf-8")
    for name in [
        "kelmo.Board.play_bot",
        "kelmo.Board.get_legal_moves",
        "kelmo.Player",
        "kelmo.CardType",
    ]:
        assert f'id="{name}"' in reference, name


# -- the front page -----------------------------------------------------------------------------


def test_the_readme_is_a_front_page_whose_links_lead_to_files_of_the_tree():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert len(readme.splitlines()) <= 200
    links = re.findall(r"\]\(([^)\s]+)\)", readme)
    local = [link for link in links if not urlsplit(link).scheme]
    assert {f"docs/{p.name}" for p in PAGES if p.name != "index.md"} <= {
        link.split("#")[0] for link in local
    }
    for link in local:
        assert (ROOT / link.split("#")[0]).exists(), link
