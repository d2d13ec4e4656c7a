"""The Ansible roll-out (deploy/ansible) run for real against Wine tills on this machine: one
playbook run over several tills, each ending in another exit status of kestrun.exe, and what the
role makes of each, down to the batch that never starts because too many tills failed; a dry-run
pass that reaches every till however many fail; the -e forms of the list and mapping variables."""
from __future__ import annotations

import csv
import json
import os
import re
import shlex
import subprocess
import threading
from contextlib import ExitStack

import pytest

from gateway_server import payment
from live_pid import holder, live_process
from published import UV_FILE, UV_VERSION, sha, tz_for_hour
from test_engine import uv_archive
from till import KESTRUN_EXE, ROOT, Till, winpath

ANSIBLE = ROOT / "deploy" / "ansible"
PLAYBOOK = ANSIBLE / "deploy-tills.yml"
LOCK_HOLDER = {"pid": 4242, "started": 1700000000, "token": "0123456789abcdef0123456789abcdef"}
RETRIES = 2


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
    # Four of six failed, more than 50 %: the next batch never started.
    assert "next" not in out["stats"] and not (tmp_path / "next").exists()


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
    run goes on to the end. The list and mapping variables come as -e key=value text, and the
    dry run also replaces a till's kestrun.exe when asked."""
    uv = uv_archive()
    (tmp_path / UV_FILE).write_bytes(uv)
    with_uv = manifest_file(tmp_path, {"uv": {"version": UV_VERSION, "sha256": sha(uv),
                                              "url": winpath(tmp_path / UV_FILE)}})
    (tmp_path / "till").mkdir()
    till = Till(tmp_path / "till")
    try:
        # Three hosts in one Wine till, run one at a time (-f 1): two refused, one planned.
        hosts = {name: {"kestrun_exe_path": str(till.c / name / "kestrun.exe")}
                 for name in ["a-refused", "b-refused", "c-planned"]}
        for name in ["a-refused", "b-refused"]:
            hosts[name]["kestrun_manifest"] = winpath(tmp_path / "nowhere.json")
        hosts["c-planned"]["kestrun_manifest"] = with_uv
        old = till.c / "c-planned" / "kestrun.exe"
        old.parent.mkdir()
        old.write_bytes(b"an older kestrun.exe")
        env = till.wine_env({"TZ": tz_for_hour(12)})
        environment = {k: env[k] for k in ["WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "TZ",
                                           "KESTRUN_FAKE_LOG", "KESTRUN_FAKE_DIR"]}
        inventory = tmp_path / "inventory.json"
        inventory.write_text(json.dumps({"tills": {"hosts": hosts, "vars": {
            "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
            "kestrun_windows": False, "kestrun_exe_source": str(KESTRUN_EXE),
            "kestrun_report_dir": str(tmp_path / "reports"), "kestrun_run_timeout": 240}}}))
        r = playbook(tmp_path, "-i", str(inventory), str(PLAYBOOK), "-f", "1",
                     "-e", "kestrun_batch=1", "-e", "kestrun_max_fail_percentage=0",
                     "-e", "kestrun_dry_run=true", "-e", "kestrun_replace_exe=true",
                     "-e", f'kestrun_versions="{{uv: {UV_VERSION}}}"', "-e", "kestrun_only=[uv]",
                     "-e", 'kestrun_extra_args=["--wait-idle","0"]',
                     "-e", "kestrun_command_prefix=[wine]",
                     # -e key=value reads backslash escapes: Windows paths go as JSON.
                     "-e", json.dumps({"kestrun_environment": environment}))
    finally:
        till.close()

    (tmp_path / "ansible.json").write_text(r.stdout)  # kept with the test's files
    assert r.returncode == 2, r.stdout[-3000:] + r.stderr[-3000:]
    out = json.loads(r.stdout)
    failures = {host: s["failures"] for host, s in out["stats"].items()}
    assert failures == {"a-refused": 1, "b-refused": 1, "c-planned": 0}, failures
    argv = results(out, "Build the command line")["c-planned"]["ansible_facts"]["kestrun_argv"]
    assert argv == ["wine", hosts["c-planned"]["kestrun_exe_path"], "--json", "--manifest", with_uv,
                    "--only", "uv", "--version", f"uv={UV_VERSION}", "--dry-run", "--wait-idle",
                    "0"]
    runs = results(out, "Run kestrun")
    assert {h: res["rc"] for h, res in runs.items()} == {
        "a-refused": 2, "b-refused": 2, "c-planned": 0}
    # A dry run is not refused in shop hours, changes nothing, and ran the replaced kestrun.exe.
    assert old.read_bytes() == KESTRUN_EXE.read_bytes()
    assert not (till.c / "Program Files" / "Orvanta" / "uv").exists()
    assert results(out, "Done")["c-planned"]["msg"][0] == "done"
    reports = saved_reports(tmp_path / "reports")
    assert {h: [json.loads(line)["ok"] for line in lines] for h, lines in reports.items()} == {
        "a-refused": [False], "b-refused": [False], "c-planned": [True]}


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
        "kestrun_report_dir": str(tmp_path / "reports"), **variables}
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
    # /bin/true ends with status 0 and no report (done); /bin/false with 1 (failed). One till
    # of eleven failing stays under the threshold of 10 %, so the batch runs to its end.
    tills = [(f"good-{n:02}", "/bin/true") for n in range(10)] + [("bad", "/bin/false")]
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
