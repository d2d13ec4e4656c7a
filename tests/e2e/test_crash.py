"""A whole deployment ended at each point where kestrun changes the till, then run again.

kestrun_crash.exe is kestrun with every change it makes numbered (each file created, renamed or
removed, each folder made, each child process started, each shortcut, right, firewall rule and
reboot). One run lists the points; then, for every point in turn (dealt over a few tests that
may run side by side, each listing the points anew) and on a till put back to the same start, a run is ended just before that point (as if the power went off for the process),
and the till is checked as it was left and after the next runs: a run that finds the dead run's
lock is refused with status 4 until the lock is stale (the test ages the lock file as 600 s of
waiting would), and the run after that must bring the till to the manifest's state. The table of
points and outcomes is printed (pytest -s) and is the assertion's message.

The start: a till at night running release 1.3.0 of the point-of-sale app with the day's sales
in its folder, gateway 2.2.0 with a gateway.toml a person wrote (a comment of theirs, two keys
missing, no terminal id), a scale but no bridge, and no uv. The manifest brings uv 0.12.5 (uv's
own archive, its programs the stand-in), gateway 2.3.0, startup 1.4.0 and bridge 0.9.2 (packaged
projects with their locks), so every kind of change happens in one run.
"""
import json
import os
import re
import shutil
import threading
import time
import tomllib
from concurrent.futures import ThreadPoolExecutor

import pytest

from published import UV_FILE, UV_VERSION, UV_VERSION_OUTPUT, app_files, uv_release
from test_apps_install import BRIDGE, POS, archive, host, tree
from test_engine import Published, sha, tz_for_hour
from till import BUILD, FAKE_TOOL, KESTRUN_EXE, Till, winpath

CRASH_EXE = BUILD / "src" / "kestrun_crash.exe"
CRASHED = 86
LOCKED = 4
DEPLOY = "C:\\ProgramData\\Orvanta\\deploy"
USER = "C:\\Users\\wintec"
PROGRAM = "C:\\Program Files\\Orvanta\\payment_gateway\\payment_gateway.exe"
CONFIG = "C:\\ProgramData\\Orvanta\\payment_gateway\\gateway.toml"
UV = "C:\\Program Files\\Orvanta\\uv"
OLD_GATEWAY = b"payment gateway 2.2.0"
OLD_POS = {**app_files("startup", "1.3.0", {"config.py": b"old config"}),
           "sales.db": b"today's sales"}
# What a person wrote: their comment, and neither the receipts nor the status key of a new file.
PERSON_CONFIG = (
    "# Terminal moved to the counter on 3 November; ask Jana before changing it.\n"
    "[gateway]\n"
    "listen = \"127.0.0.1:9310\"\n"
    "database = \"gateway.sqlite\"\n"
    "\n"
    "[channels.kasse1]\n"
    "terminal = \"192.168.20.123:20007\"\n"
    "\n"
    "[channels.kasse1.driver.zvt.setup]\n"
    "password = 1234\n")
WANT = {"uv": UV_VERSION, "gateway": "2.3.0", "startup": "1.4.0", "bridge": "0.9.2"}
# The points are dealt to SHARDS tests (point n to shard (n - 1) % SHARDS), so that the test
# workers that run side by side (pytest -n) share them out. Run without workers, each shard's
# tills work through its points two side by side (the machine has two cores); with workers,
# the workers are the parallelism and each shard has one till.
SHARDS = 4
WORKERS = 1 if os.environ.get("PYTEST_XDIST_WORKER") else 2
# Whatever point a run died at, the next run finds the same thing: a lock whose heartbeat is
# fresh. So the refusal it gives is asked for at every eighth point only; at every point the
# lock is then aged and the next run must proceed.
REFUSAL_EVERY = 8


def set_up(till: Till) -> None:
    """The till as every run of this test finds it."""
    for place in ["C:\\ProgramData\\Orvanta", "C:\\Program Files\\Orvanta", USER]:
        shutil.rmtree(host(till, place), ignore_errors=True)
    for entry in till.d.iterdir():
        shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
    till.log_file.unlink(missing_ok=True)
    live = host(till, USER + "\\startup")
    for name, data in OLD_POS.items():
        (live / name).parent.mkdir(parents=True, exist_ok=True)
        (live / name).write_bytes(data)
    (live / ".venv").mkdir()
    (live / ".venv" / "pyvenv.cfg").write_bytes(b"home = old")
    kassen = host(till, USER + "\\pos_config\\kassen")
    kassen.mkdir(parents=True)
    (kassen / "Kasse 1.toml").write_bytes(b"[pos]\n")
    program = host(till, PROGRAM)
    program.parent.mkdir(parents=True)
    program.write_bytes(OLD_GATEWAY)
    config = host(till, CONFIG)
    config.parent.mkdir(parents=True)
    config.write_bytes(PERSON_CONFIG.encode())
    state = host(till, DEPLOY + "\\installed.json")
    state.parent.mkdir(parents=True)
    state.write_text(json.dumps({"site": "shop-7", "components": {
        "gateway": {"version": "2.2.0", "sha256": sha(OLD_GATEWAY), "installed_at": 1},
        "startup": {"version": "1.3.0", "sha256": "0" * 64, "installed_at": 1}}}))
    (till.d / "WintecWaagen").mkdir()
    till.set_tool("payment_gateway", {"stdout": "kasse1\tZVT 9.0\t40917735\r\n"})
    # The stand-in uv names the release it belongs to, as the real one does.
    till.set_tool("uv", {"by_arg0": {"--version": {"stdout": UV_VERSION_OUTPUT}}})


def content(path) -> bytes | None:
    try:
        return path.read_bytes()
    except OSError:
        return None


def crash_run(till: Till, url: str, points_log, at: int | None = None):
    env = {"TZ": tz_for_hour(2), "KESTRUN_CRASH_LOG": winpath(points_log)}
    if at is not None:
        env["KESTRUN_CRASH_AT"] = str(at)
    # A run that started logs its first point (the lock-down) or says on standard error why it
    # stopped before it; a start without either is made again (Till.run_exe).
    return till.run_exe(CRASH_EXE, "--manifest", url, "--json", env=env, timeout=300,
                        ran=points_log.exists)


def read_points(points_log) -> list[tuple[str, str]]:
    """The points a run passed; none when it wrote no log (it did not start)."""
    if not points_log.exists():
        return []
    rows = [line.split("\t") for line in points_log.read_text(encoding="utf-8").splitlines()]
    return [(kind, what) for _, kind, what in rows]


def same_point(a: tuple[str, str], b: tuple[str, str]) -> bool:
    """The same change: a download's temporary name and the name the lock file is moved to
    before it is removed carry the process id, nothing else may differ."""
    def plain(p):
        return p[0], re.sub(r"\.(part|gone)-\d+", ".\\1-PID", p[1])
    return plain(a) == plain(b)


def lines_in_order(text: str, within: str) -> bool:
    """Whether every line of `text` is in `within`, in the same order."""
    rest = iter(within.splitlines())
    return all(any(line == other for other in rest) for line in text.splitlines())


def check_left(till: Till, notes: list[str]) -> list[str]:
    """What is wrong with the till as a killed run left it (empty: nothing); what an operator
    would notice until the next run goes to `notes`."""
    faults = []
    state_file = host(till, DEPLOY + "\\installed.json")
    try:
        state = json.loads(state_file.read_text())["components"]
    except (OSError, ValueError, KeyError) as e:
        return [f"installed.json is not whole: {e}"]
    # A record of the new release only once it is live; the old record may lag behind a new
    # release that is live but not yet recorded (the next run installs it again).
    new = FAKE_TOOL.read_bytes()
    uv = [content(host(till, UV + "\\" + p)) for p in ("uv.exe", "uvw.exe")]
    if "uv" in state and (state["uv"]["version"] != UV_VERSION or uv != [new, new]):
        faults.append("installed.json names a uv that is not there")
    if uv[0] == new and uv[1] != new:
        faults.append("uv.exe is new but uvw.exe is not: the next run sees uv as installed")
    program = content(host(till, PROGRAM))
    gateway = state.get("gateway", {}).get("version")
    if gateway == "2.3.0" and program != new:
        faults.append("installed.json names a gateway that is not there")
    if program is None:
        notes.append("gateway program missing (kept as .old)")
    if gateway not in ("2.2.0", "2.3.0"):
        faults.append(f"installed.json names gateway {gateway}")
    for app, new, files in [("startup", "1.4.0", POS), ("bridge", "0.9.2", BRIDGE)]:
        folder = host(till, USER + ("\\startup" if app == "startup" else "\\scale_bridge"))
        have = tree(folder) if folder.is_dir() else {}
        if state.get(app, {}).get("version") == new and any(
                have.get(k) != v for k, v in files.items()):
            faults.append(f"installed.json names {app} {new} but it is not live")
    # The running point-of-sale release, with the day's sales, is live or kept whole as ".old"
    # (only between the two renames of the swap); so is the new one once it is in place.
    live = host(till, USER + "\\startup")
    old = host(till, USER + "\\startup.old")
    if live.is_dir():
        if tree(live).get("sales.db") != b"today's sales":
            faults.append("the live point-of-sale folder lost the day's sales")
    elif old.is_dir() and tree(old).get("sales.db") == b"today's sales":
        notes.append("point-of-sale folder missing (kept whole as .old)")
    else:
        faults.append("no point-of-sale release is live or kept")
    text = (content(host(till, CONFIG)) or b"").decode()
    if text != PERSON_CONFIG and not (lines_in_order(PERSON_CONFIG, text) and
                                      "receipts = \"Terminal\"" in text and text.endswith("\n")):
        faults.append("gateway.toml is neither as it was nor completed")
    return faults


def check_final(till: Till, report: dict, notes: list[str] | None = None) -> list[str]:
    """What is wrong with the till after the run that followed the killed one."""
    faults = []
    if not report.get("ok"):
        faults.append("report not ok: " + json.dumps(report["components"]))
    state = json.loads(host(till, DEPLOY + "\\installed.json").read_text())["components"]
    versions = {k: v["version"] for k, v in state.items()}
    # uv is planned from what uv.exe says, not from the record: a run killed after uv was in
    # place but before it was recorded leaves it unrecorded, and the next run finds it unchanged.
    if "uv" not in versions and notes is not None:
        versions["uv"] = UV_VERSION
        notes.append("uv in place but not recorded")
    if versions != WANT:
        faults.append(f"installed.json: {state}")
    if [content(host(till, UV + "\\" + p)) for p in ("uv.exe", "uvw.exe", "uvx.exe")] != [
            FAKE_TOOL.read_bytes()] * 3:
        faults.append("uv.exe, uvw.exe and uvx.exe are not the new ones")
    if content(host(till, PROGRAM)) != FAKE_TOOL.read_bytes():
        faults.append("the gateway program is not the new one")
    if tree(host(till, USER + "\\startup")) != {**POS, "sales.db": b"today's sales"}:
        faults.append("the point-of-sale folder is not the new release with the day's sales")
    if tree(host(till, USER + "\\scale_bridge")) != BRIDGE:
        faults.append("the bridge folder is not the new release")
    text = host(till, CONFIG).read_text()
    config = tomllib.loads(text)
    setup = config["channels"]["kasse1"]["driver"]["zvt"]["setup"]
    if not lines_in_order(PERSON_CONFIG, text) or setup.get("terminal_id") != 40917735 or \
            setup.get("receipts") != "Terminal":
        faults.append("gateway.toml is not the person's file completed")
    if any(p.name.startswith("lock") for p in host(till, DEPLOY).iterdir()):
        faults.append("a lock file is left")
    owed = host(till, DEPLOY + "\\reboot_owed.json")
    if report.get("reboot") == "scheduled in 20s" and owed.exists():
        faults.append("the reboot is scheduled but still marked owed")
    return faults


def age_lock_files(till: Till) -> None:
    """What 600 s of waiting would do: the dead run's lock (and a takeover guard) grows stale."""
    then = time.time() - 601 - 60
    for p in host(till, DEPLOY).iterdir():
        if p.name.startswith("lock"):
            os.utime(p, (then, then))


def one_point(till: Till, url: str, n: int, point: tuple[str, str]) -> dict:
    log = till.base / f"points-{n}.log"
    row = {"n": n, "kind": point[0], "what": point[1], "faults": [], "notes": []}
    try:
        set_up(till)
        return checked_point(till, url, log, row)
    except Exception as e:  # one point's surprise is that point's outcome, not the test's end
        row["faults"].append(f"{type(e).__name__}: {e}")
        return row


def checked_point(till: Till, url: str, log, row: dict) -> dict:
    n, point = row["n"], (row["kind"], row["what"])
    crashed = crash_run(till, url, log, at=n)
    seen = read_points(log)
    if crashed.status != CRASHED or not seen or not same_point(seen[-1], point):
        row["faults"].append(f"not ended at this point: status {crashed.status}, last point "
                             f"{seen[-1] if seen else None}; {crashed.stderr.strip()[-300:]}")
        return row
    row["faults"] += check_left(till, row["notes"])
    lock = host(till, DEPLOY + "\\lock")
    row["locked"] = lock.exists()
    if row["locked"] and n % REFUSAL_EVERY == 1:
        # The killed run's pid has ended: its fresh lock is taken over at once, with a note, and
        # that next run is the one that mends the till.
        again = till.run_exe(KESTRUN_EXE, "--manifest", url, "--json",
                             env={"TZ": tz_for_hour(2)}, timeout=300)
        row["refused"] = again.status
        if again.status == LOCKED or "took over the lock" not in again.stderr:
            row["faults"].append(f"a fresh dead lock gave {again.status}: {again.stderr}")
    else:
        if row["locked"]:
            age_lock_files(till)
        again = till.run_exe(KESTRUN_EXE, "--manifest", url, "--json",
                             env={"TZ": tz_for_hour(2)}, timeout=300)
    row["status"] = again.status
    try:
        report = json.loads(again.stdout)
    except ValueError:
        row["faults"].append(f"no report: {again.status} {again.stderr.strip()}")
        return row
    row["reboot"] = report.get("reboot")
    # The gateway's release needs a reboot: the killed run scheduled it, or the next run must
    # (the owed mark outlives a run killed after its last save).
    if row["reboot"] != "scheduled in 20s":
        if any(kind == "reboot" for kind, _ in seen[:-1]):
            row["notes"].append("reboot scheduled by the killed run")
        else:
            row["faults"].append("the reboot owed was not scheduled by the next run")
    row["faults"] += check_final(till, report, row["notes"])
    return row


def table(rows: list[dict], seconds: float, shard: int, points: int) -> str:
    out = [f"{len(rows)} of {points} change points (shard {shard + 1} of {SHARDS}) in "
           f"{seconds:.0f} s ({WORKERS} tills side by side)",
           f"{'n':>3}  {'change':<11} {'lock':<6} {'rerun':<5} {'reboot':<17} outcome  what"]
    for r in rows:
        locked = ("dead" if r.get("locked") else "-") + (f",{r['refused']}" if "refused" in r else "")
        outcome = "; ".join(r["faults"]) or "converged"
        if r["notes"]:
            outcome += " (" + "; ".join(r["notes"]) + ")"
        out.append(f"{r['n']:>3}  {r['kind']:<11} {locked:<6} {str(r.get('status', '-')):<5} "
                   f"{str(r.get('reboot', '-')):<17} {outcome}  {r['what']}")
    return "\n".join(out)


@pytest.fixture
def tills(tmp_path, test_authority):
    made = []
    try:
        for i in range(WORKERS):
            (tmp_path / f"till{i}").mkdir()
            t = Till(tmp_path / f"till{i}")
            made.append(t)
            t.trust_authority(test_authority)
        yield made
    finally:
        for t in made:
            t.close()


@pytest.mark.long
@pytest.mark.parametrize("shard", range(SHARDS))
def test_a_run_killed_at_any_change_converges_on_the_next_run(tills, https_server, shard):
    if not CRASH_EXE.exists():
        pytest.fail(f"{CRASH_EXE} is missing: build the windows preset")
    published = Published(https_server)
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.add("gateway", "2.3.0", FAKE_TOOL.read_bytes(), "payment_gateway.exe", reboot=True)
    published.add("startup", "1.4.0", archive(POS), "pos-1.4.0.zip")
    published.add("bridge", "0.9.2", archive(BRIDGE), "bridge-0.9.2.zip")
    url = published.url()

    # The points, from a run that is not ended; it must itself bring the till to the manifest.
    first = tills[0]
    set_up(first)
    listing = first.base / "points.log"
    whole = crash_run(first, url, listing)
    assert whole.status == 0, whole
    assert check_final(first, json.loads(whole.stdout)) == []
    points = read_points(listing)
    assert points and points[0][0] == "lock down", points[:3]

    started = time.monotonic()
    free = list(tills)
    free_lock = threading.Lock()

    def work(item):
        with free_lock:
            till = free.pop()
        try:
            return one_point(till, url, *item)
        finally:
            with free_lock:
                free.append(till)

    mine = [(n, point) for n, point in enumerate(points, start=1) if (n - 1) % SHARDS == shard]
    with ThreadPoolExecutor(WORKERS) as pool:
        rows = list(pool.map(work, mine))
    text = table(rows, time.monotonic() - started, shard, len(points))
    print("\n" + text)
    assert not any(r["faults"] for r in rows), text
