// What the page shows, drawn from `state`: the board, the status line, the facts, the moves,
// the end of a game, and the question asked before a game against a person is given up.

import {
  COLUMNS,
  KIND_MARKS,
  KIND_NAMES,
  LEVELS,
  ROWS,
  SQUARES,
  clockRunning,
  otherSide,
  seated,
  secondsOn,
  state,
} from "./state.js";
import { link, record } from "./url.js";

export const $ = (selector) => document.querySelector(selector);
const squareButton = (square) => document.querySelector(`[data-square="${square}"]`);

export function buildBoard(choose, moveFocus) {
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

export function focusSquare(square) {
  squareButton(square).focus();
}

export function drawSquares(squares) {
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

export function drawMaterial(material) {
  for (const side of ["A", "B"]) {
    document.querySelector(`[data-material="${side}"]`).textContent = material[side];
  }
}

// Marks where the player can move: the squares of their moves, or while a Figure is chosen,
// only that Figure's targets.
export function markLegal() {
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
  if (state.ended) return ["over", state.ended.status];
  if (!state.joined) return ["thinking", `Joining room ${state.room}…`];
  if (!seated()) {
    const who = state.kind === "watch" ? "The computer plays itself" : "Watching";
    return ["watching", `${who}: ${state.toMove} to move`];
  }
  if (state.seats[other] === "free") {
    const offer = state.offered ? ", or play the computer" : "";
    return ["waiting", `Waiting for an opponent: send the link${offer}`];
  }
  if (state.seats[other] === "away" && canClaim()) {
    return ["waiting", "Your opponent is away: you may claim the win"];
  }
  if (state.seats[other] === "away") {
    return ["waiting", `Your opponent is away: ${secondsLeft()} s left to come back`];
  }
  if (state.toMove === state.side && state.legal.length) return ["your-turn", `Your turn (${state.side})`];
  if (state.seats[other] === "computer") return ["thinking", "The computer is thinking…"];
  return ["waiting", `Your opponent's turn (${other})`];
}

export function drawStatus() {
  const [status, text] = currentStatus();
  state.status = status;
  $("[data-status]").textContent = status;
  // Nothing on the board can be played while the page is not connected.
  $("#board").toggleAttribute("data-offline", status === "offline");
  $("#turn-text").textContent = text;
  // Only a move the game can take may be typed; a watcher, or a game over, has none to type.
  $("#move-form").hidden = (state.joined && !seated()) || state.ended !== null;
  for (const control of document.querySelectorAll("#move-form input, #move-form button")) {
    control.disabled = status !== "your-turn";
  }
  $("#computer-offer").hidden = !state.offered;
  markLegal();
  drawActions();
  drawClocks();
}

// Whether the seat that stayed may claim the win: its opponent has been away long enough.
export function canClaim() {
  return (
    state.claimAt !== null &&
    performance.now() >= state.claimAt &&
    state.seats[otherSide(state.side)] === "away"
  );
}

// What a player may do to the game itself: resign it, abort it before each side has moved,
// claim it from an opponent gone; at its end, a rematch.
function drawActions() {
  const playing =
    seated() && state.kind === "person" && state.joined && !state.ended && !state.offline &&
    state.seats[otherSide(state.side)] !== "free";
  $("#game-actions").hidden = !playing;
  $('[data-action="abort"]').hidden = !playing || state.plies >= 2;
  $('[data-action="claim"]').hidden = !playing || !canClaim();
  $("#rematch-box").hidden = !(state.ended?.rematch && !state.offline);
  const rematch = $('[data-action="rematch"]');
  rematch.disabled = state.rematch === "offered";
  rematch.textContent = { offered: "Rematch offered…", asked: "Accept rematch" }[state.rematch] ?? "Offer a rematch";
  $("#rematch-text").textContent = {
    offered: "Waiting for your opponent to accept: sides swap.",
    asked: "Your opponent offers a rematch, sides swapped.",
  }[state.rematch] ?? "";
}

// m:ss, "2:57", rounded up: a clock shows 0:00 only once its time has run out.
export function clockText(seconds) {
  if (seconds === null || seconds === undefined) return "–";
  const whole = Math.ceil(Math.max(0, seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export function drawClocks() {
  const box = $("#clocks");
  box.hidden = state.clock === null || state.clocks === null;
  if (box.hidden) return;
  const running = clockRunning();
  for (const side of ["A", "B"]) {
    const left = secondsOn(side);
    $(`[data-clock="${side}"]`).textContent = clockText(left);
    const clock = box.querySelector(`[data-side="${side}"]`);
    clock.toggleAttribute("data-running", running === side);
    clock.toggleAttribute("data-low", left !== null && left < 10);
    clock.toggleAttribute("data-own", side === state.side);
  }
}

// The time controls the server offers, each with how many wait for an opponent in it.
export function drawLobby(lobby) {
  const box = $("#someone");
  box.hidden = !lobby || !lobby.time_controls?.length;
  if (box.hidden) return;
  const select = $("#clock-choice");
  const chosen = select.value;
  select.replaceChildren();
  for (const control of lobby.time_controls) {
    const waiting = lobby.waiting?.[control] ?? 0;
    const label = waiting ? `${control} (${waiting} waiting)` : control;
    select.append(new Option(label, control, false, control === chosen));
  }
}

// The page looks for an opponent ({clock, waiting}), or does not (null).
export function drawSeeking(seeking, gloss = "") {
  $("#seeking").hidden = !seeking;
  $('[data-action="play-someone"]').disabled = Boolean(seeking);
  if (!seeking) return;
  const waiting = seeking.waiting?.[seeking.clock];
  const count = typeof waiting === "number" ? ` (${waiting} waiting)` : "";
  $("#seeking-text").textContent = `Looking for an opponent${count}…`;
  const [minutes, added] = String(seeking.clock).split("+");
  $("#seeking-gloss").textContent = gloss || `${seeking.clock}: ${minutes} minutes each, ${added} seconds added a move.`;
}

export function clearHistory() {
  $("[data-history]").replaceChildren();
}

// A move in words, as the server tells it ("B took your face-down Normal on C2"), but the
// player's own moves as "You ...".
export function addHistory(entry) {
  const item = document.createElement("li");
  const text = entry.text || `${entry.by} played ${entry.move}`;
  const own = entry.by === state.side && text.startsWith(`${entry.by} `);
  item.textContent = own ? `You${text.slice(entry.by.length)}` : text;
  item.dataset.by = entry.by;
  const list = $("[data-history]");
  list.append(item);
  list.scrollTop = list.scrollHeight;
}

export function showLastMove(move) {
  $("[data-last-move]").textContent = move ?? "";
}

export function highlight(move) {
  const squares = move ? [move.slice(0, 2), move.slice(2, 4)].filter(Boolean) : [];
  for (const square of SQUARES) {
    squareButton(square).toggleAttribute("data-highlight", squares.includes(square));
  }
}

export function say(message, gloss) {
  $("[data-message]").textContent = message;
  $("[data-gloss]").textContent = gloss;
}

export function levelName(depth) {
  return LEVELS[depth] ? `${LEVELS[depth]} (depth ${depth})` : `Depth ${depth}`;
}

// The named levels up to the server's deepest, then every deeper depth by number; the current
// depth is always offered.
export function fillDepths(maxDepth, current) {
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

export function drawFacts() {
  $("[data-room]").textContent = state.room ?? "–";
  $("[data-seat]").textContent = state.side ?? "–";
  $("#opponent-label").textContent = seated() ? "Opponent" : "Players";
  $("#opponent").textContent = (seated() ? OPPONENT_NAMES : PLAYERS_NAMES)[state.kind];
  const computer = state.kind !== "person";
  $("#depth").textContent = computer && state.depth ? levelName(state.depth) : "–";
  drawInvite();
  drawLegend();
}

// The link is for the friend this seat waits for, then for anyone who would watch.
function drawInvite() {
  const invite = $("[data-invite]");
  const inviting = state.kind === "person" && seated() && !state.ended;
  const full = state.seats[otherSide(state.side)] !== "free";
  const href = inviting ? link(state.room, full) : "";
  const box = $("#invite");
  const meaning = inviting ? (full ? "watch" : "play") : "";
  // What was copied was the other link.
  if (box.dataset.meaning !== meaning) $("#copied").textContent = "";
  box.dataset.meaning = meaning;
  box.hidden = !inviting;
  $("#invite-lead").textContent = full
    ? "Anyone who opens this link watches the game:"
    : "Send this link to the friend you play:";
  invite.textContent = href;
  if (inviting) invite.href = href;
  else invite.removeAttribute("href");
}

function drawLegend() {
  const watching = state.side === "watching";
  $('[data-legend="legal"]').hidden = watching;
  $('[data-legend="last"]').textContent = watching ? "the last move, A's or B's" : "the other side's last move";
}

// The end of the game on the screen (state.ended), or nothing.
export function drawEnd(ended) {
  $("#over").hidden = !ended;
  if (!ended) return;
  $("#over-title").textContent = ended.title;
  $("#over-text").textContent = ended.text;
  $("#over-new").textContent = ended.again;
  // Made only when there is one, so that the box says nothing of a record the server keeps not.
  const where = $("#over-record");
  where.hidden = ended.record === null || ended.record === undefined;
  where.replaceChildren();
  if (!where.hidden) {
    const anchor = document.createElement("a");
    anchor.href = record(ended.record);
    anchor.textContent = "See the record of this game";
    where.append(anchor);
  }
}

// The notice of a server that let go of the game while the page gets it back ({title, text}),
// or nothing.
export function drawNotice(notice) {
  $("#notice").hidden = !notice;
  $("#notice-title").textContent = notice?.title ?? "";
  $("#notice-text").textContent = notice?.text ?? "";
}

// Shows the board and the status line, wherever the page was scrolled to.
export function showBoard() {
  $("header").scrollIntoView({ block: "start" });
}

// Asks `question` in the page; resolves true for the button that goes on, false for the other.
// A question asked anew replaces the one before.
let answer = null;

export function ask(question) {
  if (answer) answer(false);
  $("#confirm-text").textContent = question;
  $("#confirm").hidden = false;
  $('#confirm [data-action="no"]').focus();
  return new Promise((resolve) => {
    answer = (given) => {
      answer = null;
      $("#confirm").hidden = true;
      resolve(given);
    };
  });
}

// Withdraws the question, as if answered no: what it asked about is no longer so.
export function unask() {
  if (answer) answer(false);
}

export function answerWith(given) {
  if (answer) answer(given);
}
