// The kelmo web game: draws the board the server sends and sends the player's moves over one
// WebSocket. The server holds the game; this page only shows it and never judges a move.
//
// Every game is in a room with a code, in the WebSocket's URL (/ws?room=CODE):
//   /                      a game against the computer, in a room of this tab's own
//   /?room=CODE            the next free seat of room CODE, a person against a person
//   /?room=CODE&watch      watches room CODE (a new one has the computer play itself)
// The seat's secret token is kept in localStorage, per room, so that a reload or a lost
// connection gets the seat back with the whole game.
"use strict";

const ROWS = ["A", "B", "C"];
const COLUMNS = ["1", "2", "3", "4"];
const SQUARES = ROWS.flatMap((row) => COLUMNS.map((column) => row + column));
const KIND_NAMES = { N: "Normal", F: "Figure" };
const KIND_MARKS = { N: "●", F: "★" };
const PARAMS = new URLSearchParams(location.search);
// How long the other side's move stays highlighted before the board changes (?pace=ms).
const PACE = Math.max(0, Number(PARAMS.get("pace") ?? 700) || 0);
// Difficulty by depth, named from the measured ladder (README, "How strong each depth is"):
// depth 2 plays hardly better than depth 1, so it has no name of its own.
const LEVELS = { 1: "Beginner", 3: "Casual", 4: "Club", 5: "Strong", 6: "Expert", 7: "Master" };
// Reconnecting after a lost connection waits this long at first, doubling up to the most.
const RETRY_FIRST_MS = 500;
const RETRY_MOST_MS = 10000;
// Room codes are read aloud and typed from a phone: no 0/o, 1/l/i.
const CODE_LETTERS = "abcdefghjkmnpqrstuvwxyz23456789";
const CODE_LENGTH = 10;
// This tab's computer game, kept per tab so that a reload finds it and a second tab has its own.
const COMPUTER_ROOM = "kelmo.computer-room";
const SEAT_KEY = (room) => `kelmo.seat.${room}`;
// What the server says when a join's token cannot be used, and when another tab took the seat.
const STALE_TOKEN = [/^that token holds no seat in room /, /^no room '.*' here$/];
const ROOM_TAKEN = /^room '.*' is taken$/;
const SEAT_TAKEN = "this seat was taken by a newer connection";
const ELSEWHERE = "This game goes on in another window";
// The close of a page put away in the back-forward cache: its seat waits for it, as for a
// reload or a closed tab, whose close the browser sends itself (1001, which no page may send).
const PUT_AWAY = 4001;

const state = {
  socket: null,
  room: null,
  opponent: "computer", // the kind of room asked for, then the room's own kind
  side: null, // "A", "B" or "watching" once joined
  joined: false,
  over: false,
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
  retryMs: RETRY_FIRST_MS,
  retry: null,
  awayUntil: null, // when the opponent's grace ends, while they are away
  ticking: null,
  alone: null, // the timer that offers the computer to a person waiting alone
  seatGrace: 0,
  opponentWait: 0,
};

const $ = (selector) => document.querySelector(selector);
const squareButton = (square) => document.querySelector(`[data-square="${square}"]`);
const otherSide = (side) => (side === "A" ? "B" : "A");
const seated = () => state.side === "A" || state.side === "B";

function freshCode() {
  const bytes = crypto.getRandomValues(new Uint8Array(CODE_LENGTH));
  return Array.from(bytes, (byte) => CODE_LETTERS[byte % CODE_LETTERS.length]).join("");
}

function inviteLink(room) {
  return `${location.origin}/?room=${encodeURIComponent(room)}`;
}

// Storage may be refused (a private window, a full quota): the game goes on without it.
function stored(storage, key) {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

function store(storage, key, value) {
  try {
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
  } catch {
    // Only a reload loses by it.
  }
}

function heldToken(room) {
  try {
    const seat = JSON.parse(stored(localStorage, SEAT_KEY(room)));
    return seat && seat.room === room && typeof seat.token === "string" ? seat.token : null;
  } catch {
    return null;
  }
}

function keepSeat(room, token) {
  store(localStorage, SEAT_KEY(room), JSON.stringify({ room, token }));
}

function forgetSeat(room) {
  store(localStorage, SEAT_KEY(room), null);
}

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

function secondsLeft() {
  return Math.max(0, Math.ceil((state.awayUntil - Date.now()) / 1000));
}

// The status, from what the page knows of the room: one word for scripts, a line for people.
function currentStatus() {
  const other = otherSide(state.side);
  if (state.offline) return ["offline", state.offline];
  if (!state.joined) return ["thinking", `Joining room ${state.room}…`];
  if (state.over) return ["over", "Game over"];
  if (!seated()) {
    const who = state.opponent === "watch" ? "The computer plays itself" : "Watching";
    return ["watching", `${who}: ${state.toMove} to move`];
  }
  if (state.seats[other] === "free") {
    const offer = $("#computer-offer").hidden ? "" : ", or play the computer";
    return ["waiting", `Waiting for an opponent: send the link${offer}`];
  }
  if (state.seats[other] === "away") {
    return ["waiting", `Your opponent is away: ${secondsLeft()} s left to come back`];
  }
  if (state.toMove === state.side && state.legal.length) return ["your-turn", `Your turn (${state.side})`];
  if (state.seats[other] === "computer") return ["thinking", "The computer is thinking…"];
  return ["waiting", `Your opponent's turn (${other})`];
}

function refresh() {
  const [status, text] = currentStatus();
  state.status = status;
  $("[data-status]").textContent = status;
  $("#turn-text").textContent = text;
  // Only a move the game can take may be typed.
  for (const control of document.querySelectorAll("#move-form input, #move-form button")) {
    control.disabled = status !== "your-turn";
  }
  markLegal();
}

function addHistory(entry) {
  const item = document.createElement("li");
  item.textContent = entry.text || `${entry.by} played ${entry.move}`;
  item.dataset.by = entry.by;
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

function request(message) {
  if (state.socket && state.socket.readyState === WebSocket.OPEN) {
    state.socket.send(JSON.stringify(message));
    return true;
  }
  return false;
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
  state.legal = [];
  request({ op: "move", move });
  refresh();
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

const OPPONENT_NAMES = { computer: "the computer", person: "a person" };
const PLAYERS_NAMES = {
  computer: "a person and the computer",
  person: "two people",
  watch: "the computer against itself",
};

function drawFacts() {
  $("[data-room]").textContent = state.room ?? "–";
  $("[data-seat]").textContent = state.side ?? "–";
  $("#opponent-label").textContent = seated() ? "Opponent" : "Players";
  $("#opponent").textContent = (seated() ? OPPONENT_NAMES : PLAYERS_NAMES)[state.opponent];
  const computer = state.opponent !== "person";
  $("#depth").textContent = computer && state.depth ? levelName(state.depth) : "–";
  // The link is for the friend this seat waits for, and for anyone who would watch.
  const invite = $("[data-invite]");
  const inviting = state.opponent === "person" && seated() && !state.over;
  $("#invite").hidden = !inviting;
  $("#invite-lead").textContent =
    state.seats[otherSide(state.side)] === "free"
      ? "Send this link to the friend you play:"
      : "Anyone who opens this link watches the game:";
  invite.textContent = inviting ? inviteLink(state.room) : "";
  if (inviting) invite.href = invite.textContent;
  else invite.removeAttribute("href");
}

// A person alone in a room is offered the computer after the server's opponent_wait.
function waitForOpponent() {
  clearTimeout(state.alone);
  const alone = seated() && !state.over && state.seats[otherSide(state.side)] === "free";
  $("#computer-offer").hidden = true;
  if (!alone) return;
  state.alone = setTimeout(() => {
    if (seated() && !state.over && state.seats[otherSide(state.side)] === "free") {
      $("#computer-offer").hidden = false;
      refresh();
    }
  }, state.opponentWait * 1000);
}

// While the opponent is away the line counts down the seconds of their grace.
function countDown(grace) {
  clearInterval(state.ticking);
  state.awayUntil = grace === null ? null : Date.now() + grace * 1000;
  if (grace !== null) state.ticking = setInterval(refresh, 1000);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Events are shown one after another, so that the other side's move is seen before its result.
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
      state.joined = true;
      state.over = false;
      state.room = event.room;
      state.side = event.side;
      state.opponent = event.opponent ?? state.opponent;
      state.toMove = event.to_move ?? "A";
      state.seats = { A: "here", B: "computer", ...event.seats };
      state.depth = event.depth;
      state.seatGrace = event.seat_grace ?? 0;
      state.opponentWait = event.opponent_wait ?? 0;
      state.selected = null;
      state.legal = [];
      if (event.token) keepSeat(event.room, event.token);
      $("[data-history]").replaceChildren();
      for (const entry of event.history ?? []) addHistory(entry);
      $("#over").hidden = true;
      showLastMove(event.history ?? []);
      fillDepths(event.max_depth, event.depth);
      say("", "");
      drawSquares(event.squares);
      drawMaterial(event.material);
      drawFacts();
      countDown(state.seats[otherSide(state.side)] === "away" ? state.seatGrace : null);
      waitForOpponent();
      refresh();
      break;
    case "moved":
      state.toMove = otherSide(event.by);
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
      refresh();
      break;
    case "turn":
      state.toMove = state.side;
      state.legal = event.legal;
      refresh();
      break;
    case "seat":
      state.seats[event.side] = event.state;
      drawFacts();
      if (event.side !== state.side) {
        countDown(event.state === "away" ? event.grace ?? state.seatGrace : null);
        waitForOpponent();
      }
      refresh();
      break;
    case "rejected":
      say(event.message, event.gloss);
      refresh();
      break;
    case "over":
      finish(event);
      break;
    case "error":
      failed(event.message);
      break;
    default:
      break;
  }
}

function showLastMove(history) {
  const last = [...history].reverse().find((entry) => entry.by !== state.side);
  $("[data-last-move]").textContent = last ? last.move : "";
  highlight(last && last === history[history.length - 1] ? last.move : null);
}

function finish(event) {
  state.over = true;
  state.legal = [];
  state.selected = null;
  // The room is closed: its token holds nothing any more.
  if (state.room) forgetSeat(state.room);
  clearTimeout(state.alone);
  countDown(null);
  const { A, B } = event.material;
  let title;
  if (event.winner === null) title = A === B ? "A draw" : "No result";
  else if (!seated()) title = `${event.winner} wins`;
  else if (event.winner === state.side) title = "You win!";
  else title = state.opponent === "person" ? "Your opponent wins" : "The computer wins";
  $("#over-title").textContent = title;
  $("#over-text").textContent = `${event.reason}. Material: A ${A}, B ${B}.`;
  $("#over-new").textContent = state.opponent === "person" && seated() ? "Play again" : "New game";
  $("#over").hidden = false;
  drawFacts();
  refresh();
  $("#over-new").focus();
}

function failed(message) {
  if (STALE_TOKEN.some((stale) => stale.test(message))) {
    // The room closed, or its seat went to someone else: a seat of its own, afresh.
    forgetSeat(state.room);
    join();
  } else if (message === SEAT_TAKEN) {
    // Another tab or device holds the seat now; taking it back from there would only start a
    // tug of war between the two.
    const socket = state.socket;
    state.socket = null;
    socket.close();
    state.offline = ELSEWHERE;
    say("", "Reload this page to play it here again.");
    refresh();
  } else if (ROOM_TAKEN.test(message) && state.opponent === "computer" && !state.joined) {
    enter(freshCode(), "computer");
  } else {
    say("", `Server: ${message}`);
    refresh();
  }
}

function join() {
  const message = { op: "join", opponent: state.opponent };
  const token = state.opponent === "watch" ? null : heldToken(state.room);
  if (token) message.token = token;
  if (state.opponent === "computer") Object.assign(message, state.choice);
  state.joined = false;
  request(message);
  refresh();
}

// Goes to room `room` for a game of kind `opponent`, over a connection of its own: the address
// bar names the room, so that a reload comes back to it.
function enter(room, opponent) {
  state.room = room;
  state.opponent = opponent;
  state.side = null;
  state.joined = false;
  state.over = false;
  if (opponent === "computer") store(sessionStorage, COMPUTER_ROOM, room);
  const rest = new URLSearchParams(location.search);
  rest.delete("room");
  rest.delete("watch");
  const parts = opponent === "computer" ? [] : [`room=${encodeURIComponent(room)}`];
  if (opponent === "watch") parts.push("watch");
  if (rest.size) parts.push(rest.toString());
  history.replaceState(null, "", location.pathname + (parts.length ? `?${parts.join("&")}` : ""));
  drawFacts();
  connect();
}

// Leaves the current game: a game against the computer closes, a person game is lost.
function leave() {
  if (state.joined && !state.over) request({ op: "leave" });
}

// "New game": against the computer, with the side and depth chosen; in this tab's computer
// room when the page is in one (its code is free again once the game ends).
function newGame() {
  state.choice = { side: $("#side-choice").value, depth: Number($("#depth-choice").value) || undefined };
  if (state.opponent === "computer" && state.joined && state.socket) {
    leave();
    join();
  } else {
    leave();
    enter(freshCode(), "computer");
  }
}

// The over box's button: a person game is played again in the same room (whoever comes back
// first moves first), a watched computer game is dealt anew, anything else is a new game.
function again() {
  if (seated() && state.opponent === "person") join();
  else if (!seated() && state.opponent === "watch") join();
  else newGame();
}

function playFriend() {
  leave();
  enter(freshCode(), "person");
}

function playComputer() {
  const other = otherSide(state.side);
  if (!request({ op: "computer" })) return;
  state.seats[other] = "computer";
  state.opponent = "computer";
  $("#computer-offer").hidden = true;
  drawFacts();
  refresh();
}

async function copyInvite() {
  const link = $("[data-invite]").textContent;
  let copied = false;
  try {
    await navigator.clipboard.writeText(link);
    copied = true;
  } catch {
    // No clipboard for this page (an insecure origin): the link is selected to copy by hand.
    const range = document.createRange();
    range.selectNodeContents($("[data-invite]"));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  }
  $("#copied").textContent = copied ? "Copied." : "Selected: copy it with your keys.";
}

function connect() {
  clearTimeout(state.retry);
  const previous = state.socket;
  state.socket = null;
  if (previous) previous.close();
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const room = encodeURIComponent(state.room);
  const socket = new WebSocket(`${scheme}//${location.host}/ws?room=${room}`);
  state.socket = socket;
  state.joined = false;
  socket.addEventListener("open", () => {
    if (socket !== state.socket) return;
    state.retryMs = RETRY_FIRST_MS;
    state.offline = null;
    join();
  });
  socket.addEventListener("message", (message) => {
    if (socket !== state.socket) return;
    queue.push(JSON.parse(message.data));
    if (!draining) drain();
  });
  socket.addEventListener("close", (close) => {
    if (socket !== state.socket) return;
    const why = close.code === 1009 ? "a message was too long" : close.reason || "no answer";
    state.legal = [];
    state.selected = null;
    state.joined = false;
    // Tried again with back-off, so a server that restarts (or another one behind the same
    // address) is found without a reload; the seat's token gets the game back if it still
    // goes on.
    const wait = state.retryMs;
    state.retryMs = Math.min(RETRY_MOST_MS, state.retryMs * 2);
    say("", `The connection to the server was lost (${why}). Trying again in ${seconds(wait)}…`);
    state.offline = "Not connected";
    refresh();
    state.retry = setTimeout(connect, wait);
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
  $("#over-new").addEventListener("click", again);
  $("#play-friend").addEventListener("click", playFriend);
  $("#computer-instead").addEventListener("click", playComputer);
  $("#copy-invite").addEventListener("click", copyInvite);
  document.addEventListener("keydown", (event) => {
    const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement;
    if (!typing && (event.key === "m" || event.key === "M")) {
      event.preventDefault();
      $("#move-input").focus();
    }
  });
  // A page kept in the back-forward cache would hold its seat with nobody there: it lets go
  // when it is left, so the opponent is told, and takes the seat back if it is shown again.
  window.addEventListener("pagehide", (event) => {
    if (!event.persisted) return;
    const socket = state.socket;
    state.socket = null;
    clearTimeout(state.retry);
    if (socket) socket.close(PUT_AWAY, "the page was put away");
  });
  window.addEventListener("pageshow", (event) => {
    if (event.persisted && state.offline !== ELSEWHERE) connect();
  });
  const room = PARAMS.get("room");
  if (room) enter(room, PARAMS.has("watch") ? "watch" : "person");
  else enter(stored(sessionStorage, COMPUTER_ROOM) || freshCode(), "computer");
}

start();
