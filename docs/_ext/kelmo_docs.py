"""Tables of the site that are read from the code when the site is built, so they cannot drift:
every option of each command (from the parser its main uses), and the protocol's vocabulary
(kelmo_server.protocol): the requests with the fields each server takes (its OPS), the events
with their fields, and the error codes with their meanings.

    ```{kelmo-options} kelmo_server.tcp
    ```
    ```{kelmo-requests}
    ```
    ```{kelmo-request-fields}
    ```
    ```{kelmo-events}
    ```
    ```{kelmo-codes}
    ```
"""

from __future__ import annotations

import argparse
import importlib
from collections.abc import Mapping, Sequence
from typing import Any

from docutils import nodes
from docutils.parsers.rst import Directive
from sphinx.application import Sphinx

# The command of each module whose parser() the option reference shows.
COMMANDS = {
    "kelmo_server.play": "kelmo-play",
    "kelmo_server.tcp": "kelmo-rooms",
    "kelmo_server.room_client": "kelmo-room-client",
    "kelmo_server.web": "kelmo-web",
}
# The servers whose OPS the request table shows, by the name their page uses.
SERVERS = {"kelmo-rooms": "kelmo_server.tcp", "kelmo-web": "kelmo_server.web"}

Cell = str | nodes.Node


def cell(content: Cell) -> nodes.entry:
    entry = nodes.entry()
    if isinstance(content, nodes.bullet_list):
        entry += content
        return entry
    paragraph = nodes.paragraph()
    paragraph += content if isinstance(content, nodes.Node) else nodes.Text(content)
    entry += paragraph
    return entry


def literals(texts: Sequence[str], separator: str = ", ") -> nodes.inline:
    """Texts as inline code, joined by `separator`."""
    joined = nodes.inline()
    for i, text in enumerate(texts):
        if i:
            joined += nodes.Text(separator)
        joined += nodes.literal(text, text)
    return joined


def table(
    headers: Sequence[str], rows: Sequence[Sequence[Cell]], widths: Sequence[int], kind: str
) -> nodes.table:
    """A table of `kind` (its class is kelmo-KIND, for the site's tests to find it)."""
    made = nodes.table(classes=["kelmo-generated", f"kelmo-{kind}"])
    group = nodes.tgroup(cols=len(headers))
    made += group
    for width in widths:
        group += nodes.colspec(colwidth=width)
    head = nodes.thead()
    head_row = nodes.row()
    for header in headers:
        head_row += cell(header)
    head += head_row
    group += head
    body = nodes.tbody()
    for row in rows:
        body_row = nodes.row()
        for content in row:
            body_row += cell(content)
        body += body_row
    group += body
    return made


def option_actions(parser: argparse.ArgumentParser) -> list[argparse.Action]:
    return [a for a in parser._actions if not isinstance(a, argparse._HelpAction)]


def default_text(action: argparse.Action) -> Cell:
    if action.required:
        return "required"
    if isinstance(action, argparse._StoreTrueAction):
        return "off"
    if action.default is None or action.default == []:
        return "none"
    default = action.default
    if isinstance(default, float) and default.is_integer():
        default = int(default)
    return nodes.literal(str(default), str(default))


def option_rows(parser: argparse.ArgumentParser) -> list[list[Cell]]:
    rows: list[list[Cell]] = []
    for action in option_actions(parser):
        flags: Cell = literals(action.option_strings)
        meaning = action.help or ""
        if action.choices is not None:
            meaning += " (" + " or ".join(map(str, action.choices)) + ")"
        if isinstance(action, argparse._AppendAction):
            meaning += "; may be given more than once"
        rows.append([flags, default_text(action), meaning])
    return rows


class OptionsDirective(Directive):
    """The options of one command, from its module's parser()."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        module_name = self.arguments[0]
        if module_name not in COMMANDS:
            raise self.error(f"no command is known for {module_name!r}")
        parser = importlib.import_module(module_name).parser()
        return [
            table(["option", "default", "meaning"], option_rows(parser), [28, 14, 58], "options")
        ]


def fields_text(spec: object) -> Cell:
    fields = sorted(spec.fields)  # type: ignore[attr-defined]
    if not fields:
        return "no fields"
    required = spec.required  # type: ignore[attr-defined]
    shown = [f"{name} (required)" if name in required else name for name in fields]
    return literals(shown)


def protocol() -> Any:
    return importlib.import_module("kelmo_server.protocol")


def described(fields: Mapping[str, str]) -> Cell:
    """Each field in code, with what it holds, one to a line."""
    if not fields:
        return "no fields"
    shown = nodes.bullet_list()
    for name, meaning in fields.items():
        paragraph = nodes.paragraph()
        paragraph += nodes.literal(name, name)
        paragraph += nodes.Text(f": {meaning}")
        shown += nodes.list_item("", paragraph)
    return shown


class RequestsDirective(Directive):
    """Every request of the vocabulary, with what it asks and the fields each server takes."""

    def run(self) -> list[nodes.Node]:
        tables = {name: importlib.import_module(path).OPS for name, path in SERVERS.items()}
        rows: list[list[Cell]] = []
        for op, entry in protocol().REQUESTS.items():
            row: list[Cell] = [nodes.literal(op, op), entry.meaning]
            for ops_of_server in tables.values():
                row.append(fields_text(ops_of_server[op]) if op in ops_of_server else "not taken")
            rows.append(row)
        return [table(["op", "what it asks", *tables], rows, [12, 30, 29, 29], "requests")]


class RequestFieldsDirective(Directive):
    """Every field of a request, with the op that takes it and what it holds."""

    def run(self) -> list[nodes.Node]:
        rows: list[list[Cell]] = [
            [nodes.literal(name, name), nodes.literal(op, op), meaning]
            for op, entry in protocol().REQUESTS.items()
            for name, meaning in entry.fields.items()
        ]
        return [table(["field", "op", "what it holds"], rows, [14, 12, 74], "request-fields")]


class EventsDirective(Directive):
    """Every event of the vocabulary, with when it is sent and each of its fields."""

    def run(self) -> list[nodes.Node]:
        rows: list[list[Cell]] = [
            [nodes.literal(name, name), entry.meaning, described(entry.fields)]
            for name, entry in protocol().EVENTS.items()
        ]
        return [table(["event", "when", "fields"], rows, [12, 28, 60], "events")]


class CodesDirective(Directive):
    """Every error code, with its meaning and whether a limit refuses with it."""

    def run(self) -> list[nodes.Node]:
        vocabulary = protocol()
        rows: list[list[Cell]] = [
            [
                nodes.literal(code.value, code.value),
                meaning,
                "a limit" if code in vocabulary.LIMITS else "the request",
            ]
            for code, meaning in vocabulary.CODES.items()
        ]
        return [table(["code", "meaning", "refused by"], rows, [20, 64, 16], "codes")]


def setup(app: Sphinx) -> dict[str, object]:
    app.add_directive("kelmo-options", OptionsDirective)
    app.add_directive("kelmo-requests", RequestsDirective)
    app.add_directive("kelmo-request-fields", RequestFieldsDirective)
    app.add_directive("kelmo-events", EventsDirective)
    app.add_directive("kelmo-codes", CodesDirective)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
