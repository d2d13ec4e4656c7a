"""Downloads a shop's line cannot defeat, in whole runs of kestrun.exe in a Wine till (WinHTTP):
a cut download is continued where it stopped, in the same run and in the next; a server without
ranges, a file changed on the server and a corrupt partial file start again; --download-only
fills the cache by day and the night's run installs from it; --max-rate holds a download to its
cap."""
import io
import json
import os
import time
import zipfile

import pytest

from published import UV_FILE, UV_VERSION, Published, sha, tz_for_hour

UV_DIR = ("Program Files", "Orvanta", "uv")


def uv_archive(size: int) -> bytes:
    """uv's own archive, uv.exe, uvx.exe and uvw.exe at its top, as large as uv's are: uv.exe
    holds `size` random bytes (stored, so that the archive is as large), never started here."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("uv.exe", b"MZ" + os.urandom(size))
        z.writestr("uvx.exe", b"uvx program")
        z.writestr("uvw.exe", b"uvw program")
    return buf.getvalue()


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


def run(till, *args, hour=2):
    return till.kestrun(*args, "--json", env={"TZ": tz_for_hour(hour)}, timeout=180)


def cache(till):
    return till.c / "ProgramData" / "Orvanta" / "deploy" / "cache" / "uv" / UV_VERSION


def partials(till):
    folder = cache(till)
    return sorted(p.name for p in folder.iterdir() if ".part-" in p.name) if folder.is_dir() else []


def installed(till) -> bytes:
    return till.c.joinpath(*UV_DIR, "uv.exe").read_bytes()


def uv_exe_of(data: bytes) -> bytes:
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return z.read("uv.exe")


def asked(server) -> list:
    """The Range header of each request for the artifact (None: the whole file)."""
    return [r["range"] for r in server.requests(UV_FILE)]


def first_run_cut_short(till, published, data: bytes, cut: int):
    """A night run whose download is cut after `cut` bytes and then fails: it keeps the partial."""
    published.add("uv", UV_VERSION, data, UV_FILE)
    published.server.behave(UV_FILE, [f"cut:{cut}", "500", "500"])
    r = run(till, "--manifest", published.url())
    assert r.status == 1, r
    assert json.loads(r.stdout)["components"][0]["action"] == "failed"
    assert len(partials(till)) == 2, partials(till)  # the partial and its validator
    assert not till.c.joinpath(*UV_DIR).exists()


def test_a_cut_download_is_continued_in_the_same_run(till, published):
    data = uv_archive(3 << 20)
    published.add("uv", UV_VERSION, data, UV_FILE)
    cut = len(data) * 6 // 10
    published.server.behave(UV_FILE, [f"cut:{cut}", "ok"])
    r = run(till, "--manifest", published.url())
    assert r.status == 0, r
    assert json.loads(r.stdout)["components"][0]["action"] == "installed"
    requests = published.server.requests(UV_FILE)
    assert [q["range"] for q in requests] == [None, f"bytes={cut}-"]
    assert requests[0]["if_range"] is None and requests[1]["if_range"].startswith('"')
    assert published.server.sent(UV_FILE) < 1.3 * len(data)
    assert published.server.sent(UV_FILE) == len(data)
    assert installed(till) == uv_exe_of(data)
    assert (cache(till) / UV_FILE).read_bytes() == data
    assert partials(till) == []


def test_the_next_run_continues_a_partial_download(till, published):
    data = uv_archive(2 << 20)
    cut = len(data) // 3
    first_run_cut_short(till, published, data, cut)
    published.server.behave(UV_FILE, "ok")
    r = run(till, "--manifest", published.url())
    assert r.status == 0, r
    assert asked(published.server) == [None, f"bytes={cut}-", f"bytes={cut}-", f"bytes={cut}-"]
    assert published.server.sent(UV_FILE) == len(data)
    assert installed(till) == uv_exe_of(data)
    assert partials(till) == []


def test_a_server_without_ranges_starts_again(till, published):
    data = uv_archive(2 << 20)
    cut = len(data) * 6 // 10
    published.add("uv", UV_VERSION, data, UV_FILE)
    published.server.behave(UV_FILE, [f"cut:{cut}", "norange"])
    r = run(till, "--manifest", published.url())
    assert r.status == 0, r
    assert asked(published.server) == [None, f"bytes={cut}-"]
    assert published.server.sent(UV_FILE) == cut + len(data)
    assert (cache(till) / UV_FILE).read_bytes() == data
    assert partials(till) == []


def test_a_file_changed_on_the_server_starts_again(till, published):
    """A broken upload is cut part way; the publisher uploads the right file (a new ETag) and the
    next run takes it whole instead of continuing the broken one."""
    data = uv_archive(2 << 20)
    cut = len(data) // 2
    published.add("uv", UV_VERSION, data, UV_FILE)
    broken = bytearray(data)
    broken[100] ^= 0xFF
    (published.server.root / UV_FILE).write_bytes(bytes(broken))
    published.server.behave(UV_FILE, [f"cut:{cut}", "500", "500"])
    r = run(till, "--manifest", published.url())
    assert r.status == 1, r
    old_tag = published.server.requests(UV_FILE)[-1]["if_range"]
    time.sleep(0.01)
    (published.server.root / UV_FILE).write_bytes(data)
    published.server.behave(UV_FILE, "ok")
    r = run(till, "--manifest", published.url())
    assert r.status == 0, r
    last = published.server.requests(UV_FILE)[-1]
    assert last == {"range": f"bytes={cut}-", "if_range": old_tag}
    assert published.server.sent(UV_FILE) == cut + len(data)
    assert (cache(till) / UV_FILE).read_bytes() == data
    assert installed(till) == uv_exe_of(data)


def test_a_corrupt_partial_fails_its_digest_once_and_is_discarded(till, published):
    data = uv_archive(2 << 20)
    cut = len(data) // 2
    first_run_cut_short(till, published, data, cut)
    [part] = [cache(till) / n for n in partials(till) if not n.endswith(".validator")]
    spoilt = bytearray(part.read_bytes())
    spoilt[1000] ^= 0xFF
    part.write_bytes(bytes(spoilt))
    published.server.behave(UV_FILE, "ok")
    r = run(till, "--manifest", published.url())
    assert r.status == 0, r
    assert asked(published.server)[3:] == [f"bytes={cut}-", None]
    assert (cache(till) / UV_FILE).read_bytes() == data
    assert installed(till) == uv_exe_of(data)
    assert partials(till) == []


def test_download_only_at_noon_then_the_night_run_installs(till, published):
    data = uv_archive(1 << 20)
    published.add("uv", UV_VERSION, data, UV_FILE)
    url = published.url()
    r = run(till, "--manifest", url, "--download-only", hour=12)
    assert (r.status, r.stderr) == (0, ""), r
    report = json.loads(r.stdout)
    assert report["components"][0] == {"name": "uv", "before": None, "after": UV_VERSION,
                                       "action": "downloaded", "error": None}
    assert [c["action"] for c in report["components"][1:]] == ["skipped"] * 3
    assert (report["ok"], report["dry_run"], report["reboot"]) == (True, False, "not needed")
    assert (cache(till) / UV_FILE).read_bytes() == data
    assert not till.c.joinpath(*UV_DIR).exists()
    deploy = cache(till).parents[2]
    assert not (deploy / "installed.json").exists()
    # The maker's, the deploy and the Python folder locked down; nothing else run.
    assert [c["tool"] for c in till.calls()] == ["whoami", "acl", "acl", "acl"]

    again = run(till, "--manifest", url, "--download-only", hour=12)
    assert again.status == 0, again
    assert json.loads(again.stdout)["components"][0]["action"] == "cached"

    night = run(till, "--manifest", url)
    assert night.status == 0, night
    assert json.loads(night.stdout)["components"][0]["action"] == "installed"
    assert published.server.count(UV_FILE) == 1
    assert published.server.count("manifest.json") == 3
    assert installed(till) == uv_exe_of(data)


def test_a_failed_download_only_run_exits_1(till, published):
    published.add("uv", UV_VERSION, uv_archive(1000), UV_FILE)
    published.server.behave(UV_FILE, "500")
    r = run(till, "--manifest", published.url(), "--download-only", hour=12)
    assert r.status == 1, r
    entry = json.loads(r.stdout)["components"][0]
    assert (entry["action"], entry["error"]) == (
        "failed", f"{published.server.url(UV_FILE)}: HTTP status 500")
    assert not till.c.joinpath(*UV_DIR).exists()


def test_max_rate_holds_a_download_to_its_cap(till, published):
    """8 MiB at 1 MiB/s: each one-second window holds at most 1 MiB, so at least 7 s go by."""
    data = uv_archive(8 << 20)
    published.add("uv", UV_VERSION, data, UV_FILE)
    start = time.monotonic()
    r = run(till, "--manifest", published.url(), "--download-only", "--max-rate", "1M", hour=12)
    took = time.monotonic() - start
    assert r.status == 0, r
    assert (cache(till) / UV_FILE).read_bytes() == data
    assert took >= 6, took
