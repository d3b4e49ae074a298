// What the page knows of its room, shared by the modules that show it and talk about it.

export const ROWS = ["A", "B", "C"];
export const COLUMNS = ["1", "2", "3", "4"];
export const SQUARES = ROWS.flatMap((row) => COLUMNS.map((column) => row + column));
export const KIND_NAMES = { N: "Normal", F: "Figure" };
export const KIND_MARKS = { N: "●", F: "★" };
// Difficulty by depth, named from the measured ladder (README, "How strong each depth is"):
// depth 2 plays hardly better than depth 1, so it has no name of its own.
export const LEVELS = { 1: "Beginner", 3: "Casual", 4: "Club", 5: "Strong", 6: "Expert", 7: "Master" };

export const state = {
  room: null,
  kind: "computer", // the kind of room asked for ("computer", "person", "watch"), then the room's
  side: null, // "A", "B" or "watching" once joined
  joined: false,
  // The stored game's id, when the server keeps its games (its record is at /games/ID).
  game: null,
  // The end of the game on the screen, null while it goes on: how it ended, or that the server
  // no longer has it ({status, title, text, again, record: the game's id or null}).
  ended: null,
  toMove: "A",
  seats: { A: "free", B: "free" },
  depth: null,
  // The side and depth a new game against the computer asks for; the server's default depth.
  choice: { side: "A", depth: undefined },
  status: "thinking",
  offline: null, // why the page is not connected, while it is not
  squares: new Map(), // "A1" -> {state, owner, kind}
  legal: [],
  selected: null, // the square of the Figure chosen for a Figure move
  maxDepth: null,
  awayUntil: null, // when the opponent's grace ends, while they are away
  seatGrace: 0,
  opponentWait: 0,
  offered: false, // whether a person waiting alone is offered the computer
  // The game's time control ("3+2"), null for a game without a clock; each side's seconds
  // left as the server last told them, and when (performance.now()) it told them.
  clock: null,
  clocks: null,
  clocksAt: 0,
  plies: 0, // the moves played in the game on the screen
  claimAt: null, // when the seat that stayed may claim the win of the opponent away
  rematch: null, // "offered" by this seat, "asked" by the other, at a game's end
  // While the page looks for an opponent: the time control asked for and the numbers waiting.
  seeking: null,
};

export const otherSide = (side) => (side === "A" ? "B" : "A");
export const seated = () => state.side === "A" || state.side === "B";
// The side whose clock runs: the side to move, while a clocked game between two goes on, once
// each side has made its first move (those are untimed, and bound by a limit of their own).
export const clockRunning = () =>
  state.clock !== null &&
  state.clocks !== null &&
  state.joined &&
  !state.ended &&
  state.plies >= 2 &&
  !Object.values(state.seats).includes("free")
    ? state.toMove
    : null;
// The seconds `side` has now, counted down on the page from the server's last word.
export function secondsOn(side) {
  if (!state.clocks) return null;
  const left = state.clocks[side];
  if (clockRunning() !== side) return left;
  return Math.max(0, left - (performance.now() - state.clocksAt) / 1000);
}
// A game whose loss a person would feel: leaving it forfeits it to them.
export const againstPerson = () =>
  seated() &&
  state.kind === "person" &&
  state.joined &&
  !state.ended &&
  state.seats[otherSide(state.side)] !== "free";
