// The kelmo web game: draws the board the server sends and sends the player's moves over one
// WebSocket. The server holds the game; this page only shows it and never judges a move.
// This module is the conversation: what each event does to the page and what each click asks
// of the server. Nobody changes seat, or starts a game against a person, without a click of
// their own; a game against the computer that its server lost is dealt anew, and says so.

import { Backoff, Connection } from "./socket.js";
import { COLUMNS, ROWS, againstPerson, clockRunning, otherSide, seated, secondsOn, state } from "./state.js";
import * as storage from "./storage.js";
import * as url from "./url.js";
import * as view from "./view.js";

const { $ } = view;
// Room codes are read aloud and typed from a phone: no 0/o, 1/l/i.
const CODE_LETTERS = "abcdefghjkmnpqrstuvwxyz23456789";
const CODE_LENGTH = 10;
const ELSEWHERE = "This game goes on in another window";
// The close of a page put away in the back-forward cache: its seat waits for it, as for a
// reload or a closed tab, whose close the browser sends itself (1001, which no page may send).
const PUT_AWAY = 4001;
const MESSAGE_TOO_BIG = 1009;
// The close of a server that restarts, or hands its game to another: the game is kept.
const SERVICE_RESTART = 1012;
// Why the server let go of a game it keeps, by the code of its error: what the page says while
// it reconnects (the seat's token gets the game back), and once the game is back.
const RESTARTS = {
  server_restarting: {
    status: "Server restarting: reconnecting…",
    gloss: "Your game is kept, and comes back as it was.",
  },
  moved_elsewhere: {
    status: "Your game moved to another server: reconnecting…",
    gloss: "Your game is kept, and comes back as it was.",
  },
  store_unavailable: {
    status: "Games cannot be saved just now: reconnecting…",
    gloss: "Nothing is lost: the page tries again until the server can keep games.",
  },
};
const BACK = "Reconnected: your game goes on.";
const OPPONENT = { person: "your opponent", computer: "the computer" };
// How often the running clock is redrawn, and the lobby's numbers asked for while offered.
const CLOCK_TICK_MS = 100;
const LOBBY_EVERY_MS = 5000;

let connection = null;
let retry = null;
let ticking = null;
let alone = null;
let claimable = null;
let clockTicking = null;
// The connection of the page's search for an opponent, apart from its game's.
let lobby = null;
let lobbyTimer = null;
let lobbyReading = false;
let lobbyAgain = false;
// Whether the join on its way carries a seat's token.
let withToken = false;
// Whether a join is on its way, or to be sent again once connected: asked for, so that a game
// that is over may be left for it.
let joinPending = false;
// The code of the restart the page is coming back from (a key of RESTARTS), until the game is back.
let restarting = null;
// When the next attempt to connect is, said beside the restart's notice.
let trying = "";
// What the next "joined" tells the player beside the game.
let note = "";
const backoff = new Backoff();

function freshCode() {
  const bytes = crypto.getRandomValues(new Uint8Array(CODE_LENGTH));
  return Array.from(bytes, (byte) => CODE_LETTERS[byte % CODE_LETTERS.length]).join("");
}

function request(message) {
  return connection !== null && connection.send(message);
}

function refresh() {
  view.drawStatus();
  const running = clockRunning() !== null;
  if (running !== (clockTicking !== null)) {
    clearInterval(clockTicking);
    clockTicking = running ? setInterval(view.drawClocks, CLOCK_TICK_MS) : null;
  }
  // A page that waits pings, so that its silence is not taken for a player gone.
  const waiting = state.joined && !state.ended && state.status !== "your-turn";
  if (connection) connection.keepAlive(waiting);
}

// -- events -----------------------------------------------------------------------------------

// Events are shown one after another, so that the other side's move is seen before its result.
const queue = [];
let draining = false;

async function drain() {
  draining = true;
  while (queue.length) await show(queue.shift());
  draining = false;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function show(event) {
  switch (event.event) {
    case "joined":
      joined(event);
      break;
    case "moved":
      state.toMove = otherSide(event.by);
      state.plies += 1;
      takeClocks(event);
      if (event.by !== state.side) {
        view.showLastMove(event.move);
        view.highlight(event.move);
        if (url.PACE) await sleep(url.PACE);
      } else {
        view.highlight(null);
      }
      view.addHistory(event);
      view.drawSquares(event.squares);
      view.drawMaterial(event.material);
      refresh();
      break;
    case "turn":
      state.toMove = state.side;
      state.legal = event.legal;
      takeClocks(event);
      refresh();
      break;
    case "seat":
      state.seats[event.side] = event.state;
      view.drawFacts();
      if (event.side !== state.side) {
        countDown(event.state === "away" ? (event.grace ?? state.seatGrace) : null);
        mayClaim(event.state === "away" ? event.claim_after : undefined);
        waitForOpponent();
      }
      refresh();
      break;
    case "rejected":
      view.say(event.message, event.gloss);
      refresh();
      break;
    case "over":
      finish(event);
      break;
    case "error":
      failed(event);
      break;
    case "new_game":
      dealtAgain(event);
      break;
    case "rematch":
      // The other seat offers a rematch: this one's own offer, or click, accepts it.
      if (state.ended && event.by !== state.side && state.rematch !== "offered") state.rematch = "asked";
      refresh();
      break;
    case "pong":
    case "left":
      break;
    default:
      console.warn("kelmo: an event this page does not know", event);
      break;
  }
}

function joined(event) {
  state.joined = true;
  state.offline = null;
  joinPending = false;
  backoff.reset();
  if (restarting) {
    if (!note) note = BACK;
    restarting = null;
  }
  view.drawNotice(null);
  state.game = event.game ?? null;
  state.ended = null;
  state.room = event.room;
  state.side = event.side;
  const asked = state.kind;
  state.kind = event.opponent ?? state.kind;
  state.toMove = event.to_move ?? "A";
  state.seats = { A: "here", B: "computer", ...event.seats };
  state.depth = event.depth;
  state.seatGrace = event.seat_grace ?? 0;
  state.opponentWait = event.opponent_wait ?? 0;
  state.selected = null;
  state.legal = [];
  state.clock = event.clock ?? null;
  state.clocks = null;
  takeClocks(event);
  state.plies = (event.history ?? []).length;
  state.rematch = null;
  mayClaim(undefined);
  if (event.token) storage.keepSeat(event.room, event.token, event.side);
  // A link that found the seats taken watches: a reload watches again.
  if (event.side === "watching" && asked === "person") url.show(event.room, "watch");
  const history = event.history ?? [];
  view.clearHistory();
  for (const entry of history) view.addHistory(entry);
  const last = [...history].reverse().find((entry) => entry.by !== state.side);
  view.showLastMove(last?.move);
  view.highlight(last && last === history[history.length - 1] ? last.move : null);
  view.drawEnd(null);
  view.fillDepths(event.max_depth, event.depth);
  view.say("", note);
  note = "";
  view.drawSquares(event.squares);
  view.drawMaterial(event.material);
  view.drawFacts();
  countDown(state.seats[otherSide(state.side)] === "away" ? state.seatGrace : null);
  waitForOpponent();
  refresh();
}

const capitalised = (text) => text.charAt(0).toUpperCase() + text.slice(1);

// Each side's seconds as the server tells them with a position, counted down from now on.
function takeClocks(event) {
  if (!event.clocks) return;
  state.clocks = { ...event.clocks };
  state.clocksAt = performance.now();
}

// The clocks stop where they are at the game's end; a side whose time ran out shows none.
function stopClocks(loser) {
  if (!state.clocks) return;
  state.clocks = { A: secondsOn("A"), B: secondsOn("B") };
  if (loser) state.clocks[loser] = 0;
  state.clocksAt = performance.now();
}

// The claim of the win is offered `after` seconds from now (undefined: not, the opponent is back).
function mayClaim(after) {
  clearTimeout(claimable);
  state.claimAt = typeof after === "number" ? performance.now() + after * 1000 : null;
  // Redrawn a little after the moment, so that the redraw finds it passed.
  if (state.claimAt !== null) claimable = setTimeout(refresh, after * 1000 + 20);
}

// The ends that are no play on the board, as the server words them, then for the player of
// `side` ("You ran out of time"); their winner wins whatever the material.
const DECIDED = [
  [/^([AB]) resigned$/, ([who], mine) => `${mine(who) ? "You" : "Your opponent"} resigned`],
  [/^([AB]) ran out of time$/, ([who], mine) => `${mine(who) ? "You" : "Your opponent"} ran out of time`],
  [
    /^([AB]) was away: ([AB]) claimed the win$/,
    ([who], mine) =>
      mine(who) ? "You were away: your opponent claimed the win" : "Your opponent was away: you claimed the win",
  ],
  [/^aborted$/, () => "The game was aborted before each side had moved"],
];

// `reason` in the player's words, and whether the board decided the game.
function personal(reason, side) {
  for (const [pattern, words] of DECIDED) {
    const found = pattern.exec(reason);
    if (!found) continue;
    if (side !== "A" && side !== "B") return { text: capitalised(reason), decided: true };
    return { text: words(found.slice(1), (who) => who === side), decided: true };
  }
  return { text: capitalised(reason), decided: false };
}

// Who won, from the page's side of it, and by how much: "B (your opponent) wins, 55 to 0".
function result(winner, side, kind, material, decided = false) {
  if (decided && winner !== "A" && winner !== "B") return "No result";
  if (winner !== "A" && winner !== "B") {
    return material.A === material.B ? `A draw, ${material.A} to ${material.B}` : `No winner: A ${material.A}, B ${material.B}`;
  }
  const who = side === "A" || side === "B" ? (winner === side ? " (you)" : ` (${OPPONENT[kind]})`) : "";
  if (decided) return `${winner}${who} wins`;
  return `${winner}${who} wins, ${material[winner]} to ${material[otherSide(winner)]}`;
}

function title(winner, side, kind, drawn) {
  if (winner === null || winner === undefined) return drawn ? "A draw" : "No result";
  if (side !== "A" && side !== "B") return `${winner} wins`;
  if (winner === side) return "You win!";
  return kind === "person" ? "Your opponent wins" : "The computer wins";
}

// What the over box's button does: a person game is played again in the same room (whoever
// comes back first moves first), a watched one watched again, anything else is a new game.
function againLabel(side, kind) {
  if (kind === "person" && side !== "watching") return "Play again";
  if (kind === "watch" || side === "watching") return "Watch again";
  return "New game";
}

function end(ended) {
  state.ended = ended;
  joinPending = false;
  restarting = null;
  view.drawNotice(null);
  state.legal = [];
  state.selected = null;
  // The room's game is over: its token holds nothing any more.
  if (state.room) storage.forgetSeat(state.room);
  clearTimeout(alone);
  state.offered = false;
  countDown(null);
  mayClaim(undefined);
  view.unask();
  view.say("", "");
  view.drawEnd(ended);
  view.drawFacts();
  refresh();
  $("#over-new").focus({ preventScroll: true });
}

function finish(event) {
  const { A, B } = event.material;
  const reason = personal(event.reason ?? "the game ended", state.side);
  const ran = /^([AB]) ran out of time$/.exec(event.reason ?? "");
  stopClocks(ran?.[1]);
  takeClocks(event);
  state.rematch = null;
  end({
    status: "Game over",
    title: title(event.winner, state.side, state.kind, A === B && !reason.decided),
    text: `${reason.text}. ${result(event.winner, state.side, state.kind, event.material, reason.decided)}.`,
    again: againLabel(state.side, state.kind),
    record: event.game ?? null,
    rematch: state.kind === "person" && seated(),
  });
}

function awayResult(winner, side) {
  if (winner !== "A" && winner !== "B") return "Nobody won it";
  if (side !== "A" && side !== "B") return `${winner} won it`;
  return winner === side ? `${winner} (you) won it` : `${winner} (${OPPONENT[state.kind]}) won it`;
}

// Someone started the next game in the room whose game this page saw end. A watcher watches it;
// a player is told, and takes the seat left with a click.
function dealtAgain(event) {
  if (!state.ended || event.room !== state.room) return;
  if (state.side === "watching") {
    join();
    return;
  }
  const waiting = event.opponent === "person" ? "Your opponent waits for you" : "A new game began";
  state.ended = { ...state.ended, text: `${state.ended.text} ${waiting} in this room: play again?` };
  view.drawEnd(state.ended);
  refresh();
}

// A seat come back to a game that ended while it was away.
function endedAway(event, side) {
  end({
    status: "Game over",
    title: title(event.winner, side, state.kind, false),
    text: `It ended while you were away: ${event.reason ?? "it ended"}. ${awayResult(event.winner, side)}.`,
    again: againLabel(side, state.kind),
    record: state.game,
  });
}

// A seat come back to a game the server no longer has (it restarted, or the room is gone).
function gone() {
  end({
    status: "This game is gone",
    title: "This game is gone",
    text: `The server no longer has your game in room ${state.room}: it may have restarted. Nobody won it.`,
    again: againLabel(state.side, state.kind),
  });
}

function failed(event) {
  if (!Object.hasOwn(RESTARTS, event.code)) joinPending = false;
  switch (event.code) {
    case "server_restarting":
    case "moved_elsewhere":
    case "store_unavailable":
      // The connection closes next, and the page comes back with the seat's token.
      restarting = event.code;
      sayRestart();
      break;
    case "game_ended": {
      const seat = storage.heldSeat(state.room);
      endedAway(event, seat?.side ?? state.side);
      break;
    }
    case "bad_token":
    case "no_room":
      if (withToken) refused();
      else view.say("", `Server: ${event.message}`);
      break;
    case "seat_taken":
      // Another tab or device holds the seat now; taking it back from there would only start a
      // tug of war between the two.
      if (connection) connection.close();
      connection = null;
      restarting = null;
      view.drawNotice(null);
      state.offline = ELSEWHERE;
      view.say("", "Reload this page to play it here again.");
      refresh();
      break;
    case "unknown_op":
      // Of what the page sends only the ping is new: a server from before it answers so, and
      // is not pinged again.
      console.warn("kelmo: the server does not know a request of this page", event);
      connection?.unpinged();
      break;
    case "room_taken":
      if (state.kind === "computer" && !state.joined) enter(freshCode(), "computer");
      else view.say("", `Server: ${event.message}`);
      break;
    default:
      view.say("", `Server: ${event.message}`);
      refresh();
  }
}

// The room refused the seat's token. A game against the computer is dealt anew, as is a seat
// of a link opened afresh; a person game this tab sat in is gone, and only a click plays again.
function refused() {
  storage.forgetSeat(state.room);
  if (state.kind === "person" && storage.satIn(state.room)) {
    gone();
  } else {
    if (state.kind === "computer") note = "The server no longer had your game: this is a new one.";
    join();
  }
}

// A person alone in a room is offered the computer after the server's opponent_wait.
function waitForOpponent() {
  clearTimeout(alone);
  const waiting = () => seated() && !state.ended && state.seats[otherSide(state.side)] === "free";
  state.offered = false;
  if (!waiting()) return;
  alone = setTimeout(() => {
    if (!waiting()) return;
    state.offered = true;
    refresh();
  }, state.opponentWait * 1000);
}

// While the opponent is away the line counts down the seconds of their grace.
function countDown(grace) {
  clearInterval(ticking);
  state.awayUntil = grace === null ? null : Date.now() + grace * 1000;
  if (grace !== null) ticking = setInterval(refresh, 1000);
}

// -- requests ---------------------------------------------------------------------------------

function join() {
  // A watcher comes back as a watcher, never into a seat freed meanwhile.
  const watching = state.kind === "watch" || state.side === "watching";
  const message = { op: "join", opponent: watching ? "watch" : state.kind };
  const seat = watching ? null : storage.heldSeat(state.room);
  if (seat) message.token = seat.token;
  withToken = seat !== null;
  if (!watching && state.kind === "computer") Object.assign(message, state.choice);
  state.joined = false;
  joinPending = true;
  request(message);
  refresh();
}

// Goes to room `room` for a game of kind `kind`, over a connection of its own: the address
// bar names the room, so that a reload comes back to it.
function enter(room, kind) {
  state.room = room;
  state.kind = kind;
  state.side = null;
  state.joined = false;
  state.ended = null;
  state.game = null;
  // Another game than the one the page was getting back.
  restarting = null;
  view.drawNotice(null);
  view.drawEnd(null);
  if (kind === "computer") storage.keepComputerRoom(room);
  url.show(room, kind);
  view.drawFacts();
  connect();
}

// Leaves the current game: a game against the computer closes, a person game is lost. The
// seat's token goes with it.
function leave() {
  if (state.joined && !state.ended) request({ op: "leave" });
  if (state.room) storage.forgetSeat(state.room);
}

// Giving up a game against a person is asked first, in the page.
async function givenUp() {
  if (!againstPerson()) return true;
  return view.ask(`This ends your game against ${otherSide(state.side)}: your opponent wins it.`);
}

// "New game": against the computer, with the side and depth chosen; in this tab's computer
// room when the page is in one (its code is free again once the game ends).
async function newGame() {
  if (!(await givenUp())) return;
  state.choice = { side: $("#side-choice").value, depth: Number($("#depth-choice").value) || undefined };
  if (state.kind === "computer" && seated() && state.joined && connection?.open) {
    leave();
    join();
  } else {
    leave();
    enter(freshCode(), "computer");
  }
  view.showBoard();
}

function again() {
  if (state.kind === "computer" && state.side !== "watching") {
    newGame();
    return;
  }
  if (connection?.open) join();
  else connect();
  view.showBoard();
}

async function playFriend() {
  if (!(await givenUp())) return;
  leave();
  enter(freshCode(), "person");
  view.showBoard();
}

function playComputer() {
  if (!request({ op: "computer" })) return;
  state.seats[otherSide(state.side)] = "computer";
  state.kind = "computer";
  state.offered = false;
  view.drawFacts();
  refresh();
}

async function resign() {
  if (!(await view.ask("Resign this game? Your opponent wins it."))) return;
  if (!state.ended) request({ op: "resign" });
}

function abort() {
  request({ op: "abort" });
}

function claim() {
  request({ op: "claim" });
}

// Offers a rematch, or accepts the one offered: the server deals it once both have asked.
function rematch() {
  if (!request({ op: "rematch" })) return;
  if (state.rematch !== "asked") state.rematch = "offered";
  refresh();
}

// -- a stranger to play: the lobby ------------------------------------------------------------

// The time controls and how many wait in each, asked of the server while the page offers them.
async function readLobby() {
  // Asked again every few seconds whatever comes of this time; not while the page looks for
  // an opponent (its seeking events tell the numbers then), nor while nobody sees it.
  clearTimeout(lobbyTimer);
  lobbyTimer = setTimeout(readLobby, LOBBY_EVERY_MS);
  if (state.seeking || document.hidden) return;
  // An answer on its way may be from before what made the page ask: asked again after it.
  if (lobbyReading) {
    lobbyAgain = true;
    return;
  }
  lobbyReading = true;
  try {
    const answer = await fetch("/lobby.json", { cache: "no-store" });
    // A server without a lobby offers no stranger to play.
    view.drawLobby(answer.ok ? await answer.json() : null);
  } catch {
    // Not now: asked again in a while.
  } finally {
    lobbyReading = false;
  }
  if (lobbyAgain) {
    lobbyAgain = false;
    readLobby();
  }
}

// Looks for an opponent who wants the same time control, over a connection of its own: the game
// on the screen goes on meanwhile, and is left only once a stranger is found.
async function playSomeone() {
  if (!(await givenUp())) return;
  const clock = $("#clock-choice").value;
  if (!clock) return;
  stopSeeking();
  state.seeking = { clock, waiting: null };
  view.drawSeeking(state.seeking);
  const current = new Connection(url.socketAddress(null), {
    opened() {
      current.send({ op: "seek", clock });
      current.keepAlive(true);
    },
    received(event) {
      if (lobby === current) sought(event);
    },
    closed(close) {
      if (lobby !== current) return;
      lobby = null;
      state.seeking = null;
      view.drawSeeking(null);
      view.say("", `The search for an opponent ended (${close.reason || "the connection was lost"}): press Play someone to look again.`);
      readLobby();
    },
  });
  lobby = current;
}

function sought(event) {
  switch (event.event) {
    case "seeking":
      state.seeking = { clock: event.clock ?? state.seeking?.clock, waiting: event.waiting };
      view.drawSeeking(state.seeking);
      if (event.waiting) view.drawLobby({ time_controls: Object.keys(event.waiting), waiting: event.waiting });
      break;
    case "paired":
      paired(event);
      break;
    case "unseeking":
      stopSeeking();
      break;
    case "error":
      stopSeeking();
      view.say("", `Server: ${event.message}`);
      break;
    case "pong":
      break;
    default:
      console.warn("kelmo: an event this page does not know", event);
  }
}

// Found: the seat is this page's as any seat it held, and the room is joined with its token.
function paired(event) {
  stopSeeking();
  leave();
  storage.keepSeat(event.room, event.token, event.side);
  enter(event.room, "person");
  view.showBoard();
}

function unseek() {
  if (lobby?.open) lobby.send({ op: "unseek" });
  stopSeeking();
}

function stopSeeking() {
  const current = lobby;
  lobby = null;
  if (current) current.close();
  state.seeking = null;
  view.drawSeeking(null);
  readLobby();
}

async function copyInvite() {
  const invite = $("[data-invite]");
  let copied = false;
  try {
    await navigator.clipboard.writeText(invite.textContent);
    copied = true;
  } catch {
    // No clipboard for this page (an insecure origin): the link is selected to copy by hand.
    const range = document.createRange();
    range.selectNodeContents(invite);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  }
  $("#copied").textContent = copied ? "Copied." : "Selected: copy it with your keys.";
}

// -- the connection ---------------------------------------------------------------------------

function connect() {
  clearTimeout(retry);
  if (connection) connection.close();
  state.joined = false;
  const current = new Connection(url.socketAddress(state.room), {
    opened() {
      // The back-off starts afresh only once the game is back: a server that takes the
      // connection and refuses the join (1013) is not asked again at once.
      state.offline = null;
      trying = "";
      join();
    },
    received(event) {
      if (connection !== current) return;
      queue.push(event);
      if (!draining) drain();
    },
    closed(close) {
      if (connection !== current) return;
      lost(close);
    },
  });
  connection = current;
}

// Tried again with back-off while a game goes on, so that a server that restarts (or another
// one behind the same address) is found without a reload: the seat's token gets the game back.
// A game that is over is not, unless the page asked to join another: a new one in its room
// would be a seat taken without a click.
function lost(close) {
  const why = close.code === MESSAGE_TOO_BIG ? "a message was too long" : close.reason || "no answer";
  connection = null;
  state.legal = [];
  state.selected = null;
  state.joined = false;
  if (!state.ended || joinPending) {
    // The restart's error may still wait behind a move being shown: its close says as much.
    if (close.code === SERVICE_RESTART) restarting ??= "server_restarting";
    const wait = backoff.next();
    trying = `Trying again in ${seconds(wait)}…`;
    retry = setTimeout(connect, wait);
    if (restarting) {
      sayRestart();
      return;
    }
    view.say("", `The connection to the server was lost (${why}). ${trying}`);
  } else {
    restarting = null;
    view.drawNotice(null);
    view.say("", `The connection to the server was closed (${why}).`);
  }
  state.offline = "Not connected";
  refresh();
}

// The calm notice of a restart, while the page reconnects.
function sayRestart() {
  const { status, gloss } = RESTARTS[restarting];
  state.offline = status;
  view.drawNotice({ title: status, text: trying ? `${gloss} ${trying}` : gloss });
  view.say("", "");
  refresh();
}

function seconds(ms) {
  const s = Math.round(ms / 100) / 10;
  return s === 1 ? "1 second" : `${s} seconds`;
}

// -- the player's hands -----------------------------------------------------------------------

function choose(square) {
  if (state.status !== "your-turn") return;
  if (state.selected) {
    const origin = state.selected;
    state.selected = null;
    if (origin === square) view.markLegal();
    else send(origin + square);
    return;
  }
  const s = state.squares.get(square);
  if (s && s.state === "up" && s.owner === state.side && s.kind === "F") {
    state.selected = square;
    view.markLegal();
    view.say("", `Figure on ${square}: choose the card it turns over (Esc to put it back).`);
    return;
  }
  send(square);
}

// The page knows the legal moves, so an impossible one is not worth a round trip: it is
// refused here, and the board stays as it was.
function send(move) {
  state.selected = null;
  if (!state.legal.includes(move)) {
    view.say("", `${move} is not one of your moves now: the marked squares show where you can move.`);
    view.markLegal();
    return false;
  }
  view.say("", "");
  state.legal = [];
  request({ op: "move", move });
  refresh();
  return true;
}

function moveFocus(event, square) {
  const steps = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
  if (event.key === "Escape" && state.selected) {
    state.selected = null;
    view.say("", "");
    view.markLegal();
    return;
  }
  const step = steps[event.key];
  if (!step) return;
  event.preventDefault();
  const row = Math.min(2, Math.max(0, ROWS.indexOf(square[0]) + step[0]));
  const column = Math.min(3, Math.max(0, COLUMNS.indexOf(square[1]) + step[1]));
  view.focusSquare(ROWS[row] + COLUMNS[column]);
}

function start() {
  view.buildBoard(choose, moveFocus);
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
  const actions = { resign, abort, claim, rematch, "play-someone": playSomeone, unseek };
  for (const [action, act] of Object.entries(actions)) {
    $(`[data-action="${action}"]`).addEventListener("click", act);
  }
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) readLobby();
  });
  for (const button of document.querySelectorAll("#confirm [data-action]")) {
    button.addEventListener("click", () => view.answerWith(button.dataset.action === "yes"));
  }
  document.addEventListener("keydown", (event) => {
    const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement;
    if (!typing && (event.key === "m" || event.key === "M") && !$("#move-form").hidden) {
      event.preventDefault();
      $("#move-input").focus();
    }
  });
  // A page kept in the back-forward cache would hold its seat with nobody there: it lets go
  // when it is left, so the opponent is told, and takes the seat back if it is shown again.
  window.addEventListener("pagehide", (event) => {
    if (!event.persisted) return;
    clearTimeout(retry);
    if (connection) connection.close(PUT_AWAY, "the page was put away");
    connection = null;
  });
  window.addEventListener("pageshow", (event) => {
    if (event.persisted && state.offline !== ELSEWHERE && !state.ended) connect();
  });
  const { room, kind } = url.asked();
  if (room) enter(room, kind);
  else enter(storage.computerRoom() || freshCode(), "computer");
  readLobby();
}

start();
