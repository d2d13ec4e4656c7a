"""kestrun-publish end to end: three releases published into a manifest on the HTTPS server,
checked there, one file corrupted and named by check, and the plan it predicts for a till
compared with what kestrun.exe --dry-run reports in a Wine till. The host build's program does
the publishing (faster than Wine); the Windows one shows once that it starts."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from published import archive, on_c, sha
from till import BUILD, KESTRUN_EXE, ROOT

HOST_BUILD = Path(os.environ.get("KESTRUN_HOST_BUILD", ROOT / "build" / "host"))
PUBLISH = HOST_BUILD / "src" / "kestrun-publish"
PUBLISH_EXE = BUILD / "src" / "kestrun-publish.exe"


def publish(*args) -> subprocess.CompletedProcess:
    return subprocess.run([str(PUBLISH), *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


def release(version: str) -> bytes:
    return archive({"pyproject.toml": f'[project]\nname = "startup"\nversion = "{version}"\n'})


@pytest.fixture(autouse=True)
def _host_build():
    if not PUBLISH.exists():
        pytest.skip(f"{PUBLISH} is missing: build the host preset")


def test_publish_check_and_plan_what_a_till_does(till, https_server, test_authority, tmp_path):
    www = https_server.root
    manifest = www / "manifest.json"
    version = till.kestrun("--version").stdout.split()[-1]
    shutil.copyfile(KESTRUN_EXE, www / "kestrun.exe")
    r = publish("add", manifest, "deployer", version, www / "kestrun.exe", "--url", "kestrun.exe")
    assert r.returncode == 0, r.stderr

    releases = {v: release(v) for v in ["1.0.0", "1.1.0", "1.2.0"]}
    for v, data in releases.items():
        file = www / "startup" / f"startup-{v}.zip"
        file.parent.mkdir(exist_ok=True)
        file.write_bytes(data)
        r = publish("add", manifest, "startup", v, file, "--url", f"startup/startup-{v}.zip")
        assert (r.returncode, r.stderr) == (0, "")
    r = publish("add", manifest, "startup", "1.1.5", file, "--url", "startup/x.zip")
    assert r.returncode == 2
    assert r.stderr == ("kestrun-publish: startup 1.1.5 is not newer than the current 1.2.0; "
                        "--allow-older publishes it anyway\n")
    assert publish("pin", manifest, "berlin", "startup", "1.1.0").returncode == 0

    doc = json.loads(manifest.read_text())
    startup = doc["components"]["startup"]
    assert (startup["version"], startup["sha256"]) == ("1.2.0", sha(releases["1.2.0"]))
    assert [p["version"] for p in startup["previous"]] == ["1.1.0", "1.0.0"]
    assert doc["sites"] == {"berlin": {"pins": {"startup": "1.1.0"}}}

    location = https_server.url("manifest.json")
    check = ["check", location, "--base", https_server.url(""), "--ca-file", test_authority.ca_pem]
    r = publish(*check)
    assert (r.returncode, r.stdout) == (0, f"{location}: no problems\n"), r.stderr

    good = (www / "startup" / "startup-1.0.0.zip").read_bytes()
    (www / "startup" / "startup-1.0.0.zip").write_bytes(good + b"!")
    r = publish(*check)
    assert r.returncode == 1
    assert r.stdout == (f"startup 1.0.0: {https_server.url('startup/startup-1.0.0.zip')}: "
                        f"sha256 is {sha(good + b'!')}, the manifest says {sha(good)}\n")
    assert r.stderr == f"kestrun-publish: {location}: 1 problem(s)\n"
    (www / "startup" / "startup-1.0.0.zip").write_bytes(good)

    # A till of site berlin with startup 1.0.0: the pin takes it to 1.1.0.
    state = {"site": "berlin", "components": {"startup": {
        "version": "1.0.0", "sha256": sha(good), "installed_at": 1700000000}}}
    state_file = on_c(till, "C:\\ProgramData\\Orvanta\\deploy\\installed.json")
    state_file.parent.mkdir(parents=True, exist_ok=True)
    state_file.write_text(json.dumps(state))
    pyproject = on_c(till, "C:\\Users\\wintec\\startup\\pyproject.toml")
    pyproject.parent.mkdir(parents=True, exist_ok=True)
    pyproject.write_bytes(b"[project]\n")
    (tmp_path / "installed.json").write_text(json.dumps(state))

    predicted = publish("plan", manifest, "--state", tmp_path / "installed.json", "--json")
    assert predicted.returncode == 0, predicted.stderr
    till.trust_authority(test_authority)
    ran = till.kestrun("--manifest", location, "--dry-run", "--json")
    assert ran.status == 0, ran.stderr
    assert json.loads(predicted.stdout) == json.loads(ran.stdout)
    assert [(e["name"], e["before"], e["after"], e["action"])
            for e in json.loads(predicted.stdout)["components"]][2] == (
        "startup", "1.0.0", "1.1.0", "would-update")

    started = till.run_exe(PUBLISH_EXE, "--help", timeout=120)
    assert started.status == 0
    assert started.stdout.startswith("kestrun-publish COMMAND")
