"""Objects that Python turns into integers through __index__, for the tests of depth conversion,
comparison and re-entrancy."""

from __future__ import annotations

from collections.abc import Callable


class Index:
    """Its __index__ returns `value` (whatever that is), counting the calls."""

    def __init__(self, value: object) -> None:
        self.value = value
        self.calls = 0

    def __index__(self) -> object:
        self.calls += 1
        return self.value

    def __repr__(self) -> str:
        return f"Index({self.value!r})"


class RaisingIndex:
    """Its __index__ raises `exc`: that very exception, or a fresh one from `exc` when it is a
    factory (raising one instance again and again would grow its traceback each time)."""

    def __init__(self, exc: BaseException | Callable[[], BaseException]) -> None:
        self.exc = exc

    def __index__(self) -> int:
        if isinstance(self.exc, BaseException):
            raise self.exc
        raise self.exc()

    def __repr__(self) -> str:
        return f"RaisingIndex({self.exc!r})"
