"""A run of kestrun.exe from elevation to the held lock: every refusal an operator can meet,
with its exact message, exit status and JSON line, and what is left on the till."""
import json
import os
import re
import time

import pytest

from live_pid import holder, live_process
from test_platform import BELOW_FILE
from till import RULES_ADMINS, RULES_USERS_READ, WHOAMI_UNELEVATED, winpath

NOT_ELEVATED = "not elevated: run kestrun as the admin user (ssh admin@..., or an elevated shell)"
MAKER = "C:\\ProgramData\\Orvanta"
DEPLOY = MAKER + "\\deploy"
LOCK = DEPLOY + "\\lock"


# A new till's gateway needs its terminal, in a dry run as in the real one.
TERMINAL = ("--terminal", "192.168.20.123")


def planned(r):
    """A dry run that got past the lock: status 0, the report's lines and nothing on stderr."""
    # The point-of-sale app would be installed, which stops the till's programs: a reboot.
    return r.status == 0 and r.stderr == "" and r.stdout.endswith("reboot: would be scheduled\n")
OTHER = {"pid": 4242, "started": 1700000000, "token": "0123456789abcdef0123456789abcdef"}

SHA = "0" * 64


def manifest(**over):
    art = {"version": "1.0.0", "url": "x.zip", "sha256": SHA}
    doc = {"schema": 1, "generated_at": "2026-12-01T10:00:00Z",
           "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": SHA},
           "components": {"uv": dict(art), "gateway": dict(art), "startup": dict(art),
                          "bridge": dict(art)}}
    doc.update(over)
    return doc


@pytest.fixture
def local_manifest(till):
    """Writes a manifest beside the till and returns its Windows path (through drive Z:)."""
    written = []

    def write(doc=None, text=None):
        written.append(1)
        path = till.base / f"manifest-{len(written)}.json"
        path.write_text(text if text is not None else json.dumps(doc or manifest()))
        return winpath(path)
    return write


def deploy_dir(till):
    return till.c / "ProgramData" / "Orvanta" / "deploy"


def refusal_line(message, status=2):
    return json.dumps({"deployer": "0.2.1", "error": message, "exit": status, "ok": False,
                       "refused": None}, separators=(",", ":"), ensure_ascii=False) + "\n"


def check_refusal(r, message, status=2, as_json=False):
    assert r.status == status, r
    assert r.stderr == f"kestrun: {message}\n"
    assert r.stdout == (refusal_line(message, status) if as_json else "")


def icacls_lines(till):
    return [c["args"] for c in till.calls("icacls")]


def acl_lines(till):
    return [c["args"] for c in till.calls("acl")]


# The maker's folder readable by users, then the deploy folder the administrators' alone.
LOCK_DOWN_RULES = [[MAKER, RULES_USERS_READ], [DEPLOY, RULES_ADMINS],
                   [MAKER + "\\python", RULES_USERS_READ]]


@pytest.mark.parametrize("as_json", [False, True])
def test_not_elevated_comes_before_everything(till, as_json):
    till.set_tool("whoami", {"stdout": WHOAMI_UNELEVATED})
    args = ["--manifest", "ftp://example/deploy/manifest.json"] + (["--json"] if as_json else [])
    check_refusal(till.kestrun(*args), NOT_ELEVATED, as_json=as_json)
    assert [c["args"] for c in till.calls()] == [["/groups"]]


def test_elevation_needs_the_group_and_exit_zero(till, local_manifest):
    m = local_manifest()
    till.set_tool("whoami", {"stdout": "S-1-16-12288\r\n", "exit": 1})
    check_refusal(till.kestrun("--manifest", m), NOT_ELEVATED)
    till.set_tool("whoami", {"stdout": "Mandatory Label\\System Mandatory Level S-1-16-16384\r\n"})
    assert planned(till.kestrun("--manifest", m, "--dry-run", *TERMINAL))


@pytest.mark.parametrize("as_json", [False, True])
def test_refusals_before_anything_changes(till, local_manifest, as_json):
    """Each refusal of the manifest changes nothing on the till but its record: the deploy folder
    locked down, as a run does first, and the refusal's line in the history."""
    bad_version = manifest()
    bad_version["components"]["startup"]["previous"] = [
        {"version": "1.0.0", "url": "a", "sha256": SHA}, {"version": "1 0", "url": "b", "sha256": SHA}]
    missing = winpath(till.base / "nope.json")
    cases = [
        (["--manifest", "ftp://h/deploy/manifest.json"],
         "ftp://h/deploy/manifest.json: only https:// or a local path"),
        (["--manifest", local_manifest(text='{"schema": 1,')],
         re.compile(r"manifest: .*line 1.* column 13.*")),
        (["--manifest", local_manifest(text=json.dumps(manifest()) + " x")],
         re.compile(r"manifest: .*line 1.*")),
        (["--manifest", local_manifest(manifest(schema=2, components="not even checked"))],
         re.compile(r"manifest: .*")),
        (["--manifest", local_manifest(manifest(schema=2))],
         "manifest schema 2 but this deployer reads 1; publish a matching deployer"),
        (["--manifest", local_manifest(manifest(schema=0, deployer={"version": "", "url": "",
                                                                    "sha256": ""}))],
         "manifest schema 0 but this deployer reads 1; publish a matching deployer"),
        (["--manifest", local_manifest(bad_version)], 'manifest: "1 0" is not a version'),
        (["--manifest", local_manifest(manifest(deployer={"version": "_1", "url": "",
                                                          "sha256": ""}))],
         'manifest: "_1" is not a version'),
    ]
    before = till.files(till.c)
    for args, message in cases:
        args = args + (["--json"] if as_json else [])
        start = time.monotonic()
        r = till.kestrun(*args)
        assert r.status == 2, (args, r)
        text = r.stderr.removeprefix("kestrun: ").rstrip("\n")
        if isinstance(message, str):
            check_refusal(r, message, as_json=as_json)
        else:
            assert message.fullmatch(text), (args, text)
            assert r.stdout == (refusal_line(text) if as_json else "")
        assert time.monotonic() - start < 5, "a local manifest is read once, without waiting"
    added = sorted(set(till.files(till.c)) - set(before))
    assert added == ["ProgramData/Orvanta", "ProgramData/Orvanta/deploy",
                     "ProgramData/Orvanta/deploy/history.jsonl", "ProgramData/Orvanta/python"]
    assert set(before) <= set(till.files(till.c))
    # The deploy folder's rules, set as a run sets them, and nothing outside the maker's folder.
    assert icacls_lines(till) == [] and acl_lines(till)[:3] == LOCK_DOWN_RULES
    assert all(path.startswith(MAKER + "\\") or path == MAKER for path, _ in acl_lines(till))
    lines = [json.loads(x) for x in (deploy_dir(till) / "history.jsonl").read_text().splitlines()]
    assert [(x["exit"], x["refusal"]["exit"]) for x in lines] == [(2, 2)] * len(cases)
    # Bytes that are not UTF-8 are a reading failure of that location.
    raw = till.base / "latin1.json"
    raw.write_bytes(b'{"schema":1,"generated_at":"\xe9t\xe9"}')
    check_refusal(till.kestrun("--manifest", winpath(raw)),
                  f"{winpath(raw)}: stream did not contain valid UTF-8")
    # A local path that does not exist is refused at once, naming the path.
    start = time.monotonic()
    r = till.kestrun("--manifest", missing)
    assert r.status == 2 and r.stderr.startswith(f"kestrun: {missing}: "), r
    assert time.monotonic() - start < 3
    lines = (deploy_dir(till) / "history.jsonl").read_text().splitlines()
    assert len(lines) == len(cases) + 2
    assert json.loads(lines[-1])["refusal"]["error"] == r.stderr.removeprefix("kestrun: ").rstrip()


def test_remote_manifest_is_tried_three_times(till, https_server):
    till.trust_authority(https_server.authority)
    https_server.behave("deploy/manifest.json", "500")
    url = https_server.url("deploy/manifest.json")
    start = time.monotonic()
    r = till.kestrun("--manifest", url, "--json")
    waited = time.monotonic() - start
    assert r.status == 2
    assert r.stderr.startswith(f"kestrun: {url}: "), r.stderr
    assert json.loads(r.stdout)["error"] == r.stderr[len("kestrun: "):].rstrip("\n")
    assert https_server.count("deploy/manifest.json") == 3
    assert 6 <= waited < 20, waited
    # The refusal's record is all the till holds of it.
    [line] = (deploy_dir(till) / "history.jsonl").read_text().splitlines()
    assert json.loads(line)["refusal"] == json.loads(r.stdout)
    assert sorted(p.name for p in deploy_dir(till).iterdir()) == ["history.jsonl"]


def test_remote_manifest_then_lock_and_release(till, https_server):
    till.trust_authority(https_server.authority)
    (https_server.root / "deploy").mkdir()
    (https_server.root / "deploy" / "manifest.json").write_text(json.dumps(manifest()))
    https_server.behave("deploy/manifest.json", ["500", "ok"])
    r = till.kestrun("--manifest", https_server.url("deploy/manifest.json"), "--dry-run",
                     *TERMINAL)
    assert planned(r), r
    assert https_server.count("deploy/manifest.json") == 2
    # The deploy folder was made and locked down; the lock was taken and released again.
    assert acl_lines(till) == LOCK_DOWN_RULES
    assert icacls_lines(till) == []
    assert deploy_dir(till).is_dir()
    assert not (deploy_dir(till) / "lock").exists()


def test_locking_down_failure(till, local_manifest):
    (deploy_dir(till) / "cache").mkdir(parents=True)
    till.env["KESTRUN_ACL_DENY"] = DEPLOY + "\\cache"
    r = till.kestrun("--manifest", local_manifest(), "--json")
    check_refusal(r, f"locking down {DEPLOY}: {DEPLOY}\\cache: setting its access rules: Access "
                     "is denied. (os error 5)", as_json=True)
    assert not (deploy_dir(till) / "lock").exists()
    assert icacls_lines(till) == []


def test_a_link_at_the_deploy_folder_is_refused(till, local_manifest):
    elsewhere = till.c / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "kept.txt").write_text("kept")
    (till.c / "ProgramData" / "Orvanta").mkdir(parents=True)
    os.symlink(elsewhere, deploy_dir(till))
    r = till.kestrun("--manifest", local_manifest(), "--json")
    check_refusal(r, f"{DEPLOY} is a link; refusing to use it", as_json=True)
    # The maker's folder was locked down; nothing went through the link.
    assert acl_lines(till) == LOCK_DOWN_RULES[:1]
    assert icacls_lines(till) == []
    assert sorted(p.name for p in elsewhere.iterdir()) == ["kept.txt"]


def write_lock(till, holder, age_seconds):
    deploy_dir(till).mkdir(parents=True, exist_ok=True)
    lock = deploy_dir(till) / "lock"
    lock.write_text(holder if isinstance(holder, str) else json.dumps(holder, separators=(",", ":")))
    stamp = time.time() - age_seconds
    os.utime(lock, (stamp, stamp))
    return lock


@pytest.mark.parametrize("as_json", [False, True])
def test_a_live_lock_of_another_run_gives_4(till, local_manifest, as_json):
    with live_process(till) as (pid, started):
        other = holder(pid, started)
        lock = write_lock(till, other, 30)
        begun = time.monotonic()
        r = till.kestrun("--manifest", local_manifest(), *(["--json"] if as_json else []))
        took = time.monotonic() - begun
    assert r.status == 4
    message = r.stderr.removeprefix("kestrun: ").rstrip("\n")
    since = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(started))
    shown = re.fullmatch(
        rf"another kestrun is running \(pid {pid} still running, since {since}, last heartbeat "
        r"(\d+) s ago at (\S+)\); C:\\ProgramData\\Orvanta\\deploy\\lock is its lock, taken over "
        r"when its pid has ended or after 600 s without a heartbeat", message)
    assert shown, message
    # The age as read during the run: 30 s plus however long Wine took to get there.
    assert 30 <= int(shown.group(1)) <= 30 + took + 1, message
    assert shown.group(2).endswith("Z"), message
    assert r.stdout == (refusal_line(message, 4) if as_json else "")
    # The deploy folder's permissions were set before the lock was looked at, the lock file
    # taking its rules from the folder again.
    assert acl_lines(till) == LOCK_DOWN_RULES[:2] + [[LOCK, BELOW_FILE]] + LOCK_DOWN_RULES[2:]
    assert icacls_lines(till) == []
    assert json.loads(lock.read_text()) == other
    # The refusal is on record.
    [line] = [json.loads(x) for x in (deploy_dir(till) / "history.jsonl").read_text().splitlines()]
    assert (line["exit"], line["refusal"]["error"]) == (4, message), line


def test_a_lock_whose_pid_is_gone_is_taken_over_at_once(till, local_manifest):
    # Written a moment ago by a run whose process has ended: no wait for the stale age.
    write_lock(till, OTHER, 5)
    r = till.kestrun("--manifest", local_manifest(), "--dry-run", *TERMINAL)
    assert r.status == 0, r
    assert r.stderr == (f"kestrun: took over the lock {LOCK} of a run that ended (pid 4242, since "
                        "2023-11-14T22:13:20Z): no process has that pid any more\n"), r.stderr
    assert not (deploy_dir(till) / "lock").exists()


def test_an_abandoned_lock_is_taken_over(till, local_manifest):
    write_lock(till, "not json", 700)
    r = till.kestrun("--manifest", local_manifest(), "--dry-run", *TERMINAL)
    assert planned(r), r
    assert not (deploy_dir(till) / "lock").exists()


def test_lock_token_adoption(till, local_manifest):
    m = local_manifest()
    r = till.kestrun("--manifest", m, "--lock-token", OTHER["token"])
    assert r.status == 2
    assert r.stderr.startswith(f"kestrun: {LOCK}: "), r.stderr
    lock = write_lock(till, OTHER, 5000)
    r = till.kestrun("--manifest", m, "--lock-token", "f" * 32, "--json")
    check_refusal(r, f"{LOCK}: held by a run that is not the one that started this kestrun",
                  status=4, as_json=True)
    # The right token adopts even an old lock, and an adopted lock is left for its owner.
    r = till.kestrun("--manifest", m, "--lock-token", OTHER["token"], "--dry-run", *TERMINAL)
    assert planned(r), r
    assert json.loads(lock.read_text()) == OTHER
