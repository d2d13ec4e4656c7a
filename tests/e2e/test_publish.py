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
from till import BUILD, KESTRUN_EXE, PRODUCT_EXE, ROOT, winpath

HOST_BUILD = Path(os.environ.get("KESTRUN_HOST_BUILD", ROOT / "build" / "host"))
PUBLISH = HOST_BUILD / "src" / "kestrun-publish"
PUBLISH_EXE = BUILD / "src" / "kestrun-publish.exe"
TEST_KEY = ROOT / "tests" / "e2e" / "keys" / "test-signing-key.pem"
TEST_KEY_PUB = ROOT / "tests" / "e2e" / "keys" / "test-signing-key.pub"
TEST_KEY_ID = "3746e25a001087ce"


def publish(*args) -> subprocess.CompletedProcess:
    return subprocess.run([str(PUBLISH), *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


def last_line(r: subprocess.CompletedProcess) -> tuple[int, str]:
    """The status and the verdict of a check: its last line, after what it checked and not."""
    return r.returncode, r.stdout.splitlines()[-1] if r.stdout else ""


def generated_at(lines: list[str]) -> str:
    """The manifest's generated_at line among its lines."""
    return next(line for line in lines if line.strip().startswith('"generated_at"'))


def pyproject(name: str, version: str, script: str, more: str = "") -> str:
    """An application's pyproject.toml as a publisher writes it: a packaged project (a build
    system) declaring the script the till starts it by."""
    return (f'[build-system]\nrequires = ["hatchling"]\nbuild-backend = "hatchling.build"\n\n'
            f'[project]\nname = "{name}"\nversion = "{version}"\nrequires-python = ">=3.12"\n'
            f'dependencies = ["httpx>=0.27"]\n\n[project.scripts]\n{script} = "{name}.main:main"\n'
            f'{more}')


def lock(name: str, version: str) -> str:
    """What uv lock writes for the project (shortened to the project itself)."""
    return (f'version = 1\nrequires-python = ">=3.12"\n\n[[package]]\nname = "{name}"\n'
            f'version = "{version}"\nsource = {{ editable = "." }}\n')


def packaged_release(component: str, version: str) -> bytes:
    """A release archive of an application shaped as a real one: the project at the top, packaged,
    with the script the till starts (pos, scale-bridge) and its lock."""
    name, script = ("pos", "pos") if component == "startup" else ("scale_bridge", "scale-bridge")
    return archive({"pyproject.toml": pyproject(name, version, script),
                    "uv.lock": lock(name, version),
                    f"{name}/__init__.py": "",
                    f"{name}/main.py": "def main():\n    pass\n"})


def uv_release() -> bytes:
    """uv's own Windows archive (0.7.9 on): uv.exe, uvx.exe and uvw.exe at the top."""
    return archive({name: b"MZ" + name.encode() for name in ["uv.exe", "uvx.exe", "uvw.exe"]})


def release(version: str) -> bytes:
    return packaged_release("startup", version)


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
    assert publish("pin", manifest, "berlin", "startup", "1.1.0", "--new-site").returncode == 0

    doc = json.loads(manifest.read_text())
    startup = doc["components"]["startup"]
    assert (startup["version"], startup["sha256"]) == ("1.2.0", sha(releases["1.2.0"]))
    assert [p["version"] for p in startup["previous"]] == ["1.1.0", "1.0.0"]
    assert doc["sites"] == {"berlin": {"pins": {"startup": "1.1.0"}}}

    location = https_server.url("manifest.json")
    check = ["check", location, "--base", https_server.url(""), "--ca-file", test_authority.ca_pem]
    r = publish(*check)
    assert last_line(r) == (0, f"{location}: no problems"), r.stdout + r.stderr
    # diff reads the published manifest as check does, the test authority trusted alike.
    same = publish("diff", location, manifest, "--ca-file", test_authority.ca_pem)
    assert (same.returncode, same.stdout) == (0, "no differences\n"), same.stdout + same.stderr
    assert f"checked: 4 file(s) under {https_server.url('')}: sha256 and contents\n" in r.stdout

    good = (www / "startup" / "startup-1.0.0.zip").read_bytes()
    # The same length with one byte changed fails the digest; a byte more or less fails the
    # size that add wrote, before the digest is looked at.
    changed = good[:-1] + bytes([good[-1] ^ 1])
    for upload, problem in [
            (changed, f"sha256 is {sha(changed)}, the manifest says {sha(good)}"),
            (good + b"!", f"more than the manifest's {len(good)} bytes"),
            (good[:-1], f"{len(good) - 1} bytes, the manifest's size is {len(good)}")]:
        (www / "startup" / "startup-1.0.0.zip").write_bytes(upload)
        r = publish(*check)
        assert r.returncode == 1
        assert r.stdout.splitlines()[0] == (
            f"startup 1.0.0: {https_server.url('startup/startup-1.0.0.zip')}: {problem}")
        assert "no problems" not in r.stdout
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


def keygen(out: Path) -> tuple[str, str]:
    """A new key pair through kestrun-publish keygen: (public key Base64, key id)."""
    r = publish("keygen", "--out", out)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    lines = r.stdout.splitlines()
    assert [line.split(": ")[0] for line in lines] == ["public key", "key id"], r.stdout
    return lines[0].split(": ")[1], lines[1].split(": ")[1]


def kestrun_program() -> bytes:
    """kestrun's own program as a release's file: add reads the version it states (0.2.1)."""
    if not PRODUCT_EXE.exists():
        pytest.skip(f"{PRODUCT_EXE} is missing: build the windows preset")
    return PRODUCT_EXE.read_bytes()


def start_manifest(folder: Path) -> Path:
    manifest = folder / "manifest.json"
    (folder / "kestrun.exe").write_bytes(kestrun_program())
    r = publish("add", manifest, "deployer", "0.2.1", folder / "kestrun.exe",
                "--url", "kestrun.exe")
    assert r.returncode == 0, r.stderr
    return manifest


def test_a_release_check_through_add_and_check(tmp_path):
    manifest = start_manifest(tmp_path)
    pos = tmp_path / "pos.zip"
    pos.write_bytes(release("1.0.0"))
    r = publish("add", manifest, "startup", "1.0.0", pos, "--url", "pos.zip",
                "--check", "python", "--check", "-c", "--check", "import pos")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    doc = json.loads(manifest.read_text())
    assert doc["components"]["startup"]["check"] == ["python", "-c", "import pos"]
    r = publish("check", manifest, "--base", tmp_path)
    assert r.stdout == ("checked: the manifest as kestrun reads it\n"
                        f"checked: 2 file(s) under {tmp_path}: sha256 and contents\n"
                        f"{manifest}: no problems\n"), r.stdout
    assert r.returncode == 0

    for args, message in [
            (["uv", "0.5.0", pos, "--url", "uv.zip", "--check", "--version"],
             "--check: kestrun runs no check for uv"),
            (["startup", "1.1.0", pos, "--url", "pos.zip", "--check", ""], "--check: empty"),
            (["startup", "1.1.0", pos, "--url", "pos.zip", "--check"], "--check needs a value")]:
        r = publish("add", manifest, *args)
        assert (r.returncode, r.stderr) == (2, f"kestrun-publish: {message}\n"), args
    assert json.loads(manifest.read_text()) == doc

    # Checks written by hand: one of a form kestrun refuses, then one it would never run.
    doc["components"]["startup"]["check"] = "--self-test"
    manifest.write_text(json.dumps(doc, indent=2))
    r = publish("check", manifest)
    assert r.returncode == 1
    assert r.stdout.startswith('manifest: invalid type: string "--self-test", expected a '
                               "non-empty array of non-empty strings at line "), r.stdout
    assert len(r.stdout.splitlines()) == 1
    doc["components"]["startup"]["check"] = ["python", "-V"]
    doc["components"]["uv"] = {"version": "0.5.0", "url": "pos.zip",
                               "sha256": sha(pos.read_bytes()), "check": ["--version"]}
    manifest.write_text(json.dumps(doc, indent=2))
    r = publish("check", manifest, "--base", tmp_path)
    assert r.returncode == 1
    # The application's archive published as uv: a till would find no uv programs in it, neither
    # uv.exe nor the uvw.exe the manifest's POS shortcuts start (uvx.exe it never runs).
    assert r.stdout.splitlines()[:4] == [
        "uv 0.5.0: check: kestrun runs no check for uv",
        f"uv 0.5.0: {tmp_path}/pos.zip: no uv.exe inside",
        f"uv 0.5.0: {tmp_path}/pos.zip: no uvw.exe inside: the POS shortcuts start uvw.exe, which "
        "uv's Windows archives hold from uv 0.7.9 on",
        "checked: the manifest as kestrun reads it"], r.stdout


def test_keygen_sign_check_and_stale_signatures(tmp_path):
    first, second = tmp_path / "first.pem", tmp_path / "second.pem"
    first_pub, first_id = keygen(first)
    second_pub, second_id = keygen(second)
    assert first_id != second_id
    assert (first.stat().st_mode & 0o777, second.stat().st_mode & 0o777) == (0o600, 0o600)
    pem = first.read_text()
    assert pem.startswith("-----BEGIN PRIVATE KEY-----\n")
    body = "".join(pem.splitlines()[1:-1])
    r = publish("keygen", "--out", first)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"kestrun-publish: {first}: exists already; keygen never replaces a key\n"
    assert first.read_text() == pem
    # What keygen prints, saved, is a trusted key file for check.
    (tmp_path / "first.pub").write_text(f"public key: {first_pub}\nkey id: {first_id}\n")

    manifest = start_manifest(tmp_path)
    # A manifest without expires is signed only when the publisher says so.
    r = publish("sign", manifest, "--key", first)
    assert r.returncode == 2 and not Path(f"{manifest}.sig").exists(), r
    assert r.stderr.startswith("kestrun-publish: the manifest has no expires: "), r.stderr
    r = publish("sign", manifest, "--key", first, "--key", second, "--no-expires")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == (f"{manifest}.sig: signed by key {first_id}\n"
                        f"{manifest}.sig: signed by key {second_id}\n")
    sig = Path(f"{manifest}.sig").read_text()
    assert [line.split(" ")[:2] for line in sig.splitlines()] == [
        ["kestrun-signature-1", first_id], ["kestrun-signature-1", second_id]]
    assert body[10:50] not in r.stdout + sig

    for trusted, key_id in [(tmp_path / "first.pub", first_id), (second, second_id)]:
        r = publish("check", manifest, "--key-file", trusted)
        assert last_line(r) == (0, f"{manifest}: no problems"), r.stdout
        assert (f"checked: the signature ({manifest}.sig) with --key-file key(s): {key_id}\n"
                in r.stdout)
    r = publish("check", manifest, "--key-file", TEST_KEY_PUB)
    assert r.returncode == 1
    assert r.stdout.splitlines()[0] == (
        f"manifest signature: {manifest}.sig: signed only by keys this kestrun does not trust "
        f"({first_id}, {second_id}); it trusts {TEST_KEY_ID} (checked with --key-file key(s): "
        f"{TEST_KEY_ID})")

    # An edit changes the bytes: the signature is left in place and named as stale.
    (tmp_path / "uv.zip").write_bytes(uv_release())
    r = publish("add", manifest, "uv", "0.5.0", tmp_path / "uv.zip", "--url", "uv.zip")
    assert r.returncode == 0
    assert r.stderr == (f"kestrun-publish: {manifest}.sig no longer matches: sign the manifest "
                        "again\n")
    r = publish("check", manifest, "--key-file", tmp_path / "first.pub", "--key-file", second)
    assert r.returncode == 1
    assert r.stdout.splitlines()[0] == (
        f"manifest signature: {manifest}.sig: the signature by key {first_id} does not match the "
        "manifest's bytes: the manifest changed after it was signed (checked with --key-file "
        f"key(s): {first_id}, {second_id})")
    assert r.stderr == f"kestrun-publish: {manifest}: 1 problem(s)\n"
    # Without keys (this build trusts none) the stale signatures are problems all the same: each
    # line names its key, which the signature and the bytes give back unless the bytes changed.
    r = publish("check", manifest)
    assert r.returncode == 1, r.stdout
    assert r.stdout.splitlines()[:2] == [
        f"manifest signature: {manifest}.sig: the signature by key {key_id} does not match the "
        "manifest's bytes: the manifest changed after it was signed; sign it again"
        for key_id in (first_id, second_id)], r.stdout
    r = publish("pin", manifest, "north", "uv", "0.5.0")
    assert r.returncode == 2
    assert r.stderr == ('kestrun-publish: site "north" is not in the manifest (it has no sites '
                        "yet); give --new-site to start a site of that name\n")
    r = publish("pin", manifest, "north", "uv", "0.5.0", "--new-site")
    assert r.stderr.endswith("no longer matches: sign the manifest again\n")

    # Signed again with the second key alone (a change-over completed): the first one's trust
    # no longer covers it.
    r = publish("sign", manifest, "--key", second, "--no-expires")
    assert r.returncode == 0, r.stderr
    assert publish("check", manifest, "--key-file", second).returncode == 0
    r = publish("check", manifest, "--key-file", tmp_path / "first.pub")
    assert r.returncode == 1 and "signed only by keys" in r.stdout

    # expires is the publisher's own key; sign refuses one already past and check names it.
    doc = json.loads(manifest.read_text())
    doc["expires"] = "2001-01-01T00:00:00Z"
    manifest.write_text(json.dumps(doc, indent=2))
    r = publish("sign", manifest, "--key", second)
    assert r.returncode == 2
    assert r.stderr.startswith("kestrun-publish: manifest expired at 2001-01-01T00:00:00Z")
    assert r.stderr.endswith("edit expires and sign again (sign --expires 28d does both)\n")
    r = publish("check", manifest, "--key-file", second)
    assert r.returncode == 1
    assert r.stdout.splitlines()[1].startswith("manifest expired at 2001-01-01T00:00:00Z")
    # Without keys too: the publisher who wrote expires meant it (after the signature the edit
    # by hand left stale).
    r = publish("check", manifest)
    assert r.returncode == 1
    assert r.stdout.splitlines()[:2] == [
        f"manifest signature: {manifest}.sig: the signature by key {second_id} does not match the "
        "manifest's bytes: the manifest changed after it was signed; sign it again",
        f"manifest expired at 2001-01-01T00:00:00Z (generated at {doc['generated_at']}); edit "
        "expires and sign again (sign --expires 28d does both)"], r.stdout
    doc["expires"] = "next week"
    manifest.write_text(json.dumps(doc, indent=2))
    r = publish("check", manifest)
    assert r.returncode == 1
    assert r.stdout.splitlines()[1] == (
        'manifest: expires: "next week" is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)')

    # sign --expires writes the time itself, and the pair checks.
    del doc["expires"]
    manifest.write_text(json.dumps(doc, indent=2))
    r = publish("sign", manifest, "--key", second, "--expires", "28d")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert "expires" in json.loads(manifest.read_text())
    assert last_line(publish("check", manifest, "--key-file", second)) == (
        0, f"{manifest}: no problems")


def test_publish_exe_keygen_and_sign_under_wine(till, tmp_path):
    if not PUBLISH_EXE.exists():
        pytest.skip(f"{PUBLISH_EXE} is missing: build the windows preset")
    manifest = start_manifest(tmp_path)
    r = till.run_exe(PUBLISH_EXE, "keygen", "--out", winpath(tmp_path / "wine.pem"))
    assert r.status == 0, r.stderr
    wine_id = r.stdout.splitlines()[1].split(": ")[1]
    r = till.run_exe(PUBLISH_EXE, "sign", winpath(manifest), "--key", winpath(TEST_KEY),
                     "--key", winpath(tmp_path / "wine.pem"), "--no-expires")
    assert r.status == 0, r.stderr
    assert r.stdout.splitlines()[1].endswith(f"signed by key {wine_id}")
    # The host's check (OpenSSL) takes what BCrypt signed, under either key.
    for trusted in [TEST_KEY_PUB, tmp_path / "wine.pem"]:
        r = publish("check", manifest, "--key-file", trusted)
        assert last_line(r) == (0, f"{manifest}: no problems"), r.stdout


def test_the_issue_scenarios_through_the_command_line(tmp_path):
    """A manifest written by hand (4 spaces, one-line entries, a pin, a date ahead) through the
    commands a publisher runs: what they print, refuse and leave of the file."""
    pos = tmp_path / "pos.zip"
    pos.write_bytes(release("1"))
    manifest = tmp_path / "manifest.json"
    text = ('{\n'
            '    "schema": 1,\n'
            '    "generated_at": "2027-06-01T00:00:00Z",\n'
            '    "deployer": {"version": "0.2.1", "url": "k.exe", "sha256": "' + "a" * 64 + '"},\n'
            '    "components": {\n'
            '        "gateway": {"version": "2.3.0", "url": "gw.exe", "sha256": "' + "b" * 64 +
            '", "requires_reboot": true},\n'
            '        "startup": {"version": "1.3.0", "url": "pos-1.3.0.zip", "sha256": "' +
            "c" * 64 + '"}\n'
            '    },\n'
            '    "sites": {"north": {"pins": {"startup": "1.3.0"}}}\n'
            '}\n')
    manifest.write_text(text)

    # A date ahead of the clock is never moved back without being asked to.
    r = publish("add", manifest, "startup", "1.4.0", pos, "--url", "pos-1.4.0.zip")
    assert r.returncode == 2
    assert r.stderr.startswith("kestrun-publish: generated_at 2027-06-01T00:00:00Z is later than "
                               "this clock's "), r.stderr
    assert manifest.read_text() == text
    r = publish("check", manifest)
    assert r.returncode == 1
    assert r.stdout.startswith("manifest: generated_at 2027-06-01T00:00:00Z is more than 5 "
                               "minutes ahead of this clock"), r.stdout

    # Six releases with the default keep: the pinned one stays and says so.
    for n, version in enumerate(["1.4.0", "1.5.0", "1.6.0", "1.7.0", "1.8.0", "1.9.0"]):
        extra = ["--allow-older-date"] if n == 0 else []
        r = publish("add", manifest, "startup", version, pos, "--url", f"pos-{version}.zip", *extra)
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == (f"{manifest}: startup 1.9.0 is current\n"
                        f'{manifest}: startup 1.3.0 kept beyond --keep 5: site "north" pins it\n')
    r = publish("check", manifest)
    assert last_line(r) == (0, f"{manifest}: no problems"), r.stdout

    # The gateway's flag goes with its next release; its one-line entry stays one line.
    before = manifest.read_text().splitlines()
    gateway_program = tmp_path / "gw-2.4.0.exe"
    gateway_program.write_bytes(b"MZ gateway 2.4.0")
    r = publish("add", manifest, "gateway", "2.4.0", gateway_program, "--url", "gw-2.4.0.exe")
    assert r.returncode == 0, r.stderr
    after = manifest.read_text().splitlines()
    changed = [(a, b) for a, b in zip(before, after) if a != b]
    assert len(before) == len(after)
    # generated_at is the clock's second: the same as the last add's when both fell in it.
    dated = [] if generated_at(before) == generated_at(after) else ['"generated_at"']
    assert [b.split(":")[0].strip() for a, b in changed] == dated + ['"gateway"']
    gateway = json.loads(manifest.read_text())["components"]["gateway"]
    assert (gateway["version"], gateway["requires_reboot"]) == ("2.4.0", True)
    assert [p["version"] for p in gateway["previous"]] == ["2.3.0"]

    # The roll-back, and the flags and names of the other commands.
    r = publish("promote", manifest, "startup", "1.8.0")
    assert (r.returncode, r.stdout) == (0, f"{manifest}: startup 1.8.0 is current\n"), r.stderr
    r = publish("remove", manifest, "startup", "1.3.0")
    assert r.returncode == 2
    assert r.stderr == ('kestrun-publish: startup 1.3.0 is pinned by site "north"; clear the pin '
                        "first (pin MANIFEST SITE startup --clear) or pin another release\n")
    r = publish("add", manifest, "uv", "0.5.0", pos, "--url", "uv.zip", "--requires-reboot",
                "--no-requires-reboot")
    assert (r.returncode, r.stderr) == (
        2, "kestrun-publish: --requires-reboot and --no-requires-reboot: choose one\n")
    # Every site the fleet uses may be named: one without pins is a note, not a failure.
    r = publish("check", manifest, "--site", "north", "--site", "sotuh")
    assert r.returncode == 0, r.stdout
    assert r.stdout.splitlines()[0] == ('note: site "sotuh": no sites entry has this name, so its '
                                        "tills take every current release")
    r = publish("--version")
    assert r.returncode == 0 and r.stdout.startswith("kestrun-publish "), r.stdout


def test_check_reads_releases_as_the_tills_uv_runs_do(tmp_path):
    """Releases shaped as real ones pass; each fault a real uv would meet is named: a uv before
    0.7.9 (no uvw.exe for the POS shortcuts), a virtual project, no lock, settings in
    pyproject.toml that kestrun's uv runs ignore."""
    manifest = start_manifest(tmp_path)
    files = {"uv.zip": uv_release(), "pos.zip": packaged_release("startup", "1.0.0"),
             "bridge.zip": packaged_release("bridge", "1.0.0")}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    for component, version, name in [("uv", "0.9.5", "uv.zip"), ("startup", "1.0.0", "pos.zip"),
                                      ("bridge", "1.0.0", "bridge.zip")]:
        r = publish("add", manifest, component, version, tmp_path / name, "--url", name)
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
    r = publish("check", manifest, "--base", tmp_path)
    assert last_line(r) == (0, f"{manifest}: no problems"), r.stdout

    virtual = archive({"pyproject.toml": '[project]\nname = "pos"\nversion = "1.1.0"\n\n'
                                         '[project.scripts]\npos = "pos.main:main"\n',
                       "pos/__init__.py": ""})
    settings = archive({
        "pyproject.toml": pyproject("scale_bridge", "1.1.0", "scale-bridge",
                                    '\n[tool.uv]\nindex-url = "https://pypi.shop.example/simple"\n'
                                    'dev-dependencies = ["pytest"]\n'),
        "uv.lock": lock("scale_bridge", "1.1.0")})
    (tmp_path / "uv-0.5.1.zip").write_bytes(archive({"uv.exe": b"MZ", "uvx.exe": b"MZ"}))
    (tmp_path / "pos-1.1.0.zip").write_bytes(virtual)
    (tmp_path / "bridge-1.1.0.zip").write_bytes(settings)
    # add refuses each of them as check names it; --unchecked puts them in for check to see.
    for component, version, name in [("uv", "0.5.1", "uv-0.5.1.zip"),
                                      ("startup", "1.1.0", "pos-1.1.0.zip"),
                                      ("bridge", "1.1.0", "bridge-1.1.0.zip")]:
        r = publish("add", manifest, component, version, tmp_path / name, "--url", name,
                    "--allow-older")
        assert r.returncode == 2, r.stderr
        assert r.stderr.startswith(f"kestrun-publish: {tmp_path / name}: "), r.stderr
        assert r.stderr.endswith("; not added (--unchecked adds it anyway)\n"), r.stderr
        r = publish("add", manifest, component, version, tmp_path / name, "--url", name,
                    "--allow-older", "--unchecked")
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
    r = publish("check", manifest, "--base", tmp_path)
    assert r.returncode == 1
    # In the manifest's order of components, each release's faults in the order check looks.
    assert r.stdout.splitlines()[:5] == [
        f"bridge 1.1.0: {tmp_path}/bridge-1.1.0.zip: pyproject.toml: [tool.uv] index-url is "
        "ignored: kestrun's uv runs read uv's settings only from the release's uv.toml; move it "
        "there",
        f"startup 1.1.0: {tmp_path}/pos-1.1.0.zip: pyproject.toml: no [build-system] (nor "
        "tool.uv.package = true) makes it a virtual project to uv, which installs none of its "
        "scripts; add a [build-system]",
        f"startup 1.1.0: {tmp_path}/pos-1.1.0.zip: no uv.lock at the archive's top: every till "
        "resolves for itself: versions may differ",
        f"uv 0.5.1: {tmp_path}/uv-0.5.1.zip: no uvw.exe inside: the POS shortcuts start uvw.exe, "
        "which uv's Windows archives hold from uv 0.7.9 on",
        "checked: the manifest as kestrun reads it"], r.stdout
    assert r.stderr == f"kestrun-publish: {manifest}: 4 problem(s)\n"
