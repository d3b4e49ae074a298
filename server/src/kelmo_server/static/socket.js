// One WebSocket to the server: JSON events in, requests out, and a ping while the page waits,
// so that neither the server nor a proxy takes a waiting player for a gone one.

// The server does not close a side that waits, whatever its idle limit, but a proxy in front of
// it may close a connection that is silent for long: a ping this often keeps well inside that.
const KEEPALIVE_MS = 10000;
// Reconnecting after a lost connection waits this long at first, doubling up to the most.
const RETRY_FIRST_MS = 500;
const RETRY_MOST_MS = 10000;

export class Connection {
  // `received(event)` for each event, `closed(close)` once when the connection ends, unless
  // the page closed it itself.
  constructor(address, { opened, received, closed }) {
    this.socket = new WebSocket(address);
    this.keepalive = null;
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
    this.keepalive = setTimeout(() => this.send({ op: "ping" }), KEEPALIVE_MS);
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

// The waits between attempts to connect again: doubling up to the most, and afresh once the
// page has its game back. Each is a random half to whole of its step, so that the many pages of
// a server that restarts do not all come back at the same moment.
export class Backoff {
  constructor() {
    this.ms = RETRY_FIRST_MS;
  }

  next() {
    const wait = this.ms * (0.5 + Math.random() / 2);
    this.ms = Math.min(RETRY_MOST_MS, this.ms * 2);
    return wait;
  }

  reset() {
    this.ms = RETRY_FIRST_MS;
  }
}
