"""Fixtures of the end-to-end tests: a throw-away Wine till per test."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from till import KESTRUN_EXE, Till, ensure_template  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "long: a test of minutes, started before the others (see below)")


def pytest_collection_modifyitems(items):
    """The long tests first: the test workers (pytest -n) are dealt the first tests one each in
    turn, and later ones a few at a time, so a long test collected late would share a worker
    with another one and the suite would wait for the two in a row."""
    items.sort(key=lambda item: item.get_closest_marker("long") is None)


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
