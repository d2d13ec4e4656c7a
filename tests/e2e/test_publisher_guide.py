"""The publisher's guide runs as written: the command blocks of its release flow ("Publishing a
release with kestrun-publish" in docs/publisher.md) are taken from the guide's own text and run in
order in an empty folder, with the host build's kestrun-publish. The folder holds only what the
guide says the publisher brings: the files to upload, a till's installed.json and a signing key."""
import json
import os
import re
import shlex
import subprocess
import textwrap
from pathlib import Path

import pytest

from test_publish import packaged_release, uv_release
from till import ROOT

HOST_BUILD = Path(os.environ.get("KESTRUN_HOST_BUILD", ROOT / "build" / "host"))
PUBLISH = HOST_BUILD / "src" / "kestrun-publish"
GUIDE = ROOT / "docs" / "publisher.md"
SECTION = "## Publishing a release with kestrun-publish"


@pytest.fixture(autouse=True)
def _host_build():
    if not PUBLISH.exists():
        pytest.skip(f"{PUBLISH} is missing: build the host preset")


def flow_commands() -> list[list[str]]:
    """Every command of the section's ```sh blocks, in order, continuation lines joined."""
    text = GUIDE.read_text()
    start = text.index(SECTION)
    end = text.index("\n## ", start + len(SECTION))
    blocks = re.findall(r"^ *```sh\n(.*?)^ *```", text[start:end], re.S | re.M)
    commands = []
    for block in blocks:
        for line in textwrap.dedent(block).replace("\\\n", " ").splitlines():
            if line.strip():
                commands.append(shlex.split(line))
    return commands


def upload_file(component: str, version: str) -> bytes:
    """What the publisher uploads for a release, shaped as a real one: uv's own Windows archive,
    an application's packaged project with its script and lock."""
    if component in ("deployer", "gateway"):
        return b"MZ" + f"{component} {version}".encode()
    if component == "uv":
        return uv_release()
    return packaged_release(component, version)


def run(folder: Path, args: list[str]) -> subprocess.CompletedProcess:
    return subprocess.run([str(PUBLISH), *args], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


def test_the_release_flow_runs_as_written(tmp_path):
    commands = flow_commands()
    assert all(c[0] == "kestrun-publish" for c in commands), commands
    # The files the publisher brings: each add's FILE, a new till's state, a key made once.
    for c in commands:
        if c[1] == "add":
            component, version, file = c[3], c[4], tmp_path / c[5]
            file.parent.mkdir(parents=True, exist_ok=True)
            file.write_bytes(upload_file(component, version))
    (tmp_path / "installed.json").write_text('{"components": {}}')
    made = run(tmp_path, ["keygen", "--out", "kestrun-signing.pem"])
    assert made.returncode == 0, made.stderr
    (tmp_path / "kestrun-signing.pub").write_text(made.stdout)

    ran = []
    for c in commands:
        # The public address stands for the server the manifest is published on.
        if any(arg.startswith("https://") for arg in c):
            continue
        r = run(tmp_path, c[1:])
        assert r.returncode == 0, f"{shlex.join(c)}\n{r.stdout}{r.stderr}"
        ran.append((c, r))
    assert [c[1] for c, _ in ran] == ["add", "add", "add", "pin", "pin", "check", "plan", "plan",
                                      "show", "sign", "check", "promote", "remove"]

    said = {shlex.join(c[1:]): r for c, r in ran}
    r = said["check manifest.json --base upload/ --site berlin"]
    assert r.stdout.splitlines()[-1] == "manifest.json: no problems"
    assert "checked: 3 file(s) under upload/: sha256 and contents\n" in r.stdout
    r = said["check manifest.json --key-file kestrun-signing.pub"]
    assert r.stdout.splitlines()[-1] == "manifest.json: no problems"
    assert "checked: the signature (manifest.json.sig) with --key-file key(s): " in r.stdout
    new_till = said["plan manifest.json --site berlin"].stdout
    assert re.search(r"startup.*1\.3\.0", new_till), new_till
    assert new_till.endswith("reboot: would be scheduled\n"), new_till
    assert "no scale: no bridge installed" in new_till
    with_scale = said["plan manifest.json --state installed.json --site berlin --scale"].stdout
    assert "no scale" not in with_scale and "note:" not in with_scale, with_scale
    # The roll-back after signing: named as needing a new signature, the dropped file named.
    r = said["promote manifest.json startup 1.2.0"]
    assert r.stdout == "manifest.json: startup 1.2.0 is current\n"
    assert r.stderr == ("kestrun-publish: manifest.json.sig no longer matches: sign the manifest "
                        "again\n")
    r = said["remove manifest.json startup 1.3.0"]
    assert r.stdout == ("manifest.json: startup 1.3.0 removed\n"
                        "manifest.json: startup/startup-1.3.0.zip is no longer named by this "
                        "manifest\n")

    doc = json.loads((tmp_path / "manifest.json").read_text())
    startup = doc["components"]["startup"]
    assert (startup["version"], startup["url"], startup["previous"]) == (
        "1.2.0", "startup/startup-1.2.0.zip", [])
    assert "check" not in startup
    assert doc["deployer"]["version"] == "0.2.1"
    assert doc["sites"] == {"berlin": {"pins": {}}}
    assert "expires" in doc


def test_the_help_names_every_command_the_guide_uses():
    r = subprocess.run([str(PUBLISH), "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0
    words = {c[1] for c in flow_commands()}
    for word in words | {"set-reboot", "diff", "keygen"}:
        assert re.search(rf"^  {re.escape(word)} ", r.stdout, re.M), word
    for option in ["--keep", "--requires-reboot", "--no-requires-reboot", "--allow-older-date",
                   "--expires", "--no-expires", "--site", "--key-file", "--base", "--check", "--only", "--scale"]:
        assert option in r.stdout, option
        assert option in GUIDE.read_text(), option
