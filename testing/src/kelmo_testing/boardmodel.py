"""A pure-Python model of the kelmo rules, used as the oracle of the test suite.

A position is a tuple of 12 cells in board order (A1..A4, B1..B4, C1..C4); a cell is a
tuple (state, owner, kind) with state in UP/DOWN/EMPTY, owner "A"/"B" and kind "N"/"F".
Owners and kinds never change, so a position tracked from a freshly dealt (all face-up)
board is always fully known, even for cards that are face down.
"""

from __future__ import annotations

import re
from collections import deque

UP, DOWN, EMPTY = "up", "down", "empty"
ROWS = "ABC"
COLS = "1234"
NAMES = tuple(r + c for r in ROWS for c in COLS)
INDEX = {name: i for i, name in enumerate(NAMES)}
PAIRS = tuple(a + b for a in NAMES for b in NAMES)

BAD_COORD = "Coordenada inválida."
NO_CARD = "Não há carta nessa posição."
OPPONENT_UP = "Não podes jogar uma carta virada para cima do adversário."
NEEDS_TARGET = "Precisas de um alvo para usar uma Figura (ex: A1A4)."
BAD_ORIGIN = "Origem inválida."
BAD_TARGET = "Destino inválido."
SAME_CELL = "Não podes virar a própria Figura."
ORIGIN_NOT_UP = "A carta de origem não está virada para cima."
NOT_YOURS = "A figura não te pertence."
NOT_A_FIGURE = "Apenas cartas Figura escolhem alvos."
NO_TARGET = "A carta alvo não existe."
BAD_FORMAT = "Formato inválido."

HEADER = "   1   2   3   4\n"
FACE_DOWN_FIELD = "[XXXXXX]"
EMPTY_FIELD = "[  --  ]"
_FIELD = r"\[ [AB][NF] \]|\[XXXXXX\]|\[  --  \]"
_ROW_LINE = re.compile(rf"([ABC]) ((?:{_FIELD}){{4}})\n")
_FIELDS = re.compile(_FIELD)

NORMAL_VALUE = 10
FIGURE_VALUE = 15
WIN = 10000


def neighbours(index: int) -> list[int]:
    """Orthogonal neighbours on the board, no wrap-around."""
    r, c = divmod(index, 4)
    out = []
    if r > 0:
        out.append(index - 4)
    if r < 2:
        out.append(index + 4)
    if c > 0:
        out.append(index - 1)
    if c < 3:
        out.append(index + 1)
    return out


def other(player: str) -> str:
    return "B" if player == "A" else "A"


def member(player: str):
    """The kelmo.Player member of a player letter."""
    import kelmo

    return kelmo.Player.A if player == "A" else kelmo.Player.B


def field(cell) -> str:
    state, owner, kind = cell
    if state == UP:
        return f"[ {owner}{kind} ]"
    return FACE_DOWN_FIELD if state == DOWN else EMPTY_FIELD


def render(cells) -> str:
    lines = [HEADER]
    for r, letter in enumerate(ROWS):
        lines.append(letter + " " + "".join(field(c) for c in cells[r * 4 : r * 4 + 4]) + "\n")
    return "".join(lines)


def parse(text: str):
    """Cells of a rendered board; owner and kind are None where the text hides them.

    Raises ValueError when the text is not a well-formed picture.
    """
    if not text.startswith(HEADER):
        raise ValueError(f"bad header in {text!r}")
    rest = text[len(HEADER) :]
    cells = []
    for letter in ROWS:
        m = _ROW_LINE.match(rest)
        if m is None or m.group(1) != letter:
            raise ValueError(f"bad row {letter} in {text!r}")
        for f in _FIELDS.findall(m.group(2)):
            if f == FACE_DOWN_FIELD:
                cells.append((DOWN, None, None))
            elif f == EMPTY_FIELD:
                cells.append((EMPTY, None, None))
            else:
                cells.append((UP, f[2], f[3]))
        rest = rest[m.end() :]
    if rest:
        raise ValueError(f"trailing text {rest!r}")
    return tuple(cells)


def _row(byte: int):
    return byte - 65 if 65 <= byte <= 67 else None


def _col(byte: int):
    return byte - 49 if 49 <= byte <= 52 else None


def verdict(cells, move: str, player: str):
    """The rejection message for `move` by `player`, or None when it is accepted."""
    b = move.encode("utf-8")
    if len(b) == 2:
        r, c = _row(b[0]), _col(b[1])
        if r is None or c is None:
            return BAD_COORD
        state, owner, kind = cells[r * 4 + c]
        if state == DOWN:
            return None
        if state == EMPTY:
            return NO_CARD
        if owner != player:
            return OPPONENT_UP
        return NEEDS_TARGET if kind == "F" else None
    if len(b) == 4:
        r, c = _row(b[0]), _col(b[1])
        if r is None or c is None:
            return BAD_ORIGIN
        tr, tc = _row(b[2]), _col(b[3])
        if tr is None or tc is None:
            return BAD_TARGET
        origin, target = r * 4 + c, tr * 4 + tc
        if origin == target:
            return SAME_CELL
        state, owner, kind = cells[origin]
        if state != UP:
            return ORIGIN_NOT_UP
        if owner != player:
            return NOT_YOURS
        if kind != "F":
            return NOT_A_FIGURE
        if cells[target][0] == EMPTY:
            return NO_TARGET
        return None
    return BAD_FORMAT


def _flip(cells: list, i: int) -> None:
    state, owner, kind = cells[i]
    if state != EMPTY:
        cells[i] = (DOWN if state == UP else UP, owner, kind)


def apply(cells, move: str):
    """The position after an accepted move (no validation)."""
    out = list(cells)
    if len(move) == 2:
        i = INDEX[move]
        state, owner, kind = out[i]
        if state == DOWN:
            out[i] = (EMPTY, owner, kind)
        else:
            out[i] = (DOWN, owner, kind)
            for n in neighbours(i):
                _flip(out, n)
    else:
        _flip(out, INDEX[move[2:]])
        _flip(out, INDEX[move[:2]])
    return tuple(out)


def legal_strings(cells, player: str) -> list[str]:
    """Every move that the rules accept from `player`, in board order."""
    out = []
    for i, (state, owner, kind) in enumerate(cells):
        if state == DOWN or (state == UP and owner == player and kind == "N"):
            out.append(NAMES[i])
        elif state == UP and owner == player:
            out.extend(NAMES[i] + NAMES[j] for j in range(12) if j != i and cells[j][0] != EMPTY)
    return out


def bot_moves(cells, player: str) -> list[str]:
    """The bot's candidate moves, stably ordered by their ordering key."""
    moves = []
    for i, (state, owner, kind) in enumerate(cells):
        if state == DOWN or (state == UP and owner == player and kind == "N"):
            moves.append(NAMES[i])
        elif state == UP and owner == player:
            for j, (ts, to, _) in enumerate(cells):
                if j != i and ts != EMPTY and not (ts == UP and to == player):
                    moves.append(NAMES[i] + NAMES[j])

    def key(move):
        if len(move) == 2:
            return 2
        _, owner, kind = cells[INDEX[move[2:]]]
        if owner == player:
            return 2
        return 0 if kind == "F" else 1

    return sorted(moves, key=key)


def material(cells, player: str) -> tuple[int, int]:
    own = opp = 0
    for state, owner, kind in cells:
        if state != EMPTY:
            value = FIGURE_VALUE if kind == "F" else NORMAL_VALUE
            if owner == player:
                own += value
            else:
                opp += value
    return own, opp


def leaf_score(cells, player: str) -> int:
    """Score of a position searched with no depth left, from `player`'s side."""
    own, opp = material(cells, player)
    if opp == 0 and own != 0:
        return WIN
    if own == 0 and opp != 0:
        return -WIN
    return own - opp


def depth_one_choice(cells, player: str) -> str:
    """The move a one-ply search returns: the first best one in the bot's order, which is
    fixed at every length; "" without a move."""
    moves = bot_moves(cells, player)
    if not moves:
        return ""
    scores = [leaf_score(apply(cells, m), player) for m in moves]
    return moves[scores.index(max(scores))]


def path_to(cells, goal):
    """Shortest list of (move, player) turning `cells` into a position where goal(cells)
    holds, using only moves that turn cards over (no card leaves the board); None when
    there is none."""
    start = tuple(cells)
    present = [c[0] != EMPTY for c in start]
    moves = []  # (required up bit, mask toggled, move, player)
    for i, (_, owner, kind) in enumerate(start):
        if not present[i]:
            continue
        if kind == "N":
            mask = 1 << i
            for n in neighbours(i):
                if present[n]:
                    mask |= 1 << n
            moves.append((1 << i, mask, NAMES[i], owner))
        else:
            for j in range(12):
                if j != i and present[j]:
                    moves.append((1 << i, (1 << i) | (1 << j), NAMES[i] + NAMES[j], owner))

    def position(up_mask):
        return tuple(
            c if c[0] == EMPTY else ((UP if up_mask >> i & 1 else DOWN),) + c[1:]
            for i, c in enumerate(start)
        )

    first = sum(1 << i for i, c in enumerate(start) if c[0] == UP)
    parent = {first: None}
    queue = deque([first])
    while queue:
        mask = queue.popleft()
        if goal(position(mask)):
            path = []
            while parent[mask] is not None:
                mask, move, player = parent[mask]
                path.append((move, player))
            return path[::-1]
        for need, toggle, move, player in moves:
            if mask & need:
                nxt = mask ^ toggle
                if nxt not in parent:
                    parent[nxt] = (mask, move, player)
                    queue.append(nxt)
    return None
