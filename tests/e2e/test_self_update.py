"""The hand-over to a newer kestrun that the manifest names, with two real builds: the running
kestrun.exe and kestrun_next.exe (the same program saying a newer version), published on the
local HTTPS server as the manifest's deployer."""
import json

import pytest

from published import UV_FILE, UV_VERSION
from test_engine import HOURS_REASON, UV_DIR, Published, deploy_dir, run, sha, uv_archive
from till import BUILD

NEXT_EXE = BUILD / "src" / "kestrun_next.exe"
SELF = ("ProgramData", "Orvanta", "deploy", "self")


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


@pytest.fixture
def next_version(till):
    r = till.run_exe(NEXT_EXE, "--version")
    assert r.status == 0 and r.stdout.startswith("kestrun "), r
    version = r.stdout.removeprefix("kestrun ").strip()
    assert version != "0.2.1"
    return version


def publish_deployer(published, version, data: bytes, digest: str | None = None):
    (published.server.root / "kestrun-next.exe").write_bytes(data)
    published.doc["deployer"] = {"version": version, "url": "kestrun-next.exe",
                                 "sha256": digest or sha(data)}


def copy_file(till, version):
    return till.c.joinpath(*SELF) / f"kestrun-{version.replace('+', '_')}.exe"


def test_the_newer_copy_adopts_the_lock_and_makes_the_run(till, published, next_version):
    program = NEXT_EXE.read_bytes()
    publish_deployer(published, next_version, program)
    published.add("uv", UV_VERSION, uv_archive(), UV_FILE)
    url = published.url()
    handing_over = f"kestrun: 0.2.1 hands over to {next_version}\n"

    r = run(till, "--manifest", url, "--json")
    assert (r.status, r.stderr) == (0, handing_over), r
    # One report, the new copy's: the old process printed none of its own.
    [report] = r.json_lines()
    assert (report["deployer"], report["updated_from"], report["ok"]) == (
        next_version, "0.2.1", True)
    assert report["components"][0]["action"] == "installed"
    assert copy_file(till, next_version).read_bytes() == program
    assert not (deploy_dir(till) / "lock").exists()
    assert published.server.count("kestrun-next.exe") == 1

    # The verified copy is still there: the next run hands over without fetching it again.
    again = run(till, "--manifest", url)
    assert (again.status, again.stderr) == (0, handing_over), again
    assert again.stdout.splitlines()[-1] == "reboot: not needed", again
    assert published.server.count("kestrun-next.exe") == 1
    assert not (deploy_dir(till) / "lock").exists()


def test_the_old_process_ends_with_the_copys_refusal(till, published, next_version):
    publish_deployer(published, next_version, NEXT_EXE.read_bytes())
    published.add("uv", UV_VERSION, uv_archive(), UV_FILE)
    r = run(till, "--manifest", published.url(), "--json", hour=12)
    reason = HOURS_REASON.format(12) + "; nothing touched"
    assert r.status == 3, r
    assert r.stderr == f"kestrun: 0.2.1 hands over to {next_version}\nkestrun: {reason}\n"
    assert r.json_lines() == [{"deployer": next_version, "error": reason, "exit": 3, "ok": False,
                               "refused": "business_hours"}]
    assert not (deploy_dir(till) / "lock").exists()


def test_the_copy_refuses_a_manifest_other_than_the_one_handed_over(till, published, next_version):
    publish_deployer(published, next_version, NEXT_EXE.read_bytes())
    published.add("uv", UV_VERSION, uv_archive(), UV_FILE)
    url = published.url()
    # The copy is served other bytes than the running kestrun accepted: a newer manifest that a
    # mirror switched to between the two reads, or one a hostile server keeps for the copy.
    other = dict(published.doc, generated_at="2026-12-01T11:00:00Z")
    (published.server.root / "other.json").write_text(json.dumps(other))
    published.server.behave("manifest.json", ["ok", ("serve", "other.json")])

    r = run(till, "--manifest", url, "--json")
    assert r.status == 2, r
    assert published.server.count("manifest.json") == 2
    [refusal] = r.json_lines()
    assert (refusal["deployer"], refusal["exit"]) == (next_version, 2), refusal
    assert refusal["error"].startswith(
        f"manifest changed during the hand-over: {url} now has SHA-256 "), refusal
    assert not till.c.joinpath(*UV_DIR).exists()
    assert not (deploy_dir(till) / "lock").exists()


def test_a_dry_run_stays_and_says_which_kestrun_would_take_over(till, published, next_version):
    publish_deployer(published, next_version, NEXT_EXE.read_bytes())
    r = run(till, "--manifest", published.url(), "--dry-run", "--json")
    assert (r.status, r.stderr) == (0, ""), r
    [report] = r.json_lines()
    assert (report["deployer"], report["takes_over"], report["dry_run"]) == (
        "0.2.1", next_version, True)
    assert published.server.count("kestrun-next.exe") == 0
    assert not copy_file(till, next_version).exists()


@pytest.mark.parametrize("fault", ["wrong digest", "not a program"])
def test_a_copy_that_cannot_be_used_leaves_the_run_to_the_running_version(
        till, published, next_version, fault):
    if fault == "wrong digest":
        publish_deployer(published, next_version, NEXT_EXE.read_bytes(), digest=sha(b"other"))
    else:
        publish_deployer(published, next_version, b"not a program\r\n")
    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 0, r
    [report] = r.json_lines()
    assert report["deployer"] == "0.2.1"
    assert "updated_from" not in report
    lines = r.stderr.splitlines()
    if fault == "wrong digest":
        assert len(lines) == 1, r.stderr
        assert lines[0].startswith(
            f"kestrun: cannot fetch kestrun {next_version}, carrying on with 0.2.1: "), r.stderr
        assert published.server.count("kestrun-next.exe") == 3
        assert not copy_file(till, next_version).exists()
    else:
        copy = "C:\\" + "\\".join(SELF) + f"\\kestrun-{next_version.replace('+', '_')}.exe"
        assert lines[0] == f"kestrun: 0.2.1 hands over to {next_version}", r.stderr
        assert lines[1].startswith(f"kestrun: cannot start it, carrying on with 0.2.1: {copy}: "), \
            r.stderr
        assert len(lines) == 2, r.stderr
    assert not (deploy_dir(till) / "lock").exists()
