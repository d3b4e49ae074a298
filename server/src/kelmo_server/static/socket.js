// One WebSocket to the server: JSON events in, requests out, and a ping while the page waits,
// so that neither the server nor a proxy takes a waiting player for a gone one.

// Without word of the server's idle limit, a ping this often keeps well inside any sensible one.
const KEEPALIVE_MS = 10000;
// Told the server's idle limit, four pings fit in it, and one a minute at least for the
// proxies in front of it.
const KEEPALIVE_PER_IDLE = 4;
const KEEPALIVE_MOST_MS = 60000;
// Reconnecting after a lost connection waits this long at first, doubling up to the most.
const RETRY_FIRST_MS = 500;
const RETRY_MOST_MS = 10000;

export class Connection {
  // `received(event)` for each event, `closed(close)` once when the connection ends, unless
  // the page closed it itself.
  constructor(address, { opened, received, closed }) {
    this.socket = new WebSocket(address);
    this.keepalive = null;
    this.every = KEEPALIVE_MS;
    this.pings = true;
    this.socket.addEventListener("open", () => opened());
    this.socket.addEventListener("message", (message) => {
      let event;
      try {
        event = JSON.parse(message.data);
      } catch {
        console.warn("kelmo: a message from the server that is not JSON", message.data);
        return;
      }
      received(event);
    });
    this.socket.addEventListener("close", (close) => {
      this.quiet();
      if (this.socket) closed(close);
    });
  }

  get open() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  // Sends `request` if the connection is open; whether it was.
  send(request) {
    if (!this.open) return false;
    this.socket.send(JSON.stringify(request));
    if (this.keepalive !== null) this.ping();
    return true;
  }

  // The server's idle limit in seconds, when it tells it.
  idleLimit(seconds) {
    if (typeof seconds === "number" && seconds > 0) {
      this.every = Math.min(KEEPALIVE_MOST_MS, (seconds * 1000) / KEEPALIVE_PER_IDLE);
    }
  }

  // Pings every so often while `waiting`: counted from the last request sent.
  keepAlive(waiting) {
    if (!this.pings) waiting = false;
    if (waiting === (this.keepalive !== null)) return;
    if (waiting) this.ping();
    else this.quiet();
  }

  // The server does not know the ping: it gets none.
  unpinged() {
    this.pings = false;
    this.quiet();
  }

  ping() {
    clearTimeout(this.keepalive);
    this.keepalive = setTimeout(() => this.send({ op: "ping" }), this.every);
  }

  quiet() {
    clearTimeout(this.keepalive);
    this.keepalive = null;
  }

  // Closes the connection without telling `closed`.
  close(code, reason) {
    this.quiet();
    const socket = this.socket;
    this.socket = null;
    if (socket) socket.close(code, reason);
  }
}

// The waits between attempts to connect again: doubling, and afresh once connected.
export class Backoff {
  constructor() {
    this.ms = RETRY_FIRST_MS;
  }

  next() {
    const wait = this.ms;
    this.ms = Math.min(RETRY_MOST_MS, this.ms * 2);
    return wait;
  }

  reset() {
    this.ms = RETRY_FIRST_MS;
  }
}
