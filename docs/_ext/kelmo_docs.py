"""Tables of the site that are read from the code when the site is built, so they cannot drift:
every option of each command (from the parser its main uses) and the requests of each server
(from its OPS table).

    ```{kelmo-options} kelmo_server.rooms
    ```
    ```{kelmo-requests}
    ```
"""

from __future__ import annotations

import argparse
import importlib
from collections.abc import Sequence

from docutils import nodes
from docutils.parsers.rst import Directive
from sphinx.application import Sphinx

# The command of each module whose parser() the option reference shows.
COMMANDS = {
    "kelmo_server.play": "kelmo-play",
    "kelmo_server.rooms": "kelmo-rooms",
    "kelmo_server.room_client": "kelmo-room-client",
    "kelmo_server.web": "kelmo-web",
}
# The servers whose OPS the request table shows, by the name their page uses.
SERVERS = {"kelmo-rooms": "kelmo_server.rooms", "kelmo-web": "kelmo_server.web"}

Cell = str | nodes.Node


def cell(content: Cell) -> nodes.entry:
    entry = nodes.entry()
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
    headers: Sequence[str], rows: Sequence[Sequence[Cell]], widths: Sequence[int]
) -> nodes.table:
    made = nodes.table(classes=["kelmo-generated"])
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
        return [table(["option", "default", "meaning"], option_rows(parser), [28, 14, 58])]


def fields_text(spec: object) -> Cell:
    fields = sorted(spec.fields)  # type: ignore[attr-defined]
    if not fields:
        return "no fields"
    required = spec.required  # type: ignore[attr-defined]
    shown = [f"{name} (required)" if name in required else name for name in fields]
    return literals(shown)


class RequestsDirective(Directive):
    """Every op of either server, with the fields each server takes for it."""

    def run(self) -> list[nodes.Node]:
        tables = {name: importlib.import_module(path).OPS for name, path in SERVERS.items()}
        ops = sorted({op for ops in tables.values() for op in ops})
        rows: list[list[Cell]] = []
        for op in ops:
            row: list[Cell] = [nodes.literal(op, op)]
            for ops_of_server in tables.values():
                row.append(fields_text(ops_of_server[op]) if op in ops_of_server else "not taken")
            rows.append(row)
        return [table(["op", *tables], rows, [16, 42, 42])]


def setup(app: Sphinx) -> dict[str, object]:
    app.add_directive("kelmo-options", OptionsDirective)
    app.add_directive("kelmo-requests", RequestsDirective)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
