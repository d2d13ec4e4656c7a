"""Releases prepared by day in a Wine till: a --download-only run at noon builds and checks the
point-of-sale app and the bridge in staging (the stand-in uv logs each start, its priority among
them), a night's run with the package index unreachable (the stand-in fails every online sync)
swaps both in from those builds, and a build made stale by a new manifest or with a damaged
record is thrown away and built again with a note."""
import json
import re

import pytest

from published import (UV_FILE, UV_VERSION, UV_VERSION_OUTPUT, Published, app_files, archive,
                       on_c, uv_release)
from test_apps_install import (BRIDGE, POS, STAGING, USER, a_till_running_the_pos_app,
                               assert_started_outside_the_users_folders, tree)
from test_engine import run
from till import FAKE_TOOL

DEPLOY = "C:\\ProgramData\\Orvanta\\deploy"
UV_DIR = "C:\\Program Files\\Orvanta\\uv"
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
NIGHT_NOTE = ("the night's run will stop the till's programs, swap the new releases in and "
              "reboot the till")
ONLINE_SYNC_FAILS = {"fail_online_sync": True,
                     "by_arg0": {"--version": {"stdout": UV_VERSION_OUTPUT}}}


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    p = Published(https_server)
    p.add("uv", UV_VERSION, uv_release(), UV_FILE)
    p.add("startup", "1.4.0", archive(POS), "pos-1.4.0.zip")
    p.add("bridge", "0.9.2", archive(BRIDGE), "bridge-0.9.2.zip")
    return p


def a_till_with_uv(till):
    """The till of test_apps_install with the manifest's uv already installed: a day's build is
    made with the uv the night will have."""
    a_till_running_the_pos_app(till)
    for name in ("uv.exe", "uvw.exe"):
        till.install(FAKE_TOOL, f"{UV_DIR}\\{name}")
    till.set_tool("uv", {"by_arg0": {"--version": {"stdout": UV_VERSION_OUTPUT}}})


def new_calls(till, since: int) -> list[dict]:
    return till.calls()[since:]


def uv_args(calls) -> list[tuple[str, str]]:
    """Each uv start as its sub-command's words and the folder it ran in (last part)."""
    return [(" ".join(c["args"][:2]), c["cwd"].rstrip("\\").rsplit("\\", 1)[-1])
            for c in calls if c["tool"] == "uv"]


def prepare_by_day(till, url) -> dict:
    before = len(till.calls())
    r = run(till, "--manifest", url, "--download-only", "--json", hour=12)
    assert (r.status, r.stderr) == (0, ""), r
    report = json.loads(r.stdout)
    calls = new_calls(till, before)
    # Each release built and checked in staging below normal priority; nothing of the till's
    # stopped, nothing live changed.
    uv = [c for c in calls if c["tool"] == "uv"]
    assert uv_args(uv) == [
        ("--version", "uv"),  # the plan's: which uv the till has
        ("venv --relocatable", "startup"), ("sync --no-editable", "startup"),
        ("--version", "uv"),
        ("venv --relocatable", "scale_bridge"), ("sync --no-editable", "scale_bridge"),
        ("--version", "uv")], uv
    assert all(c.get("priority") == "below_normal" for c in uv[1:]), uv
    assert not [c for c in calls if c["tool"] in ("taskkill", "shutdown", "powershell")]
    return report


def test_prepared_by_day_the_night_installs_with_the_index_unreachable(till, published):
    a_till_with_uv(till)
    live_before = tree(on_c(till, USER + "\\startup"))
    url = published.url()
    report = prepare_by_day(till, url)
    entries = {c["name"]: c for c in report["components"]}
    assert (entries["startup"]["action"], entries["bridge"]["action"]) == ("downloaded",
                                                                          "downloaded")
    assert TIME.fullmatch(entries["startup"]["prepared"]), entries["startup"]
    assert TIME.fullmatch(entries["bridge"]["prepared"]), entries["bridge"]
    assert report["notes"] == [NIGHT_NOTE]
    assert (report["ok"], report["launchers"]) == (True, "untouched")
    assert tree(on_c(till, USER + "\\startup")) == live_before
    assert not on_c(till, USER + "\\scale_bridge").exists()
    assert tree(on_c(till, STAGING + "\\startup")) == POS
    for name in ("startup", "bridge"):
        record = json.loads(on_c(till, f"{DEPLOY}\\prepared\\{name}.json").read_text())
        assert (record["component"], record["uv"]) == (name, UV_VERSION_OUTPUT.strip())

    # The text form and --status say what is prepared.
    text = run(till, "--manifest", url, "--download-only", hour=12)
    assert text.status == 0, text
    started = entries["startup"]["prepared"]
    assert f"         startup 1.4.0 prepared at {started}\n" in text.stdout, text.stdout
    assert f"note: {NIGHT_NOTE}\n" in text.stdout
    status = till.kestrun("--status")
    assert status.status == 0, status
    assert f"prepared       startup 1.4.0 prepared at {started}\n" in status.stdout, status.stdout
    assert "prepared       bridge 0.9.2 prepared at " in status.stdout

    # The night: every online sync fails, as with the shop's line down.
    till.set_tool("uv", ONLINE_SYNC_FAILS)
    before = len(till.calls())
    r = run(till, "--manifest", url, "--json")
    assert r.status == 0, r
    night = {c["name"]: c for c in json.loads(r.stdout)["components"]}
    assert (night["startup"]["action"], night["bridge"]["action"]) == ("updated", "installed")
    for name in ("startup", "bridge"):
        assert night[name]["notes"][0] == (
            f"used the build prepared at {entries[name]['prepared']}: no uv venv, no online "
            "sync"), night[name]
    calls = new_calls(till, before)
    assert uv_args(calls) == [
        ("--version", "uv"), ("--version", "uv"), ("sync --check", "startup"),
        ("--version", "uv"), ("sync --check", "scale_bridge")]
    assert not [c for c in calls if c["tool"] == "uv" and "priority" in c]
    assert tree(on_c(till, USER + "\\startup")) == {**POS, "sales.db": b"today's sales"}
    assert tree(on_c(till, USER + "\\scale_bridge")) == BRIDGE
    assert list(on_c(till, STAGING).iterdir()) == []
    assert not list(on_c(till, DEPLOY + "\\prepared").iterdir())
    assert_started_outside_the_users_folders(till)
    after = till.kestrun("--status")
    assert "prepared " not in after.stdout, after.stdout


def test_a_stale_or_damaged_prepared_build_is_built_again_with_a_note(till, published):
    a_till_with_uv(till)
    report = prepare_by_day(till, published.url())
    at = {c["name"]: c["prepared"] for c in report["components"] if "prepared" in c}
    # A new manifest names another point-of-sale release; the bridge's record is damaged.
    newer = app_files("startup", "1.4.1", {"pos/__init__.py": b"newer code"})
    published.add("startup", "1.4.1", archive(newer), "pos-1.4.1.zip")
    on_c(till, DEPLOY + "\\prepared\\bridge.json").write_text('{"format": 1, "compo')
    before = len(till.calls())
    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 0, r
    night = {c["name"]: c for c in json.loads(r.stdout)["components"]}
    assert night["startup"]["action"] == "updated", night["startup"]
    assert night["startup"]["notes"][0] == (
        f"the build prepared at {at['startup']} was thrown away and is built again: the "
        "manifest now names startup 1.4.1")
    assert night["bridge"]["action"] == "installed", night["bridge"]
    assert night["bridge"]["notes"][0] == (
        "the prepared build was thrown away and is built again: its record is damaged "
        f"({DEPLOY}\\prepared\\bridge.json: not JSON)")
    assert "prepared" not in night["startup"] and "prepared" not in night["bridge"]
    # Both built again as a run without a prepared build builds them, online.
    assert uv_args(new_calls(till, before)) == [
        ("--version", "uv"), ("--version", "uv"),
        ("venv --relocatable", "startup"), ("sync --no-editable", "startup"),
        ("venv --relocatable", "scale_bridge"), ("sync --no-editable", "scale_bridge")]
    # What the newer release does not ship is carried over from the running one.
    assert tree(on_c(till, USER + "\\startup")) == {
        **newer, "config.py": b"old config", "sales.db": b"today's sales"}
    assert tree(on_c(till, USER + "\\scale_bridge")) == BRIDGE
    assert list(on_c(till, STAGING).iterdir()) == []
