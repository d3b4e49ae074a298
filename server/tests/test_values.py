"""The card values and the win score: the engine's, read from its source (src/bot/evaluation.h),
and every copy of them elsewhere, compared with it. The copies in Python are values; those in
the core's tests (independent oracles on purpose) and in the documents are text."""

from __future__ import annotations

import re
from pathlib import Path

import pytest
from support import REPOSITORY

import kelmo
from kelmo_server import game as kg
from kelmo_server import play
from kelmo_testing import boardmodel as bm

SOURCE = Path(REPOSITORY)
# The prose documents: the front page and the pages of the documentation site.
DOCUMENTS = ("README.md", "docs/**/*.md")
# The maintainers' checklist of every copy of a value, on that page.
CHECKLIST = "docs/maintaining.md"


def one(pattern: str, text: str) -> int:
    found = re.findall(pattern, text)
    assert len(found) == 1, f"{pattern!r} in src/bot/evaluation.h: {found}"
    return int(found[0])


def engine_values() -> dict[str, int]:
    """The engine's values, as src/bot/evaluation.h defines them: "normal", "figure", "win" (a
    win's score at no remaining depth) and "forced_win" (above which the driver stops)."""
    text = (SOURCE / "src/bot/evaluation.h").read_text(encoding="utf-8")
    win = one(r"kWinScore = (\d+);", text)
    return {
        "figure": one(r"return type == CardType::Figure \? (\d+) : \d+;", text),
        "normal": one(r"return type == CardType::Figure \? \d+ : (\d+);", text),
        "win": win,
        "forced_win": win - one(r"kForcedWin = kWinScore - (\d+);", text),
    }


ENGINE = engine_values()


def test_the_engine_values_are_read():
    # As the engine's static_asserts order them: a pattern that caught another literal of the
    # file would most likely break this.
    cards = (ENGINE["normal"], ENGINE["figure"])
    assert 0 < min(cards) and max(cards) < ENGINE["forced_win"] < ENGINE["win"]


@pytest.mark.parametrize(
    "copy, value",
    [
        ("normal", kg.NORMAL_VALUE),
        ("figure", kg.FIGURE_VALUE),
        ("normal", bm.NORMAL_VALUE),
        ("figure", bm.FIGURE_VALUE),
        ("win", bm.WIN),
    ],
    ids=["session-normal", "session-figure", "model-normal", "model-figure", "model-win"],
)
def test_each_python_copy_is_the_engines(copy, value):
    assert value == ENGINE[copy]


def test_the_session_counts_material_with_the_engines_values():
    normal, figure = kelmo.CardType.Normal, kelmo.CardType.Figure
    values = [kg.card_value(kg.Card(kelmo.Player.A, kind)) for kind in (normal, figure)]
    assert values == [ENGINE["normal"], ENGINE["figure"]]
    squares = [
        kg.Square("A1", "up", "A", "N"),
        kg.Square("A2", "down", "B", "F"),
        kg.Square("A3", "empty", "A", "F"),
    ]
    assert kg.material_of(squares) == {"A": ENGINE["normal"], "B": ENGINE["figure"]}


# Where a file states the values in its text (DOCUMENTS: any of them): each pattern must be
# found, and each number it finds is the engine's value named by its group. Whitespace runs
# are read as one space.
TEXT_COPIES = [
    # The core's oracles.
    (
        "tests/cpp/test_search_reference.cpp",
        r"value = c.card_type == CardType::Figure \? (?P<figure>\d+) : (?P<normal>\d+);",
    ),
    ("tests/cpp/test_search_reference.cpp", r"std::int32_t>\((?:0u - )?(?P<win>\d+)u [+-] depth\)"),
    ("tests/cpp/test_search_reference.cpp", r"if \(best > (?P<forced_win>\d+)\) break;"),
    (
        "tests/cpp/test_bot.cpp",
        r"\+= c.card_type == CardType::Figure \? (?P<figure>\d+) : (?P<normal>\d+);",
    ),
    ("tests/cpp/test_bot.cpp", r"opp != 0\) return -?(?P<win>\d+);"),
    ("tests/cpp/test_bot.cpp", r"if \(best > (?P<forced_win>\d+)\) break;"),
    # The documents.
    (
        DOCUMENTS,
        r"The computer counts (?P<normal>\d+) for every Normal and (?P<figure>\d+) for every Figure",
    ),
    (
        DOCUMENTS,
        r"four Normal cards \(worth (?P<normal>\d+)\) and two Figures \(worth (?P<figure>\d+)\)",
    ),
    (DOCUMENTS, r"A's, B's Normal, face up \((?P<normal>\d+)\)"),
    (DOCUMENTS, r"A's, B's Figure, face up \((?P<figure>\d+)\)"),
    ("stubs/kelmo.pyi", r"A card worth (?P<normal>\d+) that a player plays"),
    ("stubs/kelmo.pyi", r"A card worth (?P<figure>\d+) that turns one other card"),
    (
        "server/src/kelmo_server/game.py",
        r"(?P<normal>\d+) per Normal card and (?P<figure>\d+) per Figure",
    ),
    (
        "server/src/kelmo_server/play.py",
        r"\((?P<normal>\d+) per Normal card, (?P<figure>\d+) per Figure\)",
    ),
    ("server/bench/ladder.py", r"\((?P<normal>\d+) a Normal, (?P<figure>\d+) a Figure card"),
    (
        "server/src/kelmo_server/static/index.html",
        r"Normal, (?P<normal>\d+); <span[^>]*>★</span> Figure, (?P<figure>\d+)\)",
    ),
    (
        "server/src/kelmo_server/static/index.html",
        r"\((?P<normal>\d+) per Normal, (?P<figure>\d+) per Figure\)",
    ),
    (
        "server/src/kelmo_server/static/record.html",
        r"Normal, (?P<normal>\d+); <span[^>]*>★</span> Figure, (?P<figure>\d+)\)",
    ),
]


def texts(where: str | tuple[str, ...]) -> list[str]:
    """The whole text of the file `where`, or of each file the globs of `where` find."""
    paths = (
        [SOURCE / where] if isinstance(where, str) else [p for g in where for p in SOURCE.glob(g)]
    )
    return [" ".join(path.read_text(encoding="utf-8").split()) for path in paths]


@pytest.mark.parametrize(
    "where, pattern",
    TEXT_COPIES,
    ids=[
        f"{'documents' if isinstance(where, tuple) else where.rsplit('/', 1)[-1]}-{n}"
        for n, (where, _) in enumerate(TEXT_COPIES)
    ],
)
def test_each_copy_in_a_text_is_the_engines(where, pattern):
    found = [match.groupdict() for text in texts(where) for match in re.finditer(pattern, text)]
    assert found, f"{pattern!r} is not in {where}"
    for values in found:
        assert {name: int(number) for name, number in values.items()} == {
            name: ENGINE[name] for name in values
        }


def test_the_terminal_legend_shows_the_engines_values():
    legend = "\n".join(play.LEGEND)
    assert f"Normal, face up ({ENGINE['normal']})" in legend
    assert f"Figure, face up ({ENGINE['figure']})" in legend


def value_checklist() -> str:
    """The table of the copies of a value on the maintainers' page, with its opening words."""
    text = (SOURCE / CHECKLIST).read_text(encoding="utf-8")
    start = text.index("**A value**")
    return text[start : text.index("\n\n**", start)]


@pytest.mark.parametrize(
    "where", sorted({where for where, _ in TEXT_COPIES if isinstance(where, str)})
)
def test_each_file_with_a_copy_is_on_the_checklist(where):
    name = re.escape(Path(where).name)
    assert re.search(rf"`(?:\S+/)?{name}`", value_checklist()), f"{where} is not in {CHECKLIST}"


def test_each_document_with_a_copy_is_on_the_checklist():
    checklist = value_checklist()
    linked = {Path(link).name for link in re.findall(r"\]\(([^)#\s]+)", checklist)}
    named = set(re.findall(r"`([^`]+\.md)`", checklist))
    holding = {
        path
        for where, pattern in TEXT_COPIES
        if isinstance(where, tuple)
        for glob in where
        for path in SOURCE.glob(glob)
        if re.search(pattern, " ".join(path.read_text(encoding="utf-8").split()))
    }
    assert len(holding) >= 3
    for path in holding:
        shown = linked if path.parent.name == "docs" else named
        assert path.name in shown, f"{path.relative_to(SOURCE)} is not in {CHECKLIST}"
