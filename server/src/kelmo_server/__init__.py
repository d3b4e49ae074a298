"""kelmo-server: the servers of the kelmo game, on top of the kelmo module.

Commands: kelmo-play (the terminal game), kelmo-rooms (the TCP room server), kelmo-room-client
and kelmo-web (the web game, with the `web` extra). The modules they share:
- `game`: one game session (turns, history, end, winner, material), read once per position;
- `protocol`: the one validation of what clients send; `events`: what the servers answer;
- `options`: every command-line option, defined once;
- `serving`: worker processes, the drain, and the limits of a worker; `shares`: the limits of
  one client address; `proxy`: the client's address behind a trusted proxy; `origins`: which
  web pages may open a game;
- `logs`, `metrics`, `ops`: log records, Prometheus metrics and the /healthz, /readyz and
  /metrics endpoints.
"""
