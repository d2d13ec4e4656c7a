"""fetch::download and the network seam inside a Wine till (WinHTTP, BCrypt), through fetch_probe.exe,
against the local HTTPS server."""
import hashlib
import time

import pytest

from till import FETCH_PROBE


@pytest.fixture
def probe(till, https_server, test_authority):
    till.trust_authority(test_authority)

    def run(*args, **kw):
        r = till.run_exe(FETCH_PROBE, *args, **kw)
        return r.status, r.stdout.strip()
    return run


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def test_download_then_cache_hit_costs_no_request(probe, till, https_server):
    data = bytes(range(256)) * 4000
    (https_server.root / "uv.zip").write_bytes(data)
    url = https_server.url("uv.zip")
    assert probe("download", url, sha(data), "D:\\cache\\uv\\uv.zip") == (0, "ok")
    assert (till.d / "cache" / "uv" / "uv.zip").read_bytes() == data
    assert https_server.count("uv.zip") == 1
    assert probe("download", url, sha(data).upper(), "D:\\cache\\uv\\uv.zip") == (0, "ok")
    assert https_server.count("uv.zip") == 1
    assert till.files(till.d / "cache") == ["uv", "uv/uv.zip"]


def test_wrong_content_is_tried_three_times_with_real_waits(probe, till, https_server):
    (https_server.root / "a.zip").write_bytes(b"abc")
    https_server.behave("a.zip", "wrong")
    url = https_server.url("a.zip")
    start = time.monotonic()
    status, out = probe("download", url, sha(b"abc").upper(), "D:\\cache\\a.zip")
    waited = time.monotonic() - start
    assert status == 1
    assert out == f"error: {url}: sha256 is {sha(bytes([0x9e]) + b'bc')}, " \
                  f"the manifest says {sha(b'abc').upper()}"
    assert https_server.count("a.zip") == 3
    assert waited >= 6.0  # 2 s after the first attempt, 4 s after the second
    assert till.files(till.d / "cache") == []


def test_recovers_after_a_failure_and_a_cut(probe, till, https_server):
    data = b"x" * 3_000_000
    (https_server.root / "gw.zip").write_bytes(data)
    https_server.behave("gw.zip", ["500", "cut", "ok"])
    status, out = probe("download", https_server.url("gw.zip"), sha(data), "D:\\gw.zip",
                        "--record-waits")
    assert (status, out.splitlines()) == (0, ["wait 2000", "wait 4000", "ok"])
    assert (till.d / "gw.zip").read_bytes() == data


def test_open_failures(probe, https_server, untrusted_server):
    (https_server.root / "m.json").write_bytes(b"{}" * 1000)
    https_server.behave("m.json", "cut")
    status, out = probe("open", https_server.url("m.json"))
    assert status == 1 and out.startswith(f"error: {https_server.url('m.json')}: "), out

    https_server.behave("m.json", "500")
    status, out = probe("open", https_server.url("m.json"))
    assert (status, out) == (1, f"error: {https_server.url('m.json')}: HTTP status 500")

    (untrusted_server.root / "m.json").write_bytes(b"{}")
    status, out = probe("open", untrusted_server.url("m.json"))
    assert status == 1 and out.startswith(f"error: {untrusted_server.url('m.json')}: "), out
    assert untrusted_server.count("m.json") == 0


def test_open_follows_redirects(probe, https_server):
    body = b'{"a": 1}'
    (https_server.root / "real.json").write_bytes(body)
    https_server.behave("old.json", ("redirect", "/real.json"))
    assert probe("open", https_server.url("old.json")) == (0, f"ok 8 {sha(body)}")


def test_stalled_body_is_bounded_by_the_time_limit(probe, till, https_server):
    (https_server.root / "slow.zip").write_bytes(b"s" * 100_000)
    https_server.behave("slow.zip", "stall")
    start = time.monotonic()
    status, out = probe("download", https_server.url("slow.zip"), sha(b"s"), "D:\\slow.zip",
                        "--record-waits", "--time-limit-ms", "2000")
    took = time.monotonic() - start
    lines = out.splitlines()
    assert status == 1
    assert lines[:2] == ["wait 2000", "wait 4000"]
    assert lines[2] == f"error: {https_server.url('slow.zip')}: the request took longer than 2 s"
    assert https_server.count("slow.zip") == 3
    assert took < 60


def test_local_and_refused_locations(probe, till):
    (till.d / "src.zip").write_bytes(b"abc")
    status, out = probe("download", "ftp://example.com/a.zip", sha(b"abc"), "D:\\c\\a.zip",
                        "--record-waits")
    assert (status, out) == (1, "error: ftp://example.com/a.zip: only https:// or a local path")
    assert not any(p.is_file() for p in till.d.rglob("a.zip"))

    status, out = probe("download", "D:\\missing.zip", sha(b"abc"), "D:\\c\\a.zip",
                        "--record-waits")
    assert status == 1 and out.startswith("error: D:\\missing.zip: "), out
    assert "wait" not in out

    (till.d / "dest.zip").mkdir()
    status, out = probe("download", "file://D:\\src.zip", sha(b"abc"), "D:\\dest.zip")
    assert status == 1 and out.startswith("error: D:\\dest.zip: "), out
    assert sorted(p.name for p in till.d.iterdir()) == ["c", "dest.zip", "src.zip"]

    assert probe("download", "D:\\src.zip", sha(b"abc"), "D:\\c\\a.zip") == (0, "ok")
    assert (till.d / "c" / "a.zip").read_bytes() == b"abc"


def test_a_partial_past_the_end_of_the_file_starts_again(probe, till, https_server):
    """WinHTTP's side of a 416: a partial longer than the file (kept from an earlier run, under
    the file's current ETag) is answered "past the end", and the download starts from zero."""
    data = bytes(range(256)) * 400
    file = https_server.root / "uv.zip"
    file.write_bytes(data)
    stat = file.stat()
    etag = f'"{stat.st_size:x}-{stat.st_mtime_ns:x}"'
    cache = till.d / "cache"
    cache.mkdir()
    part = cache / f"uv.zip.part-{sha(data)[:16]}"
    part.write_bytes(data + b"more")
    (cache / (part.name + ".validator")).write_text(etag)
    status, out = probe("download", https_server.url("uv.zip"), sha(data), "D:\\cache\\uv.zip",
                        "--record-waits")
    assert (status, out) == (0, "ok")
    assert https_server.requests("uv.zip") == [
        {"range": f"bytes={len(data) + 4}-", "if_range": etag}, {"range": None, "if_range": None}]
    assert (cache / "uv.zip").read_bytes() == data
    assert sorted(p.name for p in cache.iterdir()) == ["uv.zip"]
