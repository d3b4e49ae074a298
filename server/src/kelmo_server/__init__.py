"""kelmo-server: the servers of the kelmo game, on top of the kelmo module.

Commands: kelmo-play (the terminal game), kelmo-rooms (the TCP room server), kelmo-room-client
and kelmo-web (the web game, with the `web` extra). The modules they share: `game` (one game
session: turns, history, end, winner, material), `protocol` (what clients send), `events` (what
the servers answer), `options` (every command-line option) and `serving` (worker processes and
limits).
"""
