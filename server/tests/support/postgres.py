"""A throw-away PostgreSQL server for the store's tests and benchmarks: Debian's binaries,
initdb into a temporary folder, a free port on 127.0.0.1, trust for local connections only.

    server = Postgres.start()      # PostgresUnavailable when it cannot
    url = server.new_database()    # postgresql://kelmo@127.0.0.1:PORT/store_1
    server.stop(); server.start_again()
    server.remove()

initdb refuses to run as root: as root, the server runs as the user `postgres` (or `nobody`),
which owns the folder.
"""

from __future__ import annotations

import glob
import itertools
import os
import pwd
import shutil
import socket
import subprocess
import tempfile

BINARIES = "/usr/lib/postgresql/*/bin"
ROLE = "kelmo"
# Starting and stopping take a second or two; this guards against a hang only.
HANG_GUARD = 120.0


class PostgresUnavailable(Exception):
    """No PostgreSQL server could be started here."""


def binaries() -> str:
    """The folder of the newest installed PostgreSQL's programs."""
    found = sorted(
        glob.glob(BINARIES), key=lambda path: int(path.split("/")[-2].split(".")[0] or 0)
    )
    if not found or not os.path.exists(os.path.join(found[-1], "initdb")):
        raise PostgresUnavailable(
            f"no PostgreSQL under {BINARIES}: apt-get install postgresql (Debian's package)"
        )
    return found[-1]


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _unprivileged_user() -> str | None:
    """The user to run the server as: None for the current one, unless it is root."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "nobody"):
        try:
            pwd.getpwnam(name)
            return name
        except KeyError:
            continue
    raise PostgresUnavailable("running as root, and neither postgres nor nobody exists")


class Postgres:
    def __init__(self, folder: str, user: str | None, bin_folder: str) -> None:
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.log = os.path.join(folder, "server.log")
        self.user = user
        self.bin = bin_folder
        self.port = _free_port()
        self._databases = itertools.count(1)

    @classmethod
    def start(cls) -> Postgres:
        bin_folder = binaries()
        user = _unprivileged_user()
        folder = tempfile.mkdtemp(prefix="kelmo-postgres-")
        server = cls(folder, user, bin_folder)
        try:
            if user is not None:
                record = pwd.getpwnam(user)
                os.chown(folder, record.pw_uid, record.pw_gid)
            server._run(
                "initdb", "-D", server.data, "-U", ROLE, "-A", "trust", "--no-sync", "-E", "UTF8"
            )
            server.start_again()
        except BaseException:
            server.remove()
            raise
        return server

    def _run(self, program: str, *args: str) -> None:
        command = [os.path.join(self.bin, program), *args]
        if self.user is not None:
            command = ["runuser", "-u", self.user, "--", *command]
        try:
            subprocess.run(
                command,
                cwd=self.folder,
                capture_output=True,
                text=True,
                timeout=HANG_GUARD,
                check=True,
            )
        except subprocess.CalledProcessError as failure:
            log = ""
            if os.path.exists(self.log):
                with open(self.log) as file:
                    log = file.read()[-2000:]
            raise PostgresUnavailable(
                f"{program} failed ({failure.returncode}): {failure.stderr}{failure.stdout}{log}"
            ) from failure

    def start_again(self) -> None:
        """Starts the server (again, after `stop`) on the same port and data."""
        settings = f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.folder}"
        self._run("pg_ctl", "start", "-w", "-D", self.data, "-l", self.log, "-o", settings)

    def stop(self) -> None:
        """Stops the server at once, closing every connection (a restart's first half)."""
        self._run("pg_ctl", "stop", "-w", "-m", "fast", "-D", self.data)

    def url(self, database: str = "postgres") -> str:
        return f"postgresql://{ROLE}@127.0.0.1:{self.port}/{database}"

    def new_database(self) -> str:
        """The URL of a new, empty database on the server."""
        import psycopg

        name = f"store_{next(self._databases)}"
        with psycopg.connect(self.url(), autocommit=True) as connection:
            connection.execute(f"CREATE DATABASE {name}")
        return self.url(name)

    def remove(self) -> None:
        """Stops the server if it runs and removes its folder."""
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            try:
                self.stop()
            except PostgresUnavailable:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)
