"""The release engineer's session, run as the guides write it: the command blocks of the release
flow in docs/publisher.md ("Publishing a release with kestrun-publish": four components, an
update, pins, checks, plans, two signatures, publishing, a roll-back, diff) in order in an empty
folder with the host build's kestrun-publish; then each mistake of "Mistakes the tools catch",
its refusal compared with the guide's text; then docs/fleet.md's commands ("Running it" and the
fleet's table) over four Wine tills taking the published manifest: one ordinary, one with a
payment in flight, one in shop hours, one whose kestrun checks two of three signatures. The
folder holds only what the guide says the publisher brings: the files to upload, a till's
installed.json and the two signers' keys."""
from __future__ import annotations

import base64
import csv
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import textwrap
import threading
import time
from pathlib import Path

import pytest
import yaml

from gateway_server import payment
from published import archive, tz_for_hour, uv_release
from test_publish import lock, packaged_release, pyproject
from till import BUILD, FAKE_TOOL, KESTRUN_EXE, PRODUCT_EXE, ROOT, Till

HOST_BUILD = Path(os.environ.get("KESTRUN_HOST_BUILD", ROOT / "build" / "host"))
PUBLISH = HOST_BUILD / "src" / "kestrun-publish"
GUIDE = ROOT / "docs" / "publisher.md"
FLEET_GUIDE = ROOT / "docs" / "fleet.md"
SECTION = "## Publishing a release with kestrun-publish"
MISTAKES = "## Mistakes the tools catch"
KEYS = Path(__file__).parent / "keys"
SIGNED_TWO_EXE = BUILD / "src" / "kestrun_signed_two.exe"
PROBE = "kasse1\tZVT 9.0\t40917735\r\n"


@pytest.fixture(autouse=True)
def _builds():
    for needed in [PUBLISH, PRODUCT_EXE]:
        if not needed.exists():
            pytest.skip(f"{needed} is missing: build the host and windows presets")


def section(text: str, title: str) -> str:
    start = text.index(title)
    end = text.find("\n## ", start + len(title))
    return text[start:end if end >= 0 else len(text)]


def blocks(text: str) -> list[tuple[str, str]]:
    """Every fenced block of the text in order: its language and its text, dedented."""
    return [(lang, textwrap.dedent(body))
            for lang, body in re.findall(r"^ *```(\w*)\n(.*?)^ *```", text, re.S | re.M)]


def lines_of(body: str) -> list[str]:
    """The command lines of a sh block, continuation lines joined."""
    return [line for line in body.replace("\\\n", " ").splitlines() if line.strip()]


def flow_commands() -> list[list[str]]:
    """Every command of the release flow's sh blocks, in order."""
    return [shlex.split(line, comments=True)
            for lang, body in blocks(section(GUIDE.read_text(), SECTION)) if lang == "sh"
            for line in lines_of(body)]


def mistakes() -> list[tuple[list[list[str]], str | None]]:
    """Each sh block of the mistakes, with the text block that follows it (its last command's
    output), if one does."""
    found: list[tuple[list[list[str]], str | None]] = []
    for lang, body in blocks(section(GUIDE.read_text(), MISTAKES)):
        if lang == "sh":
            found.append(([shlex.split(line) for line in lines_of(body)], None))
        elif lang == "text":
            assert found and found[-1][1] is None, body
            found[-1] = (found[-1][0], body)
    return found


def upload_file(component: str, version: str, name: str) -> bytes:
    """What the publisher uploads for a release, shaped as a real one: kestrun's own program (the
    0.2.1 build, whatever the name says: a mistake of the guide), the till's stand-in program as
    the gateway, uv's own Windows archive of that version, an application's packaged project."""
    if component == "deployer":
        return PRODUCT_EXE.read_bytes()
    if component == "gateway":
        return FAKE_TOOL.read_bytes()
    if component == "uv":
        return uv_release(uvw=version != "0.5.1")  # uvw.exe from 0.7.9 on
    if "rebuilt" in name:
        # The same project built again: other bytes under the same version.
        package, script = ("pos", "pos") if component == "startup" else ("scale_bridge",
                                                                           "scale-bridge")
        return archive({"pyproject.toml": pyproject(package, version, script),
                        "uv.lock": lock(package, version), f"{package}/__init__.py": "# rebuilt\n",
                        f"{package}/main.py": "def main():\n    pass\n"})
    return packaged_release(component, version)


def run(folder: Path, args: list[str]) -> subprocess.CompletedProcess:
    program = str(PUBLISH) if args[0] == "kestrun-publish" else args[0]
    return subprocess.run([program, *args[1:]], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


def key_file(pem: Path) -> str:
    """What keygen prints of a key, as the guide saves it beside the key."""
    der = subprocess.run(["openssl", "pkey", "-in", str(pem), "-pubout", "-outform", "DER"],
                         capture_output=True, check=True, timeout=30).stdout
    return (f"public key: {base64.b64encode(der).decode()}\n"
            f"key id: {hashlib.sha256(der).hexdigest()[:16]}\n")


def bring(folder: Path) -> None:
    """The files the publisher brings: each add's FILE, a new till's state, the signers' keys."""
    for commands, _ in [(flow_commands(), None), *mistakes()]:
        for c in commands:
            if c[:2] == ["kestrun-publish", "add"]:
                component, version, file = c[3], c[4], folder / c[5]
                file.parent.mkdir(parents=True, exist_ok=True)
                if not file.exists():
                    file.write_bytes(upload_file(component, version, file.name))
    (folder / "installed.json").write_text('{"components": {}}')
    for mine, test_key in [("kestrun-signing", "test-signing-key"),
                           ("second-signing", "test-signing-key-2")]:
        shutil.copyfile(KEYS / f"{test_key}.pem", folder / f"{mine}.pem")
        (folder / f"{mine}.pub").write_text(key_file(KEYS / f"{test_key}.pem"))


def matches(expected: str, got: str) -> bool:
    """The guide's text against the output, "..." standing for any text within a line."""
    want = expected.rstrip("\n").splitlines()
    have = got.rstrip("\n").splitlines()
    if len(want) != len(have):
        return False
    return all(re.fullmatch(".+".join(map(re.escape, w.split("..."))), h)
               for w, h in zip(want, have))


@pytest.mark.long
def test_the_release_engineers_session_runs_as_the_guides_write_it(tmp_path, gateway):
    folder = tmp_path / "publish"
    folder.mkdir()
    bring(folder)

    # The release flow, as written.
    commands = flow_commands()
    assert all(c[0] in ("kestrun-publish", "cp") for c in commands), commands
    ran = []
    for c in commands:
        # The public address stands for the server the manifest is published on.
        if any(arg.startswith("https://") for arg in c):
            continue
        r = run(folder, c)
        assert r.returncode == 0, f"{shlex.join(c)}\n{r.stdout}{r.stderr}"
        ran.append((c, r))
    said = {}
    for c, r in ran:
        said.setdefault(shlex.join(c[1:]), []).append(r)

    r = said["check manifest.json --base upload/ --site berlin --site north"][0]
    assert r.stdout.splitlines()[-1] == "manifest.json: no problems", r.stdout
    assert ('note: site "north": no sites entry has this name, so its tills take every current '
            "release\n") in r.stdout
    assert "checked: 6 file(s) under upload/: sha256 and contents\n" in r.stdout, r.stdout
    r = said["check manifest.json --key-file kestrun-signing.pub"][0]
    assert r.stdout.splitlines()[-1] == "manifest.json: no problems", r.stdout
    assert "checked: 1 valid signature(s) by trusted keys (3746e25a001087ce), 1 required\n" in \
        r.stdout
    r = said["check manifest.json --key-file kestrun-signing.pub --key-file second-signing.pub "
             "--signatures-required 2"][0]
    assert r.stdout.splitlines()[-1] == "manifest.json: no problems", r.stdout
    assert ("checked: 2 valid signature(s) by trusted keys (3746e25a001087ce, 304630eb6f5224f9), 2 "
            "required\n") in r.stdout
    new_till = said["plan manifest.json --site berlin"][0].stdout
    assert re.search(r"startup.*1\.3\.0", new_till), new_till
    assert new_till.endswith("reboot: would be scheduled\n"), new_till
    assert "no scale: no bridge installed" in new_till
    with_scale = said["plan manifest.json --state installed.json --site berlin --scale"][0].stdout
    assert "no scale" not in with_scale and "note:" not in with_scale, with_scale
    # The roll-back after signing: named as needing a new signature, the dropped file named, the
    # difference from the published manifest listed; signing again drops the stale lines.
    r = said["promote manifest.json startup 1.2.0"][0]
    assert r.stdout == "manifest.json: startup 1.2.0 is current\n"
    assert r.stderr == ("kestrun-publish: manifest.json.sig no longer matches: sign the manifest "
                        "again\n")
    r = said["remove manifest.json startup 1.3.0"][0]
    assert r.stdout == ("manifest.json: startup 1.3.0 removed\n"
                        "manifest.json: startup/startup-1.3.0.zip is no longer named by this "
                        "manifest\n")
    r = said["diff upload/manifest.json manifest.json"][0]
    assert "startup current: 1.3.0 -> 1.2.0\n" in r.stdout and \
        "startup 1.3.0: removed\n" in r.stdout, r.stdout
    r = said["sign manifest.json --key kestrun-signing.pem"][-1]
    assert r.stdout.startswith("manifest.json.sig: dropped the signature by key 304630eb6f5224f9: "
                               "it signed other bytes"), r.stdout
    r = said["sign manifest.json --key second-signing.pem"][-1]
    assert r.stdout.endswith("manifest.json.sig: 2 signatures: 3746e25a001087ce, "
                             "304630eb6f5224f9\n"), r.stdout

    doc = json.loads((folder / "manifest.json").read_text())
    startup = doc["components"]["startup"]
    assert (startup["version"], startup["url"], startup["previous"]) == (
        "1.2.0", "startup/startup-1.2.0.zip", [])
    assert sorted(doc["components"]) == ["bridge", "gateway", "startup", "uv"]
    assert doc["sites"] == {"berlin": {"pins": {}}} and "expires" in doc
    # The manifest kestrun-publish started keeps one entry a line, as the guide promises.
    text = (folder / "manifest.json").read_text()
    assert '\n  "components": {\n    "uv": {\n      "version": "0.9.5",\n' in text, text
    published = folder / "upload" / "manifest.json"
    assert published.read_bytes() == (folder / "manifest.json").read_bytes()

    # Each mistake, caught by the command that makes it, in the guide's words.
    for commands, expected in mistakes():
        if any("colleague.json" in arg for c in commands for arg in c):
            time.sleep(1.1)  # the colleague's edit is of another second than the published one
        for n, c in enumerate(commands):
            r = run(folder, c)
            last = n == len(commands) - 1
            if not last or expected is None:
                assert r.returncode == 0, f"{shlex.join(c)}\n{r.stdout}{r.stderr}"
                continue
            assert matches(expected, r.stdout + r.stderr), \
                f"{shlex.join(c)}\nwanted:\n{expected}\ngot:\n{r.stdout}{r.stderr}"
            refused = "kestrun-publish: " in expected or "manifest signature" in expected
            assert (r.returncode != 0) == refused, (shlex.join(c), r.returncode)
    assert published.read_bytes() != (folder / "manifest.json").read_bytes()  # the edit by hand

    roll_out(tmp_path, published, gateway)


def wine_inventory_vars() -> dict:
    """The group variables of the guide's inventory of Wine tills."""
    body = next(body for lang, body in blocks(section(FLEET_GUIDE.read_text(),
                                                      "## Trying it without tills: Wine"))
                if lang == "yaml")
    return yaml.safe_load(body)["tills"]["vars"]


def fleet_commands() -> list[list[str]]:
    """The commands of "Running it" and the fleet's table in docs/fleet.md, in order."""
    text = FLEET_GUIDE.read_text()
    running = next(body for lang, body in blocks(section(text, "## Running it")) if lang == "sh")
    out = [shlex.split(line, comments=True) for line in lines_of(running)]
    status = [shlex.split(line) for lang, body in blocks(section(text, "## The fleet at a glance"))
              if lang == "" for line in lines_of(body) if line.startswith("ansible-playbook")]
    return out + status


def roll_out(tmp_path: Path, manifest: Path, gateway) -> None:
    """docs/fleet.md's commands over four Wine tills that take the published manifest."""
    commands = fleet_commands()
    assert [c[0] for c in commands] == ["cd"] + ["ansible-playbook"] * 4, commands
    tills = {}
    ended = threading.Event()
    try:
        for name in ["till-plain", "till-payment", "till-hours", "till-signed"]:
            (tmp_path / name).mkdir()
            tills[name] = Till(tmp_path / name)
            tills[name].set_tool("payment_gateway", {"stdout": PROBE, "exit": 0})
        # till-payment: its gateway has a payment in flight at the first try, none at the next.
        gw = gateway(records=[payment("sale", "T1", "kasse1", 1250)])
        config = tills["till-payment"].c / "ProgramData" / "Orvanta" / "payment_gateway"
        config.mkdir(parents=True)
        (config / "gateway.toml").write_text(f'[gateway]\nlisten = "{gw.addr}"\n')

        def end_payment():
            if gw.wait_sessions(1, timeout=600):
                gw.records = []
        threading.Thread(target=end_payment, daemon=True).start()

        group = wine_inventory_vars()
        assert (group["kestrun_windows"], group["kestrun_command_prefix"]) == (False, ["wine"])
        group.update(kestrun_exe_source=str(KESTRUN_EXE),
                     ansible_python_interpreter="/usr/bin/python3",
                     kestrun_report_dir=str(tmp_path / "reports"),
                     kestrun_stopped_file=str(tmp_path / "roll-out-stopped.txt"),
                     kestrun_retries=2, kestrun_retry_delay=1, kestrun_run_timeout=400,
                     kestrun_terminal="192.168.20.123")
        hosts = {}
        for name, till in tills.items():
            env = till.wine_env({"TZ": tz_for_hour(12 if name == "till-hours" else 2)})
            hosts[name] = {
                "kestrun_exe_path": str(till.c / "Program Files" / "Orvanta" / "kestrun" /
                                        "kestrun.exe"),
                "kestrun_environment": {k: env[k] for k in [
                    "WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "TZ", "KESTRUN_FAKE_LOG",
                    "KESTRUN_FAKE_DIR"]},
                # Written with "/", so that the manifest's relative urls resolve beside it.
                "kestrun_manifest": "Z:" + str(manifest)}
        hosts["till-payment"]["kestrun_wait_idle"] = "0"
        hosts["till-signed"]["kestrun_exe_source"] = str(SIGNED_TWO_EXE)
        inventory = tmp_path / "inventory.yml"
        inventory.write_text(json.dumps({"tills": {"hosts": hosts, "vars": group}}))
        fresh = {name: till.files(till.c) for name, till in tills.items()}

        outputs = []
        cwd = ROOT
        csv_file = tmp_path / "fleet-status.csv"
        for c in commands:
            if c[0] == "cd":
                cwd = ROOT / c[1]
                continue
            args = [str(inventory) if a == "inventory.yml" else a for a in c[1:]]
            args = [a.replace("/tmp/fleet-status.csv", str(csv_file)) for a in args]
            r = subprocess.run(
                ["timeout", "-k", "10", "900", "ansible-playbook", *args], cwd=cwd,
                env=dict(os.environ, ANSIBLE_STDOUT_CALLBACK="ansible.posix.json",
                         ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                         ANSIBLE_LOCAL_TEMP=str(tmp_path / "ansible-local"),
                         ANSIBLE_REMOTE_TEMP=str(tmp_path / "ansible-remote")),
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=960)
            outputs.append(r)
            if "--syntax-check" not in args:
                (tmp_path / f"ansible-{len(outputs)}.json").write_text(r.stdout)
            if len(outputs) == 2:
                # The dry run over fresh tills: nothing copied, nothing changed.
                assert {name: till.files(till.c) for name, till in tills.items()} == fresh
    finally:
        ended.set()
        for till in tills.values():
            till.close()

    syntax, dry, rolled, status = outputs
    assert syntax.returncode == 0, syntax.stdout + syntax.stderr
    dry_out = json.loads(dry.stdout)
    assert sorted(results(dry_out, "No kestrun.exe on the till")) == sorted(hosts)
    assert not results(dry_out, "Done")

    assert rolled.returncode == 2, rolled.stdout[-3000:] + rolled.stderr[-3000:]
    out = json.loads(rolled.stdout)
    assert {h: s["failures"] for h, s in out["stats"].items()} == {
        "till-plain": 0, "till-payment": 0, "till-hours": 1, "till-signed": 0}
    done = results(out, "Done")
    for name in ["till-plain", "till-payment", "till-signed"]:
        assert done[name]["msg"][:5] == ["done", "uv: installed", "gateway: installed",
                                         "startup: installed", "bridge: skipped"], done[name]
    runs = results(out, "Run kestrun")
    assert runs["till-payment"]["attempts"] == 2, runs["till-payment"]
    hours = results(out, "Try again later")["till-hours"]["msg"]
    assert hours.startswith("try again later (business_hours, not tried again: "), hours
    ids = "3746e25a001087ce, 304630eb6f5224f9, a9a6d008690883c2"
    now = {h: res["msg"] for h, res in results(out, "The till now").items()}
    assert now["till-signed"] == (f"kestrun 0.2.1; signatures: 2 of 3 keys ({ids}); manifest "
                                  f"applied: {json.loads(manifest.read_text())['generated_at']}; "
                                  "behind it: no"), now

    assert status.returncode == 0, status.stdout[-3000:] + status.stderr[-3000:]
    rows = {row["till"]: row for row in csv.DictReader(csv_file.open())}
    generated = json.loads(manifest.read_text())["generated_at"]
    for name in ["till-plain", "till-payment", "till-signed"]:
        row = rows[name]
        columns = ["uv", "gateway", "startup", "bridge", "applied_manifest", "behind"]
        assert [row[c] for c in columns] == ["0.9.5", "2.3.0", "1.2.0", "-", generated, "no"], row
    assert rows["till-signed"]["signatures"] == f"2 of 3 keys ({ids})"
    assert rows["till-plain"]["signatures"] == "none"
    assert (rows["till-hours"]["last_run_exit"], rows["till-hours"]["applied_manifest"]) == (
        "3", "-")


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


def test_the_help_names_every_command_the_guide_uses():
    r = subprocess.run([str(PUBLISH), "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0
    words = {c[1] for c in flow_commands() if c[0] == "kestrun-publish"}
    for word in words | {"set-reboot", "diff", "keygen"}:
        assert re.search(rf"^  {re.escape(word)} ", r.stdout, re.M), word
    for option in ["--keep", "--requires-reboot", "--no-requires-reboot", "--allow-older-date",
                   "--expires", "--no-expires", "--site", "--key-file", "--base", "--check",
                   "--only", "--scale", "--unchecked", "--new-site", "--signatures-required",
                   "--replace"]:
        assert option in r.stdout, option
        assert option in GUIDE.read_text(), option
