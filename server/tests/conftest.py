"""The kelmo-server commands' tests: every board they see is checked against the rules model
of kelmo_testing, followed from the deal."""

import os
import shutil

import pytest
from support import HANG_GUARD, require

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def chromium(*arguments: str):
    """Headless Chromium from Debian's packages, its driver's path given, so selenium has
    nothing to look up or download; `arguments` go after the usual ones. Skips (fails on CI)
    where Chromium is missing."""
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not shutil.which(path)]
    if missing:
        if os.environ.get("CI"):
            pytest.fail(f"CI must have Debian's chromium and chromium-driver: {missing} missing")
        pytest.skip(f"needs Debian's chromium and chromium-driver ({', '.join(missing)} missing)")
    require("selenium")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless=new", "--no-sandbox", "--window-size=1000,820", *arguments]:
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(HANG_GUARD)
    return driver


@pytest.fixture
def browser():
    driver = chromium()
    yield driver
    driver.quit()


@pytest.fixture(scope="session")
def postgres():
    """One throw-away PostgreSQL server for the whole run (support/postgres.py), started by
    the first test that needs it. Skips where it cannot start; fails on CI instead."""
    require("psycopg")
    from support.postgres import Postgres, PostgresUnavailable

    try:
        server = Postgres.start()
    except PostgresUnavailable as why:
        if os.environ.get("CI"):
            pytest.fail(f"CI must be able to start PostgreSQL: {why}")
        pytest.skip(f"needs PostgreSQL: {why}")
    yield server
    server.remove()


@pytest.fixture(scope="module", autouse=True)
def module_state_home(tmp_path_factory):
    """Each test module's own state folder, for the servers that outlive one test (module-scoped
    fixtures): no server started here keeps its games in the user's own, nor in another
    module's, whose room codes may be the same."""
    home = tmp_path_factory.mktemp("state")
    saved = os.environ.get("XDG_STATE_HOME")
    os.environ["XDG_STATE_HOME"] = str(home)
    yield home
    if saved is None:
        del os.environ["XDG_STATE_HOME"]
    else:
        os.environ["XDG_STATE_HOME"] = saved


@pytest.fixture(autouse=True)
def state_home(tmp_path, monkeypatch):
    """Each test's own state folder ($XDG_STATE_HOME, inherited by the commands it starts), so
    that the seats a client keeps are kept there, never in the user's own."""
    home = tmp_path / "state"
    monkeypatch.setenv("XDG_STATE_HOME", str(home))
    return home
