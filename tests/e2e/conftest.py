"""Fixtures of the end-to-end tests: a throw-away Wine till per test."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from till import KESTRUN_EXE, Till, ensure_template  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "long: a test of minutes, dealt one to a test worker (see below)")


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    """The long tests spread over the test workers (pytest -n): xdist's load scheduling first
    hands each worker a chunk of consecutive tests (a quarter of its share, at least two), then
    further tests a few at a time to whichever worker runs short. Long tests collected side by
    side would fall into one chunk and run one after the other; so each chunk starts with long
    tests of its own, dealt in turn, and the rest follow in their order."""
    long = [item for item in items if item.get_closest_marker("long")]
    rest = [item for item in items if not item.get_closest_marker("long")]
    workers = int(getattr(config, "workerinput", {}).get("workercount", 1))
    if not long or workers <= 1:
        items[:] = long + rest
        return
    chunk = max(len(items) // workers // 4, 2)
    ordered = []
    for w in range(workers):
        mine = long[w::workers]
        take = max(chunk - len(mine), 0)
        ordered += mine + rest[:take]
        rest = rest[take:]
    items[:] = ordered + rest


@pytest.fixture(scope="session", autouse=True)
def _built():
    if not KESTRUN_EXE.exists():
        pytest.exit(f"{KESTRUN_EXE} is missing: run scripts/build first", returncode=2)
    ensure_template()


@pytest.fixture
def till(tmp_path):
    t = Till(tmp_path)
    yield t
    t.close()


@pytest.fixture
def gateway():
    """Starts test payment gateways on loopback (gateway_server.FakeGateway), stopped after the
    test: `gw = gateway(records=[...])`, then `gw.addr`, `gw.sessions`."""
    from gateway_server import FakeGateway

    started = []

    def start(**behaviour):
        gw = FakeGateway(**behaviour).start()
        started.append(gw)
        return gw

    yield start
    for gw in started:
        gw.stop()


from https_fixtures import https_server, test_authority, untrusted_server  # noqa: E402,F401
