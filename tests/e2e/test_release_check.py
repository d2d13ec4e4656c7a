"""A release's check in a Wine till at night: the point-of-sale app's check is `uv run` in its
staging folder, before anything of the running release is carried in (the stand-in program as
uv answers it as the test says and lists the folder it starts in), the gateway's is the new
program itself, started in its own folder; a release whose check fails changes nothing (the
gateway's previous program is put back) and its component fails, one that passes is
installed."""
import json

import pytest

from published import UV_FILE, UV_VERSION, Published, archive, on_c, sha, uv_release
from test_apps_install import (DEPLOY, POS, STAGING, USER, UV_ENV, a_till_running_the_pos_app,
                               assert_started_outside_the_users_folders, tree)
from test_engine import run
from test_gateway_install import CONFIG, FOLDER, PROGRAM, program_of
from till import FAKE_TOOL

# The check that finds a release whose script uv did not install (a virtual project, say), which
# `python -c "import pos"` would not: the release's folder is on Python's path either way.
POS_CHECK = ["pos", "--help"]
LIVE = USER + "\\startup"
# The folder the check starts in holds the release as it was unpacked, nothing carried over.
RELEASE_ENTRIES = sorted({name.split("/")[0] for name in POS})


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


def publish_pos(published):
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.add("startup", "1.4.0", archive(POS), "pos-1.4.0.zip")
    published.doc["components"]["startup"]["check"] = POS_CHECK
    return published.url()


def state_of(till) -> dict:
    return json.loads(on_c(till, DEPLOY + "\\installed.json").read_text())["components"]


def check_calls(till) -> list[dict]:
    return [c for c in till.calls("uv") if c["args"][:1] == ["run"]]


def test_a_pos_release_whose_check_fails_changes_nothing(till, published):
    a_till_running_the_pos_app(till)
    live = on_c(till, LIVE)
    before = tree(live)
    recorded = state_of(till)["startup"]
    # What uv says when the release's script is not in its environment.
    till.set_tool("uv", {"by_arg0": {"run": {
        "exit": 2, "stdout": "checking\r\n", "list_cwd": True,
        "stderr": "error: Failed to spawn: `pos`\r\n  Caused by: program not found\r\n"}}})
    r = run(till, "--manifest", publish_pos(published), "--json")
    assert r.status == 1, r
    report = json.loads(r.stdout)
    startup = report["components"][2]
    assert (startup["name"], startup["before"], startup["after"], startup["action"]) == (
        "startup", "1.3.0", "1.4.0", "failed")
    assert startup["error"] == "check failed: exit status 2: Caused by: program not found"
    assert report["components"][0]["action"] == "installed"  # uv is not the app's to fail
    assert (report["ok"], report["launchers"]) == (False, "untouched")

    # The running release never left its folder; nothing was stopped, the state still records
    # it and the new release is gone with its staging folder.
    assert tree(live) == before
    assert not on_c(till, LIVE + ".old").exists()
    assert state_of(till)["startup"] == recorded
    assert till.calls("taskkill") == [] and till.calls("powershell") == []
    assert list(on_c(till, STAGING).iterdir()) == []

    # The check ran once, after the sync in the new release's staging folder with uv's
    # environment, when that folder held the release alone.
    uv_args = [c["args"][:3] for c in till.calls("uv")]
    assert uv_args[-2:] == [["sync", "--no-editable", "--locked"],
                            ["run", "--offline", "--no-sync"]]
    [check] = check_calls(till)
    assert check["args"] == ["run", "--offline", "--no-sync", *POS_CHECK]
    assert check["cwd"].lower().rstrip("\\") == (STAGING + "\\startup").lower()
    assert check["cwd_entries"] == RELEASE_ENTRIES
    assert check["env"] == UV_ENV
    assert_started_outside_the_users_folders(till)


def test_a_pos_release_whose_check_passes_is_installed(till, published):
    a_till_running_the_pos_app(till)
    till.set_tool("uv", {"by_arg0": {"run": {"exit": 0, "stdout": "usage: pos run NAME\r\n",
                                             "list_cwd": True}}})
    r = run(till, "--manifest", publish_pos(published), "--json")
    assert r.status == 0, r
    startup = json.loads(r.stdout)["components"][2]
    assert (startup["action"], startup["after"], startup["error"]) == ("updated", "1.4.0", None)
    assert tree(on_c(till, LIVE)) == {**POS, "sales.db": b"today's sales"}
    assert tree(on_c(till, LIVE + ".old"))["sales.db"] == b"today's sales"
    assert state_of(till)["startup"]["version"] == "1.4.0"
    [check] = check_calls(till)
    assert check["args"] == ["run", "--offline", "--no-sync", *POS_CHECK]
    # Before the programs are stopped and the sales database is carried over.
    assert check["cwd_entries"] == RELEASE_ENTRIES
    order = [(c["tool"], c["args"][:1]) for c in till.calls() if c["tool"] in ("uv", "taskkill")]
    assert order.index(("uv", ["run"])) < order.index(("taskkill", ["/F"]))
    assert_started_outside_the_users_folders(till)


def test_a_gateway_whose_check_fails_gets_its_previous_program_back(till, published):
    old_program = b"payment gateway 2.2.0"
    program = on_c(till, PROGRAM)
    program.parent.mkdir(parents=True)
    program.write_bytes(old_program)
    config = on_c(till, FOLDER) / "gateway.toml"
    config.parent.mkdir(parents=True)
    config.write_text(CONFIG)
    state = on_c(till, DEPLOY + "\\installed.json")
    state.parent.mkdir(parents=True)
    state.write_text(json.dumps({"components": {"gateway": {
        "version": "2.2.0", "sha256": sha(old_program), "installed_at": 1}}}))
    new_program = FAKE_TOOL.read_bytes()
    published.add("gateway", "2.3.0", new_program, "payment_gateway.exe")
    published.doc["components"]["gateway"]["check"] = ["--self-test", "--dir", FOLDER]
    url = published.url()
    till.set_tool("payment_gateway", {"by_arg0": {"--self-test": {
        "exit": 2, "stderr": "self test\r\nno terminal answers at 192.168.20.123:20007\r\n"}}})

    r = run(till, "--manifest", url, "--only", "gateway", "--json")
    assert r.status == 1, r
    [gateway] = json.loads(r.stdout)["components"]
    assert (gateway["before"], gateway["after"], gateway["action"]) == ("2.2.0", "2.3.0", "failed")
    assert gateway["error"] == ("check failed: exit status 2: no terminal answers at "
                                f"192.168.20.123:20007; the previous {PROGRAM} is back")
    assert program.read_bytes() == old_program
    assert not on_c(till, PROGRAM + ".old").exists()
    assert state_of(till)["gateway"]["version"] == "2.2.0"
    assert config.read_text() == CONFIG
    # The check is the new program at its place, run in its own folder; no shortcut or
    # firewall rule is made for a program that failed it.
    [check] = till.calls("payment_gateway")
    assert program_of(check).lower() == PROGRAM.lower()
    assert check["args"] == ["--self-test", "--dir", FOLDER]
    assert check["cwd"].rstrip("\\").lower() == PROGRAM.rsplit("\\", 1)[0].lower()
    assert till.calls("powershell") == []

    # The release is remembered as failed here: the next run leaves it alone unless asked.
    remembered = json.loads(on_c(till, DEPLOY + "\\failed_checks.json").read_text())
    assert remembered["gateway"]["version"] == "2.3.0"

    # Once the check passes, the new program stays and the previous one is kept beside it.
    till.set_tool("payment_gateway", {"exit": 0})
    again = run(till, "--manifest", url, "--only", "gateway", "--retry", "gateway", "--json")
    assert again.status == 0, again
    [gateway] = json.loads(again.stdout)["components"]
    assert (gateway["action"], gateway["error"]) == ("updated", None)
    assert program.read_bytes() == new_program
    assert on_c(till, PROGRAM + ".old").read_bytes() == old_program
    assert state_of(till)["gateway"]["version"] == "2.3.0"
