"""kelmo-server: the servers of the kelmo game, on top of the kelmo module.

Commands: kelmo-play (the terminal game), kelmo-rooms (the TCP room server), kelmo-room-client
and kelmo-web (the web game, with the `web` extra); `python -m kelmo_server` lists them. The
modules they share:
- `game`: one game session (turns, history, end, winner, material), read once per position;
- `protocol`: the one validation of what clients send; `events`: what the servers answer;
- `options`: every command-line option, defined once; `limits`: each limit of a worker,
  declared once with its option and its refusal's label;
- `serving`: worker processes, their signals and the drain; `shares`: the limits of
  one client address; `proxy`: the client's address behind a trusted proxy; `origins`: which
  web pages may open a game;
- `logs`, `metrics`, `ops`: log records, Prometheus metrics and the /healthz, /readyz and
  /metrics endpoints.
"""
