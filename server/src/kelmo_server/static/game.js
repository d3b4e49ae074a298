// The kelmo web game: draws the board the server sends and sends the player's moves over one
// WebSocket. The server holds the game; this page only shows it and never judges a move.
"use strict";

const ROWS = ["A", "B", "C"];
const COLUMNS = ["1", "2", "3", "4"];
const SQUARES = ROWS.flatMap((row) => COLUMNS.map((column) => row + column));
const KIND_NAMES = { N: "Normal", F: "Figure" };
const KIND_MARKS = { N: "●", F: "★" };
// How long the computer's move stays highlighted before the board changes (?pace=ms).
const PACE = Math.max(0, Number(new URLSearchParams(location.search).get("pace") ?? 700) || 0);
// Difficulty by depth, named from the measured ladder (README, "How strong each depth is"):
// depth 2 plays hardly better than depth 1, so it has no name of its own.
const LEVELS = { 1: "Beginner", 3: "Casual", 4: "Club", 5: "Strong", 6: "Expert", 7: "Master" };
// Reconnecting after a lost connection waits this long at first, doubling up to the most.
const RETRY_FIRST_MS = 500;
const RETRY_MOST_MS = 10000;

const state = {
  socket: null,
  side: "A",
  status: "thinking",
  squares: new Map(), // "A1" -> {state, owner, kind}
  legal: [],
  selected: null, // the square of the Figure chosen for a Figure move
  maxDepth: null,
  retryMs: RETRY_FIRST_MS,
};

const $ = (selector) => document.querySelector(selector);
const squareButton = (square) => document.querySelector(`[data-square="${square}"]`);

function buildBoard() {
  const board = $("#board");
  for (const row of ROWS) {
    const label = document.createElement("div");
    label.className = "row-label";
    label.setAttribute("aria-hidden", "true");
    label.textContent = row;
    board.append(label);
    for (const column of COLUMNS) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "square";
      button.dataset.square = row + column;
      button.dataset.state = "empty";
      button.addEventListener("click", () => choose(row + column));
      button.addEventListener("keydown", (event) => moveFocus(event, row + column));
      board.append(button);
    }
  }
}

function drawSquares(squares) {
  state.squares = new Map(squares.map((s) => [s.square, s]));
  for (const s of squares) {
    const button = squareButton(s.square);
    button.dataset.state = s.state;
    button.dataset.owner = s.owner;
    button.dataset.kind = s.kind;
    button.replaceChildren();
    let label;
    if (s.state === "up") {
      const owner = document.createElement("span");
      owner.className = "owner";
      owner.textContent = s.owner;
      const mark = document.createElement("span");
      mark.className = "mark";
      mark.textContent = KIND_MARKS[s.kind];
      const kind = document.createElement("span");
      kind.className = "kind";
      kind.textContent = KIND_NAMES[s.kind];
      button.append(owner, mark, kind);
      label = `${s.square}: ${s.owner}'s ${KIND_NAMES[s.kind]}, face up`;
    } else if (s.state === "down") {
      label = `${s.square}: ${s.owner}'s card, face down`;
    } else {
      label = `${s.square}: empty`;
    }
    button.setAttribute("aria-label", label);
  }
}

function drawMaterial(material) {
  for (const side of ["A", "B"]) {
    document.querySelector(`[data-material="${side}"]`).textContent = material[side];
  }
}

// Marks where the player can move: the squares of their moves, or while a Figure is chosen,
// only that Figure's targets.
function markLegal() {
  const playing = state.status === "your-turn";
  for (const square of SQUARES) {
    const button = squareButton(square);
    const legal =
      playing &&
      (state.selected
        ? state.legal.includes(state.selected + square)
        : state.legal.some((move) => move.slice(0, 2) === square));
    button.toggleAttribute("data-legal", legal);
    button.toggleAttribute("data-selected", square === state.selected);
  }
}

function setStatus(status, text) {
  state.status = status;
  $("[data-status]").textContent = status;
  $("#turn-text").textContent = text;
  // Only a move the game can take may be typed.
  for (const control of document.querySelectorAll("#move-form input, #move-form button")) {
    control.disabled = status !== "your-turn";
  }
  markLegal();
}

function addHistory(event) {
  const item = document.createElement("li");
  item.textContent = event.text || `${event.by} played ${event.move}`;
  item.dataset.by = event.by;
  const list = $("[data-history]");
  list.append(item);
  list.scrollTop = list.scrollHeight;
}

function highlight(move) {
  const squares = move ? [move.slice(0, 2), move.slice(2, 4)].filter(Boolean) : [];
  for (const square of SQUARES) {
    squareButton(square).toggleAttribute("data-highlight", squares.includes(square));
  }
}

function say(message, gloss) {
  $("[data-message]").textContent = message;
  $("[data-gloss]").textContent = gloss;
}

function choose(square) {
  if (state.status !== "your-turn") return;
  if (state.selected) {
    const origin = state.selected;
    state.selected = null;
    if (origin === square) markLegal();
    else send(origin + square);
    return;
  }
  const s = state.squares.get(square);
  if (s && s.state === "up" && s.owner === state.side && s.kind === "F") {
    state.selected = square;
    markLegal();
    say("", `Figure on ${square}: choose the card it turns over (Esc to put it back).`);
    return;
  }
  send(square);
}

// The page knows the legal moves, so an impossible one is not worth a round trip: it is
// refused here, and the board stays as it was.
function send(move) {
  state.selected = null;
  if (!state.legal.includes(move)) {
    say("", `${move} is not one of your moves now: the marked squares show where you can move.`);
    markLegal();
    return false;
  }
  say("", "");
  setStatus("thinking", "The computer is thinking…");
  state.socket.send(JSON.stringify({ op: "move", move }));
  return true;
}

function moveFocus(event, square) {
  const steps = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
  if (event.key === "Escape" && state.selected) {
    state.selected = null;
    say("", "");
    markLegal();
    return;
  }
  const step = steps[event.key];
  if (!step) return;
  event.preventDefault();
  const row = Math.min(2, Math.max(0, ROWS.indexOf(square[0]) + step[0]));
  const column = Math.min(3, Math.max(0, COLUMNS.indexOf(square[1]) + step[1]));
  squareButton(ROWS[row] + COLUMNS[column]).focus();
}

function levelName(depth) {
  return LEVELS[depth] ? `${LEVELS[depth]} (depth ${depth})` : `Depth ${depth}`;
}

// The named levels up to the server's deepest, then every deeper depth by number; the current
// depth is always offered.
function fillDepths(maxDepth, current) {
  const select = $("#depth-choice");
  if (state.maxDepth === maxDepth) return;
  state.maxDepth = maxDepth;
  select.replaceChildren();
  for (let depth = 1; depth <= maxDepth; depth++) {
    if (!LEVELS[depth] && depth <= 7 && depth !== current) continue;
    select.append(new Option(levelName(depth), String(depth), false, depth === current));
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Events are shown one after another, so that the computer's move is seen before its result.
const queue = [];
let draining = false;

async function drain() {
  draining = true;
  while (queue.length) await show(queue.shift());
  draining = false;
}

async function show(event) {
  switch (event.event) {
    case "joined":
      state.side = event.side;
      state.selected = null;
      state.legal = [];
      $("[data-room]").textContent = event.room;
      $("#you").textContent = event.side;
      $("#depth").textContent = levelName(event.depth);
      $("[data-history]").replaceChildren();
      $("#over").hidden = true;
      $("[data-last-move]").textContent = "";
      fillDepths(event.max_depth, event.depth);
      highlight(null);
      say("", "");
      drawSquares(event.squares);
      drawMaterial(event.material);
      setStatus("thinking", "The computer is thinking…");
      break;
    case "moved":
      if (event.by !== state.side) {
        $("[data-last-move]").textContent = event.move;
        highlight(event.move);
        if (PACE) await sleep(PACE);
      } else {
        highlight(null);
      }
      addHistory(event);
      drawSquares(event.squares);
      drawMaterial(event.material);
      break;
    case "turn":
      state.legal = event.legal;
      setStatus("your-turn", `Your turn (${state.side})`);
      break;
    case "rejected":
      say(event.message, event.gloss);
      setStatus("your-turn", `Your turn (${state.side})`);
      break;
    case "over": {
      state.legal = [];
      setStatus("over", "Game over");
      const { A, B } = event.material;
      const title =
        event.winner === null ? "A draw" : event.winner === state.side ? "You win!" : "The computer wins";
      $("#over-title").textContent = title;
      $("#over-text").textContent = `${event.reason}. Material: A ${A}, B ${B}.`;
      $("#over").hidden = false;
      $("#over-new").focus();
      break;
    }
    case "error":
      say("", `Server: ${event.message}`);
      break;
    default:
      break;
  }
}

function newGame() {
  if (!state.socket || state.socket.readyState !== WebSocket.OPEN) return;
  if (state.status !== "over") state.socket.send(JSON.stringify({ op: "leave" }));
  const depth = Number($("#depth-choice").value) || undefined;
  state.socket.send(JSON.stringify({ op: "join", side: $("#side-choice").value, depth }));
  setStatus("thinking", "Dealing…");
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(`${scheme}//${location.host}/ws`);
  state.socket = socket;
  // A game in progress as soon as the page opens: the player is A, at the server's default depth.
  socket.addEventListener("open", () => {
    state.retryMs = RETRY_FIRST_MS;
    socket.send(JSON.stringify({ op: "join", side: "A" }));
  });
  socket.addEventListener("message", (message) => {
    queue.push(JSON.parse(message.data));
    if (!draining) drain();
  });
  socket.addEventListener("close", (close) => {
    if (socket !== state.socket) return;
    const why = close.code === 1009 ? "a message was too long" : close.reason || "no answer";
    state.legal = [];
    state.selected = null;
    // Tried again with back-off, so a server that restarts (or another one behind the same
    // address) is found without a reload; a new game starts there.
    const wait = state.retryMs;
    state.retryMs = Math.min(RETRY_MOST_MS, state.retryMs * 2);
    say("", `The connection to the server was lost (${why}). Trying again in ${seconds(wait)}…`);
    setStatus("offline", "Not connected");
    setTimeout(connect, wait);
  });
}

function seconds(ms) {
  const s = Math.round(ms / 100) / 10;
  return s === 1 ? "1 second" : `${s} seconds`;
}

function start() {
  buildBoard();
  $("#move-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const input = $("#move-input");
    // Players type "a1 " as readily as "A1"; the server's rules only take the strict form.
    const move = input.value.trim().toUpperCase();
    if (!move || state.status !== "your-turn") return;
    if (send(move)) input.value = "";
  });
  $("#new-game").addEventListener("submit", (event) => {
    event.preventDefault();
    newGame();
  });
  $("#over-new").addEventListener("click", newGame);
  document.addEventListener("keydown", (event) => {
    const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement;
    if (!typing && (event.key === "m" || event.key === "M")) {
      event.preventDefault();
      $("#move-input").focus();
    }
  });
  connect();
}

start();
