"""Fixtures for tests that fetch over HTTPS: one test authority per session, a fresh local
server per test (https_server), and a second authority no till trusts (untrusted_server)."""
from pathlib import Path

import pytest

from https_server import Authority, HttpsServer


@pytest.fixture(scope="session")
def test_authority(tmp_path_factory) -> Authority:
    return Authority(tmp_path_factory.mktemp("authority"))


@pytest.fixture
def https_server(tmp_path: Path, test_authority: Authority):
    root = tmp_path / "www"
    root.mkdir()
    with HttpsServer(root, test_authority) as server:
        yield server


@pytest.fixture
def untrusted_server(tmp_path: Path, tmp_path_factory):
    root = tmp_path / "www-untrusted"
    root.mkdir()
    with HttpsServer(root, Authority(tmp_path_factory.mktemp("untrusted"))) as server:
        yield server
