// The record of a stored game: reads its export (/games/ID.json, records.py) and steps through
// its plies, the deal first, drawing each position as the game page draws the board. The
// server words every move; this page only shows what the export says.

import * as view from "./view.js";

const { $ } = view;
const PLAYER_NAMES = { person: "a person", computer: "the computer" };
const RESULTS = { A: "A won", B: "B won", draw: "A draw" };
// A key's step, for whoever reads the record from the keyboard.
const KEYS = { ArrowLeft: "back", ArrowRight: "forward", Home: "first", End: "last" };

// The export, and the position shown: 0 is the deal, n the position after the n-th move.
let record = null;
let shown = 0;

const last = () => record.moves.length;
const exportOf = (form) => `${location.pathname}.${form}`;

function positionAt(index) {
  return index === 0 ? record.start : record.moves[index - 1];
}

function when(iso) {
  return iso ? `${iso.slice(0, 10)} ${iso.slice(11, 19)} UTC` : "–";
}

function showTime(element, iso) {
  element.textContent = when(iso);
  if (iso) element.setAttribute("datetime", iso);
  else element.removeAttribute("datetime");
}

// The game's facts, its moves and its end, drawn once per reading of the export.
function drawRecord() {
  $("[data-room]").textContent = record.room;
  $("[data-players]").textContent = ["A", "B"]
    .map((side) => `${side}: ${PLAYER_NAMES[record.seats[side]] ?? "nobody"}`)
    .join(", ");
  const computer = Object.values(record.seats).includes("computer");
  $("[data-depth]").textContent = computer ? view.levelName(record.depth) : "–";
  showTime($("[data-started]"), record.started_at);
  showTime($("[data-ended]"), record.ended_at);
  const outcome = RESULTS[record.result] ?? "No result";
  let result = "still being played";
  if (record.over) result = record.reason ? `${outcome}: ${record.reason}` : outcome;
  $("[data-result]").textContent = result;
  $("[data-running]").hidden = record.over;
  $("[data-status]").textContent = record.over ? "over" : "running";
  const moves = `${last()} move${last() === 1 ? "" : "s"}`;
  $("#turn-text").textContent = record.over
    ? `Room ${record.room}: ${outcome} after ${moves}`
    : `Room ${record.room}: being played, ${moves} so far`;
  const list = $("[data-history]");
  list.replaceChildren(
    ...record.moves.map((move, index) => {
      const item = document.createElement("li");
      item.dataset.by = move.side;
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = move.text;
      button.addEventListener("click", () => go(index + 1));
      item.append(button);
      return item;
    }),
  );
  for (const form of ["json", "txt"]) $(`[data-export="${form}"]`).href = exportOf(form);
}

// The position `index` on the board, the move that led to it marked and named.
function go(index) {
  shown = Math.max(0, Math.min(last(), index));
  const position = positionAt(shown);
  view.drawSquares(position.squares);
  view.drawMaterial(position.material);
  const move = shown === 0 ? null : record.moves[shown - 1];
  view.highlight(move ? move.move : null);
  const ply = $("[data-ply]");
  ply.dataset.at = String(shown);
  ply.textContent = shown === 0 ? "The deal" : `Move ${shown} of ${last()}:`;
  $("[data-current-move]").textContent = move ? move.text : "";
  $('[data-action="first"]').disabled = $('[data-action="back"]').disabled = shown === 0;
  $('[data-action="forward"]').disabled = $('[data-action="last"]').disabled = shown === last();
  const list = $("[data-history]");
  for (const [index, item] of [...list.children].entries()) {
    if (index + 1 === shown) item.setAttribute("aria-current", "step");
    else item.removeAttribute("aria-current");
  }
  reveal();
}

// The current move in sight within its box, without scrolling the page.
function reveal() {
  const list = $("[data-history]");
  const current = list.children[shown - 1];
  if (!current) {
    list.scrollTop = 0;
    return;
  }
  const top = current.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + current.offsetHeight > list.scrollTop + list.clientHeight) {
    list.scrollTop = top + current.offsetHeight - list.clientHeight;
  }
}

const STEPS = {
  first: () => go(0),
  back: () => go(shown - 1),
  forward: () => go(shown + 1),
  last: () => go(last()),
};

async function read() {
  const answer = await fetch(exportOf("json"), { cache: "no-store" });
  if (!answer.ok) throw new Error(`${answer.status}: ${(await answer.text()).trim()}`);
  return answer.json();
}

// The first reading shows the deal; a reload stays where the reader was, or at the end, to
// follow a game still being played.
async function load() {
  const first = record === null;
  const atEnd = !first && shown === last();
  try {
    record = await read();
  } catch (failure) {
    $("[data-status]").textContent = "failed";
    $("#turn-text").textContent = `This game could not be read (${failure.message})`;
    return;
  }
  drawRecord();
  go(first ? 0 : atEnd ? Number.MAX_SAFE_INTEGER : shown);
}

function start() {
  // The squares only show the position: nothing on them to click.
  view.buildBoard(
    () => {},
    () => {},
  );
  for (const square of document.querySelectorAll("[data-square]")) square.disabled = true;
  for (const [action, step] of Object.entries(STEPS)) {
    $(`[data-action="${action}"]`).addEventListener("click", () => record && step());
  }
  $('[data-action="reload"]').addEventListener("click", load);
  // A narrower window has shorter lines in the list.
  addEventListener("resize", () => record && reveal());
  document.addEventListener("keydown", (event) => {
    const action = KEYS[event.key];
    if (!action || !record || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    STEPS[action]();
  });
  load();
}

start();
