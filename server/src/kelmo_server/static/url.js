// The page's address names its room, so that a reload or a shared link comes back to it:
//   /                      a game against the computer, in a room of this tab's own
//   /?room=CODE            the next free seat of room CODE, a person against a person
//   /?room=CODE&watch      watches room CODE (a new one has the computer play itself)
// Other parameters (?pace=ms) are kept as they are.

const PARAMS = new URLSearchParams(location.search);

// How long the other side's move stays highlighted before the board changes (?pace=ms).
export const PACE = Math.max(0, Number(PARAMS.get("pace") ?? 700) || 0);

// The room and kind of game the address asks for; no room: this tab's computer game.
export function asked() {
  const room = PARAMS.get("room");
  if (!room) return { room: null, kind: "computer" };
  return { room, kind: PARAMS.has("watch") ? "watch" : "person" };
}

// The link to room `room`; `watch` once both seats are taken, so that whoever opens it watches
// and comes back as a watcher, rather than taking a seat freed a moment later.
export function link(room, watch) {
  return `${location.origin}/?room=${encodeURIComponent(room)}${watch ? "&watch" : ""}`;
}

// The record of stored game `game`, on this page's own server.
export function record(game) {
  return `/games/${encodeURIComponent(game)}`;
}

// The socket of room `room`; null: the lobby's, of no room.
export function socketAddress(room) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const where = room === null ? "" : `?room=${encodeURIComponent(room)}`;
  return `${scheme}//${location.host}/ws${where}`;
}

// Names room `room` of kind `kind` in the address bar, without a page load.
export function show(room, kind) {
  const rest = new URLSearchParams(location.search);
  rest.delete("room");
  rest.delete("watch");
  const parts = kind === "computer" ? [] : [`room=${encodeURIComponent(room)}`];
  if (kind === "watch") parts.push("watch");
  if (rest.size) parts.push(rest.toString());
  history.replaceState(null, "", location.pathname + (parts.length ? `?${parts.join("&")}` : ""));
}
