"""The Ansible roll-out (deploy/ansible) run for real against Wine tills on this machine: one
playbook run over several tills, each ending in another exit status of kestrun.exe, and what the
role makes of each, down to the batch that never starts because too many tills failed; a dry-run
pass that reaches every till however many fail; the -e forms of the list and mapping variables."""
from __future__ import annotations

import base64
import csv
import hashlib
import json
import os
import re
import shlex
import subprocess
import threading
from contextlib import ExitStack
from pathlib import Path

import pytest

from gateway_server import payment
from live_pid import holder, live_process
from published import UV_FILE, UV_VERSION, sha, tz_for_hour
from test_engine import uv_archive
from test_publish import TEST_KEY_ID, publish
from test_signed import KEYS, SIGNED_EXE, TEST_KEY, signature_line
from till import BUILD, KESTRUN_EXE, ROOT, Till, winpath

ANSIBLE = ROOT / "deploy" / "ansible"
PLAYBOOK = ANSIBLE / "deploy-tills.yml"
LOCK_HOLDER = {"pid": 4242, "started": 1700000000, "token": "0123456789abcdef0123456789abcdef"}
RETRIES = 2
# A newer build of kestrun (the hand-over's test program), told apart from KESTRUN_EXE by its
# version.
NEXT_EXE = BUILD / "src" / "kestrun_next.exe"
NEXT_VERSION = "0.2.2+next"
SIGNED_TWO_EXE = BUILD / "src" / "kestrun_signed_two.exe"


def playbook(tmp, *args: str, timeout: int = 400):
    """ansible-playbook with the JSON callback, stopped (children and all) after `timeout`."""
    run_env = dict(os.environ, ANSIBLE_STDOUT_CALLBACK="ansible.posix.json",
                   ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                   ANSIBLE_LOCAL_TEMP=str(tmp / "ansible-local"),
                   ANSIBLE_REMOTE_TEMP=str(tmp / "ansible-remote"))
    return subprocess.run(["timeout", "-k", "10", str(timeout), "ansible-playbook", *args],
                          env=run_env, cwd=ANSIBLE, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout + 30)


def test_the_playbook_passes_a_syntax_check(tmp_path):
    r = playbook(tmp_path, "--syntax-check", "-i", "localhost,", str(PLAYBOOK), timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


def results(out: dict, task: str) -> dict:
    """Each host's last result of the task named `task`, skipped ones left out."""
    found = {}
    for play in out["plays"]:
        for t in play["tasks"]:
            if t["task"]["name"].split(" : ")[-1] == task:
                for host, result in t["hosts"].items():
                    if not result.get("skipped"):
                        found[host] = result
    return found


def manifest_file(base, components: dict) -> str:
    doc = {"schema": 1, "generated_at": "2026-12-01T10:00:00Z",
           "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": "0" * 64},
           "components": components}
    path = base / "manifest.json"
    path.write_text(json.dumps(doc))
    return winpath(path)


def gateway_config(till, gw):
    folder = till.c / "ProgramData" / "Orvanta" / "payment_gateway"
    folder.mkdir(parents=True)
    (folder / "gateway.toml").write_text(f'[gateway]\nlisten = "{gw.addr}"\n')


def test_a_roll_out_over_tills_with_every_outcome(tmp_path, gateway):
    uv = uv_archive()
    (tmp_path / UV_FILE).write_bytes(uv)
    with_uv = manifest_file(tmp_path, {"uv": {"version": UV_VERSION, "sha256": sha(uv),
                                              "url": winpath(tmp_path / UV_FILE)}})
    names = ["done", "failed", "refused", "later", "busy", "hours"]
    tills = {}
    ended = threading.Event()
    alive = ExitStack()
    try:
        for name in names:
            (tmp_path / name).mkdir()
            tills[name] = Till(tmp_path / name)
        # later: a payment is in flight at the first try and over by the next.
        gw = gateway(records=[payment("sale", "T1", "kasse1", 1250)])
        gateway_config(tills["later"], gw)

        def end_payment():
            gw.wait_sessions(1, timeout=300)
            gw.records = []
        threading.Thread(target=end_payment, daemon=True).start()
        # busy: another run's lock, its heartbeat kept fresh however slowly the runs go, its
        # pid a process that lives as long as the playbook runs.
        busy_holder = holder(*alive.enter_context(live_process(tills["busy"], 900)))
        lock = tills["busy"].c / "ProgramData" / "Orvanta" / "deploy" / "lock"
        lock.parent.mkdir(parents=True)
        lock.write_text(json.dumps(busy_holder))

        def heartbeat():
            while not ended.wait(10):
                os.utime(lock)
        threading.Thread(target=heartbeat, daemon=True).start()
        # refused: a till that already has a kestrun.exe keeps it.
        kept = tills["refused"].install(KESTRUN_EXE, "C:\\kestrun\\kestrun.exe")

        host_vars = {
            "done": {"kestrun_manifest": with_uv, "kestrun_site": "north",
                     "kestrun_versions": {"uv": UV_VERSION, "startup": "1.3.0"}},
            "failed": {"kestrun_manifest": manifest_file(tmp_path / "failed", {}),
                       "kestrun_only": ["uv"]},
            "refused": {"kestrun_manifest": winpath(tmp_path / "nowhere.json")},
            "later": {"kestrun_manifest": with_uv, "kestrun_wait_idle": "0"},
            "busy": {"kestrun_manifest": with_uv},
            # hours: 12:00 till time, and uv to install: refused for shop hours.
            "hours": {"kestrun_manifest": with_uv},
        }
        hosts = {}
        for name, till in tills.items():
            env = till.wine_env({"TZ": tz_for_hour(12 if name == "hours" else 2)})
            hosts[name] = dict(host_vars[name], kestrun_exe_path=str(till.c / "kestrun" /
                                                                     "kestrun.exe"),
                               kestrun_environment={k: env[k] for k in [
                                   "WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "TZ",
                                   "KESTRUN_FAKE_LOG", "KESTRUN_FAKE_DIR"]})
        # A till of the next batch, which the failures of the first must keep from starting.
        hosts["next"] = {"kestrun_exe_path": str(tmp_path / "next" / "kestrun.exe"),
                         "kestrun_manifest": with_uv}
        inventory = tmp_path / "inventory.json"
        inventory.write_text(json.dumps({"tills": {"hosts": hosts, "vars": {
            "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
            "kestrun_windows": False, "kestrun_report_dir": str(tmp_path / "reports"),
            "kestrun_stopped_file": str(tmp_path / "roll-out-stopped.txt"),
            "kestrun_exe_source": str(KESTRUN_EXE), "kestrun_retries": RETRIES,
            "kestrun_retry_delay": 1, "kestrun_run_timeout": 240}}}))
        r = playbook(tmp_path, "-i", str(inventory), str(PLAYBOOK), "-e", "kestrun_batch=6",
                     "-e", "kestrun_max_fail_percentage=50", "-e", "kestrun_command_prefix=[wine]",
                     "-f", "6")
    finally:
        ended.set()
        alive.close()
        for till in tills.values():
            till.close()

    assert r.returncode == 2, r.stdout[-3000:] + r.stderr[-3000:]
    (tmp_path / "ansible.json").write_text(r.stdout)  # kept with the test's files
    out = json.loads(r.stdout)
    failures = {host: s["failures"] for host, s in out["stats"].items()}
    assert failures == {"done": 0, "failed": 1, "refused": 1, "later": 0, "busy": 1,
                        "hours": 1}, failures
    argv = {h: res["ansible_facts"]["kestrun_argv"]
            for h, res in results(out, "Build the command line").items()}
    assert argv["done"] == ["wine", hosts["done"]["kestrun_exe_path"], "--json",
                            "--manifest", with_uv, "--site", "north",
                            "--version", f"uv={UV_VERSION}", "--version", "startup=1.3.0"]
    assert argv["failed"][2:] == ["--json", "--manifest", hosts["failed"]["kestrun_manifest"],
                                  "--only", "uv"]
    assert argv["later"][-2:] == ["--wait-idle", "0"]
    runs = results(out, "Run kestrun")
    assert {h: res["rc"] for h, res in runs.items()} == {
        "done": 0, "failed": 1, "refused": 2, "later": 0, "busy": 4, "hours": 3}
    # Tried again only while the refusal may pass (not shop hours), and as often as asked: each
    # run of kestrun asks whoami once.
    assert {h: len(t.calls("whoami")) for h, t in tills.items()} == {
        "done": 1, "failed": 1, "refused": 1, "later": 2, "busy": RETRIES + 1, "hours": 1}

    # Done: the report's lines, with the options of the host's variables applied.
    done = results(out, "Done")
    assert done["done"]["msg"] == ["done", "uv: installed", "gateway: skipped", "startup: skipped",
                                   "bridge: skipped", "reboot: not needed"]
    assert done["done"]["changed"] and done["later"]["changed"]
    state = json.loads((tills["done"].c / "ProgramData" / "Orvanta" / "deploy" /
                        "installed.json").read_text())
    assert state["site"] == "north" and state["components"]["uv"]["version"] == UV_VERSION
    assert (tills["later"].c / "Program Files" / "Orvanta" / "uv" / "uvw.exe").exists()
    assert len(gw.sessions) == 2

    # The failures, each with what an operator needs to read.
    failed = results(out, "Failed")["failed"]["msg"]
    assert failed[:3] == ["failed", "uv: not in the manifest", "reboot: not needed"], failed
    assert json.loads(failed[3].removeprefix("report: "))["ok"] is False
    refused = results(out, "Refused")["refused"]["msg"]
    assert refused.startswith(f"refused: {winpath(tmp_path / 'nowhere.json')}: "), refused
    later = results(out, "Try again later")["busy"]["msg"]
    assert later.startswith(f"try again later (another run, still after {RETRIES + 1} attempts): "
                            f"another kestrun is running (pid {busy_holder['pid']} still running, "
                            ), later
    assert json.loads(lock.read_text()) == busy_holder
    hours = results(out, "Try again later")["hours"]["msg"]
    assert hours.startswith("try again later (business_hours, not tried again: "), hours
    assert "within business hours" in hours, hours

    # Every till's JSON line, as kestrun printed it, kept on the controller.
    assert saved_reports(tmp_path / "reports") == {
        h: [res["stdout_lines"][-1]] for h, res in runs.items()}
    assert json.loads(saved_reports(tmp_path / "reports")["hours"][0])["refused"] == \
        "business_hours"

    # kestrun.exe was copied where it was missing and left alone where it was not.
    for name in ["done", "failed", "later", "busy", "hours"]:
        assert (tills[name].c / "kestrun" / "kestrun.exe").read_bytes() == KESTRUN_EXE.read_bytes()
    assert results(out, "Copy kestrun.exe").keys() == {"done", "failed", "later", "busy", "hours"}
    assert kept.stat().st_ino == (tills["refused"].c / "kestrun" / "kestrun.exe").stat().st_ino
    # Four of six failed, more than 50 %: the next batch never started, and the output and a file
    # on the controller say which batch stopped it and which tills it left.
    assert "next" not in out["stats"] and not (tmp_path / "next").exists()
    stopped = (tmp_path / "roll-out-stopped.txt").read_text().splitlines()
    assert stopped[0].endswith(" after batch 1: 4 of its 6 till(s) failed, more than "
                               "kestrun_max_fail_percentage allows"), stopped
    named = dict(line.split(": ", 1) for line in stopped[1:])
    assert set(named["batch 1"].split(", ")) == set(names), named
    assert set(named["failed in batch 1"].split(", ")) == {"failed", "refused", "busy", "hours"}
    assert named["never started (1)"] == "next"
    assert "kestrun: never started (1): next\n" in r.stderr, r.stderr[-3000:]


def saved_reports(folder) -> dict:
    """The report files of a folder by till: {till: [each file's one line]}, the names checked."""
    found: dict[str, list] = {}
    for f in sorted(folder.iterdir()):
        m = re.fullmatch(r"(.+)\.(\d{8}T\d{6}\.\d{6}Z)\.json", f.name)
        assert m, f.name
        text = f.read_text()
        assert text.endswith("\n") and text.count("\n") == 1, text
        found.setdefault(m[1], []).append(text.rstrip("\n"))
    return found


def test_a_dry_run_pass_reaches_every_till_however_many_fail(tmp_path):
    """A batch of one and no failure allowed: a roll-out would stop after the first till; a dry
    run goes on to the end. The list and mapping variables come as -e key=value text. A dry run
    copies nothing, not even when asked to replace a till's kestrun.exe: it runs the one the
    till has (here a newer build), and a till without one is named as such."""
    uv = uv_archive()
    (tmp_path / UV_FILE).write_bytes(uv)
    with_uv = manifest_file(tmp_path, {"uv": {"version": UV_VERSION, "sha256": sha(uv),
                                              "url": winpath(tmp_path / UV_FILE)}})
    (tmp_path / "till").mkdir()
    till = Till(tmp_path / "till")
    try:
        # Four hosts in one Wine till, run one at a time (-f 1): two refused, one planned by the
        # kestrun.exe it has, one without any.
        hosts = {name: {"kestrun_exe_path": str(till.c / name / "kestrun.exe")}
                 for name in ["a-refused", "b-refused", "c-planned", "d-none"]}
        for name in ["a-refused", "b-refused"]:
            hosts[name]["kestrun_manifest"] = winpath(tmp_path / "nowhere.json")
            till.install(KESTRUN_EXE, f"C:\\{name}\\kestrun.exe")
        hosts["c-planned"]["kestrun_manifest"] = with_uv
        hosts["d-none"]["kestrun_manifest"] = with_uv
        own = till.install(NEXT_EXE, "C:\\c-planned\\kestrun.exe")
        before = till.files(till.c)
        env = till.wine_env({"TZ": tz_for_hour(12)})
        environment = {k: env[k] for k in ["WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "TZ",
                                           "KESTRUN_FAKE_LOG", "KESTRUN_FAKE_DIR"]}
        inventory = tmp_path / "inventory.json"
        inventory.write_text(json.dumps({"tills": {"hosts": hosts, "vars": {
            "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
            "kestrun_windows": False, "kestrun_exe_source": str(KESTRUN_EXE),
            "kestrun_report_dir": str(tmp_path / "reports"),
            "kestrun_stopped_file": str(tmp_path / "roll-out-stopped.txt"),
            "kestrun_run_timeout": 240}}}))
        r = playbook(tmp_path, "-i", str(inventory), str(PLAYBOOK), "-f", "1",
                     "-e", "kestrun_batch=1", "-e", "kestrun_max_fail_percentage=0",
                     "-e", "kestrun_dry_run=true", "-e", "kestrun_replace_exe=true",
                     "-e", f'kestrun_versions="{{uv: {UV_VERSION}}}"', "-e", "kestrun_only=[uv]",
                     "-e", 'kestrun_extra_args=["--wait-idle","0"]',
                     "-e", "kestrun_command_prefix=[wine]",
                     # -e key=value reads backslash escapes: Windows paths go as JSON.
                     "-e", json.dumps({"kestrun_environment": environment}))
        after = till.files(till.c)
    finally:
        till.close()

    (tmp_path / "ansible.json").write_text(r.stdout)  # kept with the test's files
    assert r.returncode == 2, r.stdout[-3000:] + r.stderr[-3000:]
    out = json.loads(r.stdout)
    failures = {host: s["failures"] for host, s in out["stats"].items()}
    assert failures == {"a-refused": 1, "b-refused": 1, "c-planned": 0, "d-none": 1}, failures
    argv = results(out, "Build the command line")["c-planned"]["ansible_facts"]["kestrun_argv"]
    assert argv == ["wine", hosts["c-planned"]["kestrun_exe_path"], "--json", "--manifest", with_uv,
                    "--only", "uv", "--version", f"uv={UV_VERSION}", "--dry-run", "--wait-idle",
                    "0"]
    runs = results(out, "Run kestrun")
    assert {h: res["rc"] for h, res in runs.items()} == {
        "a-refused": 2, "b-refused": 2, "c-planned": 0}
    # A dry run is not refused in shop hours, changes nothing, and ran the till's own kestrun.exe.
    assert own.read_bytes() == NEXT_EXE.read_bytes()
    assert not results(out, "Copy kestrun.exe") and not results(out, "Make its folder")
    assert not (till.c / "d-none").exists()
    assert not (till.c / "Program Files" / "Orvanta" / "uv").exists()
    assert results(out, "Done")["c-planned"]["msg"][0] == "done"
    assert results(out, "No kestrun.exe on the till")["d-none"]["msg"] == (
        f"no kestrun.exe at {hosts['d-none']['kestrun_exe_path']}: a dry run copies nothing to "
        "the till, so it ran nothing here; the roll-out copies kestrun_exe_source there first")
    reports = saved_reports(tmp_path / "reports")
    assert {h: [json.loads(line)["ok"] for line in lines] for h, lines in reports.items()} == {
        "a-refused": [False], "b-refused": [False], "c-planned": [True]}
    assert json.loads(reports["c-planned"][0])["deployer"] == NEXT_VERSION
    # Only kestrun's own dry runs wrote anything: their deploy folder and history.
    assert {f for f in set(after) - set(before) if not f.startswith("ProgramData/Orvanta")} == set()


def test_a_dry_run_pass_over_fresh_tills_leaves_them_as_they_were(tmp_path):
    """Fresh tills, no kestrun.exe on them yet: a dry-run pass, and Ansible's own --check, copy
    nothing and make no folder there; each till is named as having no kestrun.exe, and no till
    is said to be done."""
    tills = {}
    try:
        hosts = {}
        for name in ["fresh-1", "fresh-2"]:
            (tmp_path / name).mkdir()
            tills[name] = Till(tmp_path / name)
            hosts[name] = {"kestrun_exe_path": str(tills[name].c / "kestrun" / "kestrun.exe"),
                           "kestrun_manifest": "C:\\nowhere.json"}
        before = {name: till.files(till.c) for name, till in tills.items()}
        inventory = tmp_path / "inventory.json"
        inventory.write_text(json.dumps({"tills": {"hosts": hosts, "vars": {
            "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
            "kestrun_windows": False, "kestrun_exe_source": str(KESTRUN_EXE),
            "kestrun_command_prefix": ["wine"],
            "kestrun_report_dir": str(tmp_path / "reports"),
            "kestrun_stopped_file": str(tmp_path / "roll-out-stopped.txt")}}}))
        passes = {
            "dry run": playbook(tmp_path, "-i", str(inventory), str(PLAYBOOK),
                                "-e", "kestrun_dry_run=true", timeout=200),
            "--check": playbook(tmp_path, "-i", str(inventory), str(PLAYBOOK), "--check",
                                timeout=200)}
        after = {name: till.files(till.c) for name, till in tills.items()}
    finally:
        for till in tills.values():
            till.close()

    assert after == before
    for what, r in passes.items():
        assert r.returncode == 2, (what, r.stdout[-3000:] + r.stderr[-3000:])
        out = json.loads(r.stdout)
        missing = results(out, "No kestrun.exe on the till")
        assert sorted(missing) == sorted(hosts), (what, missing)
        for name, result in missing.items():
            assert result["msg"].startswith(f"no kestrun.exe at {hosts[name]['kestrun_exe_path']}: "
                                            "a dry run copies nothing"), result
        assert not results(out, "Done") and not results(out, "Run kestrun"), what
        argv = results(out, "Build the command line")
        assert all(a["ansible_facts"]["kestrun_argv"][-1] == "--dry-run" for a in argv.values())
    assert not (tmp_path / "reports").exists()


def test_a_tripped_threshold_names_its_batch_and_the_tills_never_started(tmp_path):
    """Batches of two, half of a batch allowed to fail: both tills of the second batch fail (their
    kestrun.exe does not start), so the roll-out stops there. The output and a file on the
    controller name that batch, its failed tills and the tills that never started, and each
    failure says the kestrun.exe's exit status and its standard error."""
    names = [f"till-{n}" for n in range(1, 8)]
    hosts = {}
    for name in names:
        hosts[name] = {"kestrun_exe_path": str(tmp_path / name / "kestrun.exe")}
    # The first batch runs "kestrun" fine; the second's cannot start it.
    script = ('case "$0" in *till-3*|*till-4*) echo "wine: could not load $0: Bad EXE format" >&2;'
              ' exit 53;; esac; echo \'{"ok": true, "components": [], "reboot": "not needed"}\'')
    inventory = tmp_path / "inventory.json"
    inventory.write_text(json.dumps({"tills": {"hosts": hosts, "vars": {
        "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
        "kestrun_windows": False, "kestrun_exe_source": str(KESTRUN_EXE),
        "kestrun_command_prefix": ["/bin/sh", "-c", script],
        "kestrun_report_dir": str(tmp_path / "reports"),
        "kestrun_stopped_file": str(tmp_path / "roll-out-stopped.txt"),
        "kestrun_retries": 0}}}))
    r = playbook(tmp_path, "-i", str(inventory), str(PLAYBOOK), "-e", "kestrun_batch=2",
                 "-e", "kestrun_max_fail_percentage=50", timeout=200)
    assert r.returncode == 2, r.stdout[-3000:] + r.stderr[-3000:]
    out = json.loads(r.stdout)
    assert sorted(out["stats"]) == names[:4]
    assert results(out, "Done").keys() == {"till-1", "till-2"}
    failed = results(out, "Did not finish")
    assert {h: res["msg"] for h, res in failed.items()} == {
        h: "kestrun.exe did not start or ended without its report: exit status 53: wine: could "
           f"not load {hosts[h]['kestrun_exe_path']}: Bad EXE format" for h in ["till-3", "till-4"]}
    stopped = (tmp_path / "roll-out-stopped.txt").read_text().splitlines()
    assert stopped[0].endswith(" after batch 2: 2 of its 2 till(s) failed, more than "
                               "kestrun_max_fail_percentage allows"), stopped
    named = dict(line.split(": ", 1) for line in stopped[1:])
    assert set(named["batch 2"].split(", ")) == {"till-3", "till-4"}
    assert set(named["failed in batch 2"].split(", ")) == {"till-3", "till-4"}
    assert named["never started (3)"] == "till-5, till-6, till-7"
    assert ("kestrun: never started (3): till-5, till-6, till-7\n"
            f"kestrun: written to {tmp_path / 'roll-out-stopped.txt'}\n") in r.stderr, r.stderr


def wine_host(till, **variables) -> dict:
    """A host of the inventory that is this Wine till, run at 02:00 till time."""
    env = till.wine_env({"TZ": tz_for_hour(2)})
    return {"kestrun_environment": {k: env[k] for k in [
        "WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "TZ", "KESTRUN_FAKE_LOG",
        "KESTRUN_FAKE_DIR"]}, **variables}


def wine_inventory(tmp_path, hosts: dict, **variables):
    inventory = tmp_path / "inventory.json"
    inventory.write_text(json.dumps({"tills": {"hosts": hosts, "vars": {
        "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
        "kestrun_windows": False, "kestrun_command_prefix": ["wine"],
        "kestrun_exe_source": str(KESTRUN_EXE), "kestrun_report_dir": str(tmp_path / "reports"),
        "kestrun_stopped_file": str(tmp_path / "roll-out-stopped.txt"),
        "kestrun_run_timeout": 240, **variables}}}))
    return inventory


def signed_doc(**components) -> dict:
    return {"schema": 1, "generated_at": "2026-12-01T10:00:00Z", "expires": "2099-01-01T00:00:00Z",
            "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": "0" * 64},
            "components": components}


def test_a_signature_window_refusal_is_tried_again(tmp_path, https_server, test_authority):
    """The manifest and its .sig are published one after the other: a run that reads a .sig of
    other bytes is refused (status 2), and the role tries it again like a busy till; once the
    pair fits, the run goes through. A pair that never fits is reported as such after the tries."""
    uv = uv_archive()
    root = https_server.root
    (root / "uv-0.5.1.zip").write_bytes(uv)
    data = json.dumps(signed_doc(uv={"version": "0.5.1", "url": "uv-0.5.1.zip",
                                     "sha256": sha(uv)})).encode()
    stale = signature_line(data + b" ", TEST_KEY)
    for name in ["mended", "never"]:
        (root / f"{name}.json").write_bytes(data)
    (root / "mended.json.sig").write_text(signature_line(data, TEST_KEY))
    (root / "stale.sig").write_text(stale)
    (root / "never.json.sig").write_text(stale)
    # The first run of "mended" reads the .sig of the bytes before, every later one the new one.
    https_server.behave("mended.json.sig", [("serve", "stale.sig"), "ok"])
    tills = {}
    try:
        hosts = {}
        for name in ["mended", "never"]:
            (tmp_path / name).mkdir()
            till = tills[name] = Till(tmp_path / name)
            till.trust_authority(test_authority)
            exe = till.install(SIGNED_EXE, "C:\\kestrun\\kestrun.exe")
            hosts[name] = wine_host(till, kestrun_exe_path=str(exe),
                                    kestrun_manifest=https_server.url(f"{name}.json"))
        inventory = wine_inventory(tmp_path, hosts, kestrun_retries=RETRIES,
                                   kestrun_retry_delay=1)
        r = playbook(tmp_path, "-i", str(inventory), str(PLAYBOOK), "-e", "kestrun_batch=2",
                     "-e", "kestrun_max_fail_percentage=50", "-f", "2")
    finally:
        for till in tills.values():
            till.close()

    (tmp_path / "ansible.json").write_text(r.stdout)  # kept with the test's files
    out = json.loads(r.stdout)
    runs = results(out, "Run kestrun")
    assert (runs["mended"]["rc"], runs["mended"]["attempts"]) == (0, 2), runs["mended"]
    assert results(out, "Done")["mended"]["msg"][:2] == ["done", "uv: installed"]
    # Every try read the .sig again (Ansible's "attempts" of a task that ran out of them counts
    # its retries alone).
    assert runs["never"]["rc"] == 2, runs["never"]
    assert https_server.count("never.json.sig") == RETRIES + 1
    later = results(out, "Try again later")["never"]["msg"]
    assert later.startswith(
        "try again later (the manifest's signature file does not fit it yet or any more, still "
        f"after {RETRIES + 1} attempts: both are being published): manifest signature: "
        f"{https_server.url('never.json.sig')}: the signature by key {TEST_KEY_ID} does not "
        "match the manifest's bytes"), later
    assert https_server.count("mended.json.sig") == 2
    assert not results(out, "Refused")


def test_two_of_the_three_trusted_keys_must_sign(tmp_path):
    """A kestrun.exe built to trust three keys, two of which must sign: a manifest two people
    signed on their own machines (each sign adds a line) is deployed; one that only one of them
    signed is refused, with the count, and changes nothing."""
    uv = uv_archive()
    (tmp_path / "uv-0.5.1.zip").write_bytes(uv)
    keys = [KEYS / "test-signing-key.pem", KEYS / "test-signing-key-2.pem",
            KEYS / "test-signing-key-3.pem"]
    manifests = {}
    for name, signers in [("two", keys[1:]), ("one", keys[2:])]:
        folder = tmp_path / name
        folder.mkdir()
        manifest = folder / "manifest.json"
        manifest.write_text(json.dumps(signed_doc(uv={
            "version": "0.5.1", "url": winpath(tmp_path / "uv-0.5.1.zip"), "sha256": sha(uv)})))
        for key in signers:
            signed = publish("sign", manifest, "--key", key)
            assert signed.returncode == 0, signed.stderr
        assert len(Path(f"{manifest}.sig").read_text().splitlines()) == len(signers)
        manifests[name] = manifest
    tills = {}
    try:
        hosts = {}
        for name, manifest in manifests.items():
            (tmp_path / name / "till").mkdir()
            till = tills[name] = Till(tmp_path / name / "till")
            exe = till.install(SIGNED_TWO_EXE, "C:\\kestrun\\kestrun.exe")
            hosts[name] = wine_host(till, kestrun_exe_path=str(exe),
                                    kestrun_manifest=winpath(manifest))
        r = playbook(tmp_path, "-i", str(wine_inventory(tmp_path, hosts, kestrun_retries=0)),
                     str(PLAYBOOK), "-e", "kestrun_batch=2",
                     "-e", "kestrun_max_fail_percentage=50", "-f", "2")
        one_files = tills["one"].files(tills["one"].c)
    finally:
        for till in tills.values():
            till.close()

    (tmp_path / "ansible.json").write_text(r.stdout)  # kept with the test's files
    out = json.loads(r.stdout)
    assert {h: s["failures"] for h, s in out["stats"].items()} == {"two": 0, "one": 1}
    assert results(out, "Done")["two"]["msg"][:2] == ["done", "uv: installed"]
    ids = [hashlib.sha256(base64.b64decode((KEYS / f).read_text())).hexdigest()[:16]
           for f in ["test-signing-key.pub", "test-signing-key-2.pub", "test-signing-key-3.pub"]]
    later = results(out, "Try again later")["one"]["msg"]
    assert later.endswith(
        f"manifest signature: {winpath(manifests['one'])}.sig: 1 valid signature(s) by trusted "
        f"keys ({ids[2]}); this kestrun needs 2 of the 3 keys it trusts ({', '.join(ids)})"), later
    assert not any(f.startswith("Program Files/Orvanta/uv") for f in one_files)
    line = results(out, "The till now")["two"]["msg"]
    assert f"signatures: 2 of 3 keys ({', '.join(ids)})" in line, line


def test_the_status_table_says_which_kestrun_ran_what_it_checks_and_where_a_till_is_behind(
        tmp_path):
    """The fleet table's later columns: the kestrun that ran each till's last run (after a
    hand-over, the newer copy) beside the kestrun.exe asked, whether that one checks signatures,
    the manifest the till last applied, and where the till is behind its current releases (here
    a till held at the release before by an operator's --version)."""
    uv = uv_archive()
    newer = uv_archive() + b" "
    (tmp_path / "uv-0.5.1.zip").write_bytes(uv)
    (tmp_path / "uv-0.6.0.zip").write_bytes(newer)
    next_program = NEXT_EXE.read_bytes()
    (tmp_path / "kestrun-next.exe").write_bytes(next_program)
    uv_051 = {"version": "0.5.1", "url": winpath(tmp_path / "uv-0.5.1.zip"), "sha256": sha(uv)}
    docs = {
        "handed": dict(signed_doc(uv=uv_051), deployer={
            "version": NEXT_VERSION, "url": winpath(tmp_path / "kestrun-next.exe"),
            "sha256": sha(next_program)}),
        "pinned": signed_doc(uv={"version": "0.6.0", "url": winpath(tmp_path / "uv-0.6.0.zip"),
                                 "sha256": sha(newer), "previous": [uv_051]}),
        "signed": signed_doc(uv=uv_051),
    }
    tills = {}
    try:
        hosts = {}
        for name, doc in docs.items():
            (tmp_path / name).mkdir()
            till = tills[name] = Till(tmp_path / name)
            manifest = tmp_path / name / "manifest.json"
            data = json.dumps(doc).encode()
            manifest.write_bytes(data)
            exe = SIGNED_EXE if name == "signed" else KESTRUN_EXE
            if name == "signed":
                Path(f"{manifest}.sig").write_text(signature_line(data, TEST_KEY))
            args = ["--manifest", winpath(manifest)]
            if name == "pinned":
                args += ["--version", "uv=0.5.1"]
            ran = till.run_exe(exe, *args, env={"TZ": tz_for_hour(2)}, timeout=240)
            assert ran.status == 0, (name, ran)
            hosts[name] = wine_host(till, kestrun_exe_path=str(exe))
        csv_file = tmp_path / "fleet-status.csv"
        r = playbook(tmp_path, "-i", str(wine_inventory(tmp_path, hosts)), str(STATUS_PLAYBOOK),
                     "-e", f"kestrun_status_csv={csv_file}", "-f", "3")
    finally:
        for till in tills.values():
            till.close()

    (tmp_path / "ansible.json").write_text(r.stdout)  # kept with the test's files
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    table = list(csv.DictReader(csv_file.open()))
    assert list(table[0])[-8:-3] == ["kestrun", "kestrun_exe", "signatures", "applied_manifest",
                                     "behind"]
    rows = {row["till"]: row for row in table}
    new_columns = ["kestrun", "kestrun_exe", "signatures", "applied_manifest", "behind"]
    assert {name: [rows[name][c] for c in new_columns] for name in docs} == {
        "handed": [NEXT_VERSION, "0.2.1", "none", "2026-12-01T10:00:00Z", "no"],
        "pinned": ["0.2.1", "0.2.1", "none", "2026-12-01T10:00:00Z", "uv 0.5.1, current 0.6.0"],
        "signed": ["0.2.1", "0.2.1", f"1 of 1 keys ({TEST_KEY_ID})", "2026-12-01T10:00:00Z",
                   "no"],
    }
    [summary] = results(json.loads(r.stdout), "Summary").values()
    assert summary["msg"][9:12] == [
        f"kestrun: 0.2.1 x2, {NEXT_VERSION} x1",
        f"signatures: 1 of 1 keys ({TEST_KEY_ID}) x1, none x2",
        "behind the manifest they applied: pinned (uv 0.5.1, current 0.6.0)"]


def guide_e_forms() -> list[list[str]]:
    """The -e lines of the example under "### The variables" in docs/fleet.md, as arguments."""
    text = (ROOT / "docs" / "fleet.md").read_text()
    block = text.split("### The variables", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
    return [shlex.split(line, comments=True) for line in block.splitlines() if line.strip()]


def local_till(tmp_path, **variables):
    """An inventory of one till on this machine, kestrun.exe copied into a folder of the test."""
    inventory = tmp_path / "inventory.json"
    group_vars = {
        "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
        "kestrun_windows": False, "kestrun_exe_source": str(KESTRUN_EXE),
        "kestrun_exe_path": str(tmp_path / "till" / "kestrun.exe"),
        "kestrun_report_dir": str(tmp_path / "reports"),
        "kestrun_stopped_file": str(tmp_path / "roll-out-stopped.txt"), **variables}
    inventory.write_text(json.dumps({"tills": {"hosts": {"till-1": {}}, "vars": group_vars}}))
    return inventory


# What each of the guide's -e lines adds to the command line, in the guide's order.
GUIDE_ARGS = [
    ["--version", "startup=1.3.0", "--version", "gateway=2.3.0"],
    ["--version", "startup=1.3.0"],
    ["--only", "gateway,startup"],
    ["--only", "startup", "--version", "startup=1.3.0"],
]


@pytest.mark.parametrize("index", range(len(GUIDE_ARGS)))
def test_the_guide_s_e_forms_reach_the_command_line(tmp_path, index):
    forms = guide_e_forms()
    assert len(forms) == len(GUIDE_ARGS), forms
    assert forms[index][0] == "-e", forms[index]
    # /bin/false in place of Wine: only the command line is looked at.
    inventory = local_till(tmp_path, kestrun_command_prefix=["/bin/false"])
    r = playbook(tmp_path, "-i", str(inventory), str(PLAYBOOK), *forms[index], timeout=120)
    out = json.loads(r.stdout)
    built = results(out, "Build the command line")
    assert built, r.stdout[-3000:] + r.stderr[-3000:]
    assert built["till-1"]["ansible_facts"]["kestrun_argv"] == [
        "/bin/false", str(tmp_path / "till" / "kestrun.exe"), "--json", *GUIDE_ARGS[index]]


@pytest.mark.parametrize("given, message", [
    # A space ends -e key=value: the value arrives cut short.
    ('kestrun_versions={startup: "1.3.0"}',
     "kestrun_versions: '{startup:' is not YAML or JSON"),
    ('kestrun_versions="{startup: 1.30}"', "kestrun_versions: the value of startup is 1.3 (float)"),
    ('kestrun_only={"uv":1}', "kestrun_only: {'uv': 1} is not a list"),
    ("kestrun_environment=[TZ]", "kestrun_environment: ['TZ'] is not a mapping"),
    ("kestrun_extra_args=--force", "kestrun_extra_args: '--force' is not a list"),
])
def test_a_variable_of_the_wrong_shape_stops_the_till_before_anything_runs(tmp_path, given,
                                                                            message):
    exe = tmp_path / "till" / "kestrun.exe"
    r = playbook(tmp_path, "-i", str(local_till(tmp_path)), str(PLAYBOOK), "-e", given,
                 timeout=120)
    assert r.returncode == 2, r.stdout[-3000:] + r.stderr[-3000:]
    out = json.loads(r.stdout)
    read = results(out, "Read the list and mapping variables")["till-1"]
    assert read.get("failed") and message in read["msg"], read
    assert not exe.parent.exists() and not (tmp_path / "reports").exists()


def test_kestrun_force_is_warned_of_for_each_till(tmp_path):
    """--force lets a run change the till and reboot it in shop hours: the role says so as an
    Ansible warning for each till it passes it to, and the command line has it."""
    inventory = local_till(tmp_path, kestrun_command_prefix=["/bin/false"], kestrun_force=True)
    r = playbook(tmp_path, "-i", str(inventory), str(PLAYBOOK), timeout=120)
    out = json.loads(r.stdout)
    argv = results(out, "Build the command line")["till-1"]["ansible_facts"]["kestrun_argv"]
    assert argv[-1] == "--force", argv
    said = " ".join((r.stderr + json.dumps(out)).split())
    assert ("kestrun_force on till-1: kestrun runs with --force, so it changes the till and "
            "reboots it 20 seconds after the run even in shop hours (08:00-22:00 till time); only "
            "a payment in flight stops it") in said, r.stderr
    assert "[WARNING]: kestrun_force on till-1" in " ".join(r.stderr.split()), r.stderr


STATUS_PLAYBOOK = ANSIBLE / "fleet-status.yml"


def test_the_status_playbook_passes_a_syntax_check(tmp_path):
    r = playbook(tmp_path, "--syntax-check", "-i", "localhost,", str(STATUS_PLAYBOOK), timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_status_playbook_tabulates_tills_in_different_states(tmp_path):
    uv = uv_archive()
    (tmp_path / UV_FILE).write_bytes(uv)
    with_uv = manifest_file(tmp_path, {"uv": {"version": UV_VERSION, "sha256": sha(uv),
                                              "url": winpath(tmp_path / UV_FILE)}})
    tills = {}
    try:
        for name in ["current", "behind", "new"]:
            (tmp_path / name).mkdir()
            tills[name] = Till(tmp_path / name)
        # current: one night run that installed uv for site north.
        done = tills["current"].kestrun("--manifest", with_uv, "--site", "north",
                                        env={"TZ": tz_for_hour(2)})
        assert done.status == 0, done
        # behind: a run refused in shop hours, a reboot owed and another run's lock.
        refused = tills["behind"].kestrun("--manifest", with_uv, env={"TZ": tz_for_hour(12)})
        assert refused.status == 3, refused
        deploy = tills["behind"].c / "ProgramData" / "Orvanta" / "deploy"
        (deploy / "reboot_owed.json").write_text('{"since": 1796083200}\n')
        (deploy / "lock").write_text(json.dumps(LOCK_HOLDER))
        (deploy / "holds.json").write_text(
            '{"startup": {"version": "1.4.0", "since": 1796083200}}\n')
        (deploy / "failed_checks.json").write_text(json.dumps({"bridge": {
            "version": "0.9.0", "sha256": "d" * 64, "at": 1796083260,
            "message": "exit status 1: boom"}}))
        # new: kestrun never ran there. gone: no kestrun.exe where the inventory says.
        hosts = {}
        for name, till in tills.items():
            env = till.wine_env()
            hosts[name] = {"kestrun_exe_path": str(KESTRUN_EXE), "kestrun_environment": {
                k: env[k] for k in ["WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES",
                                    "KESTRUN_FAKE_LOG", "KESTRUN_FAKE_DIR"]}}
        hosts["gone"] = {"kestrun_exe_path": str(tmp_path / "gone" / "kestrun.exe"),
                         "kestrun_command_prefix": []}
        inventory = tmp_path / "inventory.json"
        inventory.write_text(json.dumps({"tills": {"hosts": hosts, "vars": {
            "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
            "kestrun_windows": False, "kestrun_command_prefix": ["wine"]}}}))
        csv_file = tmp_path / "fleet-status.csv"
        r = playbook(tmp_path, "-i", str(inventory), str(STATUS_PLAYBOOK),
                     "-e", f"kestrun_status_csv={csv_file}", "-f", "4")
    finally:
        for till in tills.values():
            till.close()

    (tmp_path / "ansible.json").write_text(r.stdout)  # kept with the test's files
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    rows = {row["till"]: row for row in csv.DictReader(csv_file.open())}
    assert sorted(rows) == ["behind", "current", "gone", "new"]
    assert {k: rows["current"][k] for k in ["read", "uv", "gateway", "site", "last_run_exit",
                                            "last_run_outcome", "reboot_owed", "lock"]} == {
        "read": "yes", "uv": UV_VERSION, "gateway": "-", "site": "north", "last_run_exit": "0",
        "last_run_outcome": f"uv installed {UV_VERSION}", "reboot_owed": "no", "lock": "free"}
    behind = rows["behind"]
    assert (behind["uv"], behind["last_run_exit"], behind["reboot_owed"]) == ("-", "3", "yes")
    assert behind["last_run_outcome"].startswith("refused: "), behind
    assert behind["lock"].startswith("held by pid 4242, heartbeat "), behind
    assert (behind["held"], behind["failed_check"], behind["damaged"]) == (
        "startup 1.4.0 since 2026-12-01T00:00:00Z",
        "bridge 0.9.0 on 2026-12-01T00:01:00Z: exit status 1: boom", "-")
    assert (rows["current"]["held"], rows["current"]["failed_check"]) == ("-", "-")
    assert (rows["new"]["read"], rows["new"]["uv"], rows["new"]["last_run_exit"],
            rows["new"]["last_run_outcome"]) == ("yes", "-", "", "none recorded")
    assert rows["gone"]["read"] == "no" and rows["gone"]["error"], rows["gone"]
    history = tills["behind"].c / "ProgramData" / "Orvanta" / "deploy" / "history.jsonl"
    assert len(history.read_text().splitlines()) == 1, "asking changes nothing"

    [summary] = results(json.loads(r.stdout), "Summary").values()
    lines = summary["msg"]
    assert lines[:5] == ["tills: 4 (3 read, 1 not read)", f"uv: - x2, {UV_VERSION} x1",
                         "gateway: - x3", "startup: - x3", "bridge: - x3"]
    assert lines[5].startswith("last run failed or refused: behind (exit 3: refused: "), lines
    assert lines[6:8] == ["reboot owed: behind", "lock held: behind"]
    assert lines[8].startswith("not read: gone ("), lines
    assert lines[12:] == ["held: behind (startup 1.4.0 since 2026-12-01T00:00:00Z)",
                         "failed its check, not tried again: behind (bridge 0.9.0 on "
                         "2026-12-01T00:01:00Z: exit status 1: boom)", "damaged files: none"]


def guide_rerun_commands() -> list[list[str]]:
    """The commands under "### Running it again for the tills that failed" in docs/fleet.md."""
    text = (ROOT / "docs" / "fleet.md").read_text()
    section = text.split("### Running it again for the tills that failed", 1)[1]
    block = section.split("```sh\n", 1)[1].split("```", 1)[0]
    return [shlex.split(line) for line in block.splitlines() if line.strip()]


def test_the_guide_s_rerun_takes_only_the_tills_that_failed(tmp_path):
    commands = guide_rerun_commands()
    assert len(commands) == 2, commands
    inventory = tmp_path / "inventory.json"
    till_vars = {"ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
                 "kestrun_windows": False, "kestrun_exe_source": str(KESTRUN_EXE),
                 "kestrun_report_dir": str(tmp_path / "reports"), "kestrun_retries": 0}
    # Stand-ins for kestrun.exe: one prints a report of a run that changed nothing and ends with
    # 0 (done), the other a failed one and ends with 1 (failed). One till of eleven failing stays
    # under the threshold of 10 %, so the batch runs to its end.
    stand_ins = {}
    for name, ok in (("done", True), ("failed", False)):
        stand_ins[name] = tmp_path / f"{name}.sh"
        report = json.dumps({"ok": ok, "exit": 0 if ok else 1, "components": [],
                             "reboot": "not needed"})
        stand_ins[name].write_text(f"#!/bin/sh\necho '{report}'\nexit {0 if ok else 1}\n")
        stand_ins[name].chmod(0o755)
    tills = ([(f"good-{n:02}", str(stand_ins["done"])) for n in range(10)]
             + [("bad", str(stand_ins["failed"]))])
    hosts = {name: {"kestrun_command_prefix": [prefix],
                    "kestrun_exe_path": str(tmp_path / name / "kestrun.exe")}
             for name, prefix in tills}
    inventory.write_text(json.dumps({"tills": {"hosts": hosts, "vars": till_vars}}))
    ran = []
    for command in commands:
        env = dict(os.environ, ANSIBLE_STDOUT_CALLBACK="ansible.posix.json", ANSIBLE_NOCOLOR="1",
                   ANSIBLE_LOCAL_TEMP=str(tmp_path / "ansible-local"),
                   ANSIBLE_REMOTE_TEMP=str(tmp_path / "ansible-remote"),
                   ANSIBLE_RETRY_FILES_ENABLED="0",
                   # The retry file goes to the test's folder, not beside the playbook.
                   ANSIBLE_RETRY_FILES_SAVE_PATH=str(tmp_path))
        while command and re.fullmatch(r"[A-Z_]+=.*", command[0]):
            key, value = command.pop(0).split("=", 1)
            env[key] = value
        assert command[0] == "ansible-playbook", command
        args = [str(inventory) if a == "inventory.yml" else
                "@" + str(tmp_path / a[1:]) if a.startswith("@") else a for a in command[1:]]
        r = subprocess.run(["timeout", "-k", "10", "300", "ansible-playbook", *args], env=env,
                           cwd=ANSIBLE, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=330)
        assert r.returncode == 2, r.stdout[-3000:] + r.stderr[-3000:]
        out = json.loads(r.stdout[r.stdout.index("{"):])
        ran.append(sorted(results(out, "Build the command line")))
        if len(ran) == 1:
            assert (tmp_path / "deploy-tills.retry").read_text().split() == ["bad"]
    assert ran == [sorted(hosts), ["bad"]]
