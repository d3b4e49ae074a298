"""Time controls and the clocks of a game between two people: the server keeps them and is
the only judge.

    control = TimeControl.parse("3+2")       # 3 minutes each, 2 seconds added after each move
    clock = Clock(control, now=monotonic())
    clock.moved("A", now)                      # A's time stops, its increment is added; B's runs
    clock.left("B", now)                       # seconds B has at `now`
    clock.flag(now)                            # the side whose time ran out, if any

A clock charges only the side to move, from when it became that side's turn. A game taken back
from the store starts its clocks again as they were after the last stored move: the time
between that move and the resume (the server away, and the player's thinking until then) is
given back to the side to move.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass

from kelmo_server.protocol import SIDES

# "M+S": minutes of base time (fractions allowed, for tests) and seconds added a move.
CONTROL = re.compile(r"(\d+(?:\.\d+)?)\+(\d+(?:\.\d+)?)")
# The lobby's time controls unless --time-controls says otherwise.
DEFAULT_CONTROLS = "3+2,5+3,10+5"


def ran_out(side: str) -> str:
    return f"{side} ran out of time"


@dataclass(frozen=True)
class TimeControl:
    """Base time in seconds and increment in seconds; `text` is how it was written."""

    text: str
    base: float
    increment: float

    @classmethod
    def parse(cls, text: str) -> TimeControl:
        """The control "M+S" names; ValueError for anything else (or a base of no time)."""
        found = CONTROL.fullmatch(text) if isinstance(text, str) else None
        if found is None:
            raise ValueError(f"a time control is minutes+seconds, like '3+2', not {text!r}")
        base, increment = float(found.group(1)) * 60, float(found.group(2))
        if not (base > 0 and math.isfinite(base) and math.isfinite(increment)):
            raise ValueError(f"a time control gives each side some time, not {text!r}")
        return cls(text, base, increment)


def check_clock(value: object) -> str:
    """A request's "clock": a time control's text (protocol.ProtocolError otherwise)."""
    from kelmo_server.protocol import ProtocolError

    try:
        return TimeControl.parse(value).text  # type: ignore[arg-type]
    except ValueError as problem:
        raise ProtocolError(f'"clock": {problem}') from None


def parse_controls(text: str) -> tuple[TimeControl, ...]:
    """The controls of a comma-separated list ("3+2,5+3"); ValueError for a bad or repeated
    one, or none."""
    controls = tuple(TimeControl.parse(part.strip()) for part in text.split(","))
    names = [c.text for c in controls]
    if len(set(names)) != len(names):
        raise ValueError(f"a time control is listed twice in {text!r}")
    return controls


class Clock:
    """Both sides' time in one game. `running` is the side whose time runs (None: stopped);
    `since` when it began to run, on the caller's monotonic clock."""

    def __init__(
        self,
        control: TimeControl,
        now: float,
        left: dict[str, float] | None = None,
        running: str | None = "A",
    ) -> None:
        self.control = control
        self.remaining = dict(left or {side: control.base for side in SIDES})
        self.running = running
        self.since = now

    def left(self, side: str, now: float) -> float:
        """Seconds `side` has at `now` (never below 0)."""
        used = now - self.since if side == self.running else 0.0
        return max(0.0, self.remaining[side] - used)

    def shown(self, now: float) -> dict[str, float]:
        """Both sides' seconds at `now`, to the millisecond, as events carry them."""
        return {side: round(self.left(side, now), 3) for side in SIDES}

    def moved(self, side: str, now: float) -> float:
        """`side` has moved at `now`: its time stops, with the increment added, and the other's
        runs. The mover's seconds after the move."""
        self.remaining[side] = self.left(side, now) + self.control.increment
        self.running = "B" if side == "A" else "A"
        self.since = now
        return self.remaining[side]

    def stop(self, now: float) -> None:
        if self.running is not None:
            self.remaining[self.running] = self.left(self.running, now)
            self.running = None
            self.since = now

    def flag(self, now: float) -> str | None:
        """The side whose time has run out at `now`, if any."""
        if self.running is not None and self.left(self.running, now) <= 0:
            return self.running
        return None

    def due(self, now: float) -> float | None:
        """Seconds from `now` until the running side's time runs out (None: stopped)."""
        if self.running is None:
            return None
        return self.left(self.running, now)
