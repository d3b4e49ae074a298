// What the page keeps across reloads: each seat's secret token (localStorage, per room, so
// that a reload or a lost connection gets the seat back with the whole game) and this tab's
// own rooms (sessionStorage). Storage may be refused (a private window, a full quota): the
// game goes on without it, its seats kept in the page alone, and only a reload loses by it.

const COMPUTER_ROOM = "kelmo.computer-room";
const SEAT_KEY = (room) => `kelmo.seat.${room}`;
// The rooms this tab sat in: coming back to one whose game is gone says so, where a link
// opened afresh just takes a seat.
const SAT_KEY = (room) => `kelmo.sat.${room}`;
// The seats this page holds, by room: read where localStorage cannot be.
const held = new Map();

function read(storage, key) {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

function write(storage, key, value) {
  try {
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
  } catch {
    // Nothing to do: see above.
  }
}

// The seat held in room `room`: {room, token, side}, or null.
export function heldSeat(room) {
  let text;
  try {
    text = localStorage.getItem(SEAT_KEY(room));
  } catch {
    return held.get(room) ?? null;
  }
  try {
    const seat = JSON.parse(text);
    return seat && seat.room === room && typeof seat.token === "string" ? seat : null;
  } catch {
    return null;
  }
}

export function keepSeat(room, token, side) {
  held.set(room, { room, token, side });
  write(localStorage, SEAT_KEY(room), JSON.stringify({ room, token, side }));
  write(sessionStorage, SAT_KEY(room), side);
}

export function forgetSeat(room) {
  held.delete(room);
  write(localStorage, SEAT_KEY(room), null);
}

// Whether this tab sat in room `room` (whatever became of its seat since).
export function satIn(room) {
  return read(sessionStorage, SAT_KEY(room)) !== null;
}

export function leftRoom(room) {
  write(sessionStorage, SAT_KEY(room), null);
}

export function computerRoom() {
  return read(sessionStorage, COMPUTER_ROOM);
}

export function keepComputerRoom(room) {
  write(sessionStorage, COMPUTER_ROOM, room);
}
