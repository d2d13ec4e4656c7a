"""--status and --history as an operator meets them: the runs a till made, the installed
versions, another run's lock, a damaged history line, and a till kestrun never ran on."""
import json
import os
import time

import pytest

from published import UV_FILE, UV_VERSION, Published, tz_for_hour, uv_release
from test_engine import HOURS_REASON, uv_archive

TOKEN = "0123456789abcdef0123456789abcdef"


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


def working_uv() -> bytes:
    """uv's own archive, its programs the stand-in."""
    return uv_release()


def run(till, *args, hour=2):
    return till.kestrun(*args, env={"TZ": tz_for_hour(hour)})


def deploy_dir(till):
    return till.c / "ProgramData" / "Orvanta" / "deploy"


def cache_bytes(till):
    cache = deploy_dir(till) / "cache"
    return sum(p.stat().st_size for p in cache.rglob("*") if p.is_file() and not p.is_symlink())


def test_status_and_history_show_an_install_a_refusal_and_a_run_with_nothing_to_do(
        till, published):
    # A uv that tells its version, so that the later runs find it installed.
    till.set_tool("uv", {"by_arg0": {"--version": {"stdout": "uv 0.12.4 (stand-in)\r\n"}}})
    published.add("uv", "0.12.4", working_uv(), "uv-0.12.4.zip")
    url = published.url()
    installed = run(till, "--manifest", url, "--zvt-password", "1234")
    assert installed.status == 0, installed
    # A newer uv offered in shop hours is refused; taken back, there is nothing to do.
    published.add("uv", UV_VERSION, working_uv(), UV_FILE)
    refused = run(till, "--manifest", published.url(), hour=12)
    assert refused.status == 3, refused
    published.add("uv", "0.12.4", working_uv(), "uv-0.12.4.zip")
    nothing = run(till, "--manifest", published.url(), "--json")
    assert nothing.status == 0, nothing

    s = till.kestrun("--status", "--json")
    assert (s.status, s.stderr) == (0, "")
    status = json.loads(s.stdout)
    assert list(status["components"]) == ["uv"]
    assert status["components"]["uv"]["version"] == "0.12.4"
    recorded = json.loads((deploy_dir(till) / "installed.json").read_text())
    assert status["components"]["uv"]["installed_at"] == time.strftime(
        "%Y-%m-%dT%H:%M:%SZ", time.gmtime(recorded["components"]["uv"]["installed_at"]))
    assert (status["lock"], status["reboot_owed"], status["accepted"]) == (None, False, None)
    assert (status["last_run"]["exit"], status["last_run"]["outcome"]) == (0, "nothing changed")
    assert status["cache_bytes"] == cache_bytes(till) > 0

    lines = (deploy_dir(till) / "history.jsonl").read_text().splitlines()
    runs = [json.loads(line) for line in lines]
    assert [r["exit"] for r in runs] == [0, 3, 0]
    assert runs[0]["args"] == ["--manifest", url, "--zvt-password", "***"]
    assert "1234" not in "".join(lines)
    assert runs[2]["report"] == json.loads(nothing.stdout)
    assert runs[1]["refusal"]["refused"] == "business_hours"
    assert status["last_run"]["end"] == runs[2]["end"]

    h = till.kestrun("--history")
    assert (h.status, h.stderr) == (0, "")
    shown = h.stdout.splitlines()
    assert len(shown) == 3
    assert shown[0] == f"{runs[0]['end']}  exit 0  uv installed 0.12.4"
    assert shown[1] == (f"{runs[1]['end']}  exit 3  refused: {HOURS_REASON.format(12)}"
                        "; nothing touched")
    assert shown[2] == f"{runs[2]['end']}  exit 0  nothing changed"
    last = till.kestrun("--history", "1")
    assert last.stdout.splitlines() == shown[2:]

    text = till.kestrun("--status")
    assert text.status == 0
    assert "uv             0.12.4" in text.stdout
    assert "lock           free\n" in text.stdout


@pytest.mark.parametrize("age,stale", [(12, False), (900, True)])
def test_status_shows_the_holder_of_the_lock_and_its_heartbeat(till, age, stale):
    deploy_dir(till).mkdir(parents=True)
    lock = deploy_dir(till) / "lock"
    lock.write_text(json.dumps({"pid": 4242, "started": 1796083200, "token": TOKEN},
                               separators=(",", ":")))
    stamp = time.time() - age
    os.utime(lock, (stamp, stamp))
    r = till.kestrun("--status", "--json")
    assert (r.status, r.stderr) == (0, "")
    held = json.loads(r.stdout)["lock"]
    assert (held["pid"], held["since"], held["stale"]) == (4242, "2026-12-01T00:00:00Z", stale)
    # The run starts a little after the file was stamped.
    assert age <= held["heartbeat_age"] < age + 60
    text = till.kestrun("--status")
    assert "lock           held by pid 4242 since 2026-12-01T00:00:00Z" in text.stdout
    assert ("stale: the next run takes it over" in text.stdout) == stale
    assert lock.exists(), "--status takes nothing over"


def test_a_damaged_history_line_is_skipped_and_the_newest_500_runs_kept(till, published):
    published.add("uv", UV_VERSION, uv_archive(), UV_FILE)
    deploy_dir(till).mkdir(parents=True)
    history = deploy_dir(till) / "history.jsonl"
    earlier = [{"start": f"2026-11-{1 + n // 100:02}T01:00:00Z",
                "end": f"2026-11-{1 + n // 100:02}T01:{n % 100 // 60:02}:{n % 60:02}Z", "exit": 3,
                "refusal": {"error": f"earlier {n}"}} for n in range(599)]
    history.write_text("".join(json.dumps(run) + "\n" for run in earlier) +
                       "{\"end\": \"2026-12\n")
    r = till.kestrun("--history", "2")
    assert (r.status, r.stdout) == (0, "".join(
        f"{run['end']}  exit 3  refused: {run['refusal']['error']}\n" for run in earlier[-2:]))
    # A dry run writes no line; a refused run's line is appended and the oldest dropped.
    dry = run(till, "--manifest", published.url(), "--dry-run")
    assert dry.status == 0, dry
    refused = run(till, "--manifest", published.url(), hour=12)
    assert refused.status == 3, refused
    runs = [json.loads(line) for line in history.read_text().splitlines()]
    assert len(runs) == 500
    assert runs[:499] == earlier[-499:]
    assert runs[499]["refusal"]["refused"] == "business_hours"
    j = till.kestrun("--history", "500", "--json")
    assert [json.loads(line) for line in j.stdout.splitlines()] == runs


def test_a_till_kestrun_never_ran_on_has_an_empty_status(till):
    r = till.kestrun("--status")
    assert (r.status, r.stderr) == (0, "")
    assert r.stdout == ("kestrun has not run on this till: C:\\ProgramData\\Orvanta\\deploy "
                        "does not exist\n")
    j = till.kestrun("--status", "--json")
    assert json.loads(j.stdout)["deployed"] is False
    assert not deploy_dir(till).exists()
    bad = till.kestrun("--status", "--manifest", "x")
    assert bad.status == 2
