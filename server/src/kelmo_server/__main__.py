"""python -m kelmo_server: the commands of kelmo-server, each with what it is; with a command's
name, that command (python -m kelmo_server kelmo-rooms --port 0), as its console script runs
it.

The commands are the distribution's console scripts (pyproject.toml), each told by the first
sentence of its module's doc, read without importing it: kelmo-web's module needs aiohttp.
"""

from __future__ import annotations

import ast
import importlib
import sys
from collections.abc import Callable
from importlib import metadata, util

DISTRIBUTION = "kelmo-server"


def commands() -> dict[str, metadata.EntryPoint]:
    """The console scripts of kelmo-server, by name."""
    found = metadata.distribution(DISTRIBUTION).entry_points
    return {e.name: e for e in sorted(found, key=lambda e: e.name) if e.group == "console_scripts"}


def summary(entry: metadata.EntryPoint) -> str:
    """The first sentence of the doc of the command's module, less the command's name."""
    spec = util.find_spec(entry.module)
    if spec is None or spec.origin is None:
        return ""
    with open(spec.origin, encoding="utf-8") as source:
        doc = ast.get_docstring(ast.parse(source.read())) or ""
    first = doc.split("\n\n", 1)[0].replace("\n", " ").split(". ", 1)[0].rstrip(".")
    return first.removeprefix(f"{entry.name}:").strip()


def usage() -> str:
    found = commands()
    width = max(map(len, found))
    lines = [
        "usage: python -m kelmo_server COMMAND [OPTIONS]   (or COMMAND [OPTIONS] itself)",
        "",
        "commands (each one's --help lists its options):",
    ]
    lines += [f"  {name:<{width}}  {summary(entry)}" for name, entry in found.items()]
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if not args or args[0] in ("-h", "--help"):
        print(usage())
        return 0
    found = commands()
    name = args[0] if args[0] in found else f"kelmo-{args[0]}"
    if name not in found:
        print(f"{usage()}\n\nno command {args[0]!r}", file=sys.stderr)
        return 2
    entry = found[name]
    # The command's parser is named after its script (options.command_name).
    sys.argv = [name, *args[1:]]
    run: Callable[[], int] = getattr(importlib.import_module(entry.module), entry.attr)
    return run()


if __name__ == "__main__":
    sys.exit(main())
