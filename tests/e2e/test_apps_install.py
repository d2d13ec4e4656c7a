"""Installing the point-of-sale application and the scale bridge in a Wine till at night: uv is
installed by the same run (uv's own archive, its programs the tests' stand-in), each release (a
packaged project with its lock) is built in staging with it, the till's programs are stopped, the
releases are swapped in with the user's files carried over, and the shortcuts are written."""
import base64
import json

import pytest

from published import (UV_FILE, UV_VERSION, Published, app_files, archive, lock, on_c,
                       uv_release)
from test_engine import SIX, run

DEPLOY = "C:\\ProgramData\\Orvanta\\deploy"
USER = "C:\\Users\\wintec"
# Where each release is built and checked: no folder above it takes a file from a user.
STAGING = "C:\\Program Files\\Orvanta\\staging"
UV_ENV = {"UV_CACHE_DIR": DEPLOY + "\\uv-cache",
          "UV_PYTHON_INSTALL_DIR": "C:\\ProgramData\\Orvanta\\python",
          "UV_LINK_MODE": "copy", "UV_PYTHON_PREFERENCE": "only-managed", "UV_NO_PROGRESS": "1",
          "UV_NO_CONFIG": "1"}
UVW = "C:\\Program Files\\Orvanta\\uv\\uvw.exe"
NEW_BRIDGE_NOTE = (
    "new bridge, no shortcut yet. Fill in vendor and display positions, then as wintec: cd /d "
    "C:\\Users\\wintec\\scale_bridge && \"C:\\Program Files\\Orvanta\\uv\\uv.exe\" run --no-sync "
    "--offline --no-config scale-bridge windows-setup --autostart --working-dir D:\\adoc --bind "
    "0.0.0.0:5055 --vendor-id 1 --vendor-name Orvel --data-dir ../scale_data --operator-top 10")

POS = app_files("startup", "1.4.0", {"pos/__init__.py": b"new code", "config.py": b"new config"})
BRIDGE = app_files("bridge", "0.9.2", {"scale_bridge/main.py": b"new bridge"})
OLD_POS = app_files("startup", "1.3.0", {"config.py": b"old config"})


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    p = Published(https_server)
    p.add("uv", UV_VERSION, uv_release(), UV_FILE)
    p.add("startup", "1.4.0", archive(POS), "pos-1.4.0.zip")
    p.add("bridge", "0.9.2", archive(BRIDGE), "bridge-0.9.2.zip")
    return p


host = on_c


def tree(folder) -> dict:
    """Every file below a host folder with its bytes, by relative path."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def a_till_running_the_pos_app(till):
    """Release 1.3.0 of the point-of-sale app with a sales database and its environment, one
    register configuration, a scale but no bridge yet."""
    live = host(till, USER + "\\startup")
    for name, data in OLD_POS.items():
        (live / name).parent.mkdir(parents=True, exist_ok=True)
        (live / name).write_bytes(data)
    (live / "sales.db").write_bytes(b"today's sales")
    (live / ".venv" / "Lib").mkdir(parents=True)
    (live / ".venv" / "pyvenv.cfg").write_bytes(b"home = old")
    kassen = host(till, USER + "\\pos_config\\kassen")
    kassen.mkdir(parents=True)
    (kassen / "Kasse 1.toml").write_bytes(b"[pos]\n")
    state = host(till, DEPLOY + "\\installed.json")
    state.parent.mkdir(parents=True)
    state.write_text(json.dumps({"components": {"startup": {
        "version": "1.3.0", "sha256": "0" * 64, "installed_at": 1}}}))
    (till.d / "WintecWaagen").mkdir()


def program_of(call: dict) -> str:
    """The program a start names first on its command line."""
    line = call["cmdline"]
    if line.startswith('"'):
        return line[1:line.index('"', 1)]
    return line.split(" ", 1)[0]


def assert_started_outside_the_users_folders(till):
    """Every start the stand-in logged has its program and its working folder outside the till
    user's profile and drive D:, where the till user may change what kestrun would start."""
    theirs = (USER.lower() + "\\", "d:\\")
    starts = [c for c in till.calls() if c["tool"] != "acl"]  # the rules log, no start
    assert starts
    for call in starts:
        for what, path in (("program", program_of(call)), ("working folder", call["cwd"])):
            assert not (path.lower().rstrip("\\") + "\\").startswith(theirs), (what, call)


def script_of(call: dict) -> str:
    assert call["args"][:3] == ["-NoProfile", "-NonInteractive", "-EncodedCommand"]
    return base64.b64decode(call["args"][3], validate=True).decode("utf-16-le")


def shortcut_script(link: str) -> str:
    return ("$ErrorActionPreference='Stop'\n"
            f"$s=(New-Object -ComObject WScript.Shell).CreateShortcut('{link}')\n"
            "$s.TargetPath='C:\\Program Files\\Orvanta\\uv\\uvw.exe'\n"
            "$s.Arguments='run --no-sync --offline --no-config --project "
            "\"C:\\Users\\wintec\\startup\" pos run "
            "\"Kasse 1\"'\n"
            "$s.WorkingDirectory='C:\\Users\\wintec\\startup'\n"
            "$s.WindowStyle=1\n"
            "$s.Description='Starts the POS Kasse 1'\n"
            "$s.Save()\n")


def test_a_night_run_updates_the_pos_app_and_installs_the_bridge(till, published):
    a_till_running_the_pos_app(till)
    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 0, r
    report = json.loads(r.stdout)
    assert [(c["name"], c["before"], c["after"], c["action"], c.get("notes", []), c["error"])
            for c in report["components"]] == [
        ("uv", None, UV_VERSION, "installed", [], None),
        ("gateway", None, None, "skipped", ["not in the manifest"], None),
        ("startup", "1.3.0", "1.4.0", "updated", ["linked Kasse 1, with autostart"], None),
        ("bridge", None, "0.9.2", "installed", [NEW_BRIDGE_NOTE], None)]
    assert (report["ok"], report["launchers"], report["reboot"], report["needs_reboot"]) == (
        True, "stopped: startup or bridge replaced", "scheduled in 20s", False)

    # The new release is live with the sales database carried over; the old one, environment
    # and all, is kept beside it.
    live = host(till, USER + "\\startup")
    assert tree(live) == {**POS, "sales.db": b"today's sales"}
    assert tree(host(till, USER + "\\startup.old")) == {
        **OLD_POS, "sales.db": b"today's sales", ".venv/pyvenv.cfg": b"home = old"}
    assert tree(host(till, USER + "\\scale_bridge")) == BRIDGE
    assert not host(till, USER + "\\scale_bridge.old").exists()
    assert host(till, USER + "\\scale_data").is_dir()
    assert list(host(till, STAGING).iterdir()) == []

    # Both releases are built in staging before anything is stopped, the project installed
    # non-editable and as its lock says; nothing runs in the live folders after the swap.
    calls = [c for c in till.calls() if c["tool"] in ("uv", "taskkill")]
    staging = STAGING + "\\"
    want = [
        ("uv", ["venv", "--relocatable", ".venv"], staging + "startup"),
        ("uv", ["sync", "--no-editable", "--locked", "--project", staging + "startup"],
         staging + "startup"),
        ("uv", ["venv", "--relocatable", ".venv"], staging + "scale_bridge"),
        ("uv", ["sync", "--no-editable", "--locked", "--project", staging + "scale_bridge"],
         staging + "scale_bridge"),
        *[("taskkill", ["/F", "/T", "/IM", p], None) for p in SIX],
    ]
    assert [(c["tool"], c["args"]) for c in calls] == [(t, a) for t, a, _ in want]
    for call, (_, _, cwd) in zip(calls, want):
        if call["tool"] == "uv":
            assert call["cwd"].lower().rstrip("\\") == cwd.lower(), call
            assert call["env"] == UV_ENV, call
    assert till.calls("icacls") == []
    assert_started_outside_the_users_folders(till)

    # Each live folder's access rules are reset once the programs are stopped and it is in
    # place: it inherits from the profile again, and so does everything in it.
    order = [(c["tool"], c["args"]) for c in till.calls() if c["tool"] in ("taskkill", "acl")]
    stopped = max(i for i, (tool, _) in enumerate(order) if tool == "taskkill")
    for app in ("startup", "scale_bridge"):
        folder = USER + "\\" + app
        reset = [i for i, (tool, args) in enumerate(order) if tool == "acl" and args[0] == folder]
        assert reset and reset[0] > stopped, app
        assert ", inheriting, " in order[reset[0]][1][1], app
    # PowerShell saves the .lnk in the administrators' scratch folder; kestrun moves it into the
    # Desktop and the Startup folder.
    scripts = [script_of(c) for c in till.calls("powershell")]
    assert scripts == [shortcut_script(DEPLOY + "\\shortcuts\\Kasse 1.lnk")] * 2
    for folder in ("Desktop", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\"
                              "Startup"):
        saved = host(till, USER + "\\" + folder + "\\Kasse 1.lnk")
        assert saved.read_text(encoding="utf-8") == scripts[0], folder
    assert [c["args"] for c in till.calls("shutdown")] == [["/r", "/f", "/t", "20", "/c", "kestrun"]]

    state = json.loads(host(till, DEPLOY + "\\installed.json").read_text())
    assert {k: v["version"] for k, v in state["components"].items()} == {
        "uv": UV_VERSION, "startup": "1.4.0", "bridge": "0.9.2"}
    assert state["components"]["startup"]["previous"] == "1.3.0"


def test_a_sync_that_fails_leaves_the_running_apps_alone(till, published):
    a_till_running_the_pos_app(till)
    before = tree(host(till, USER + "\\startup"))
    till.set_tool("uv", {"by_arg0": {"sync": {
        "exit": 2, "stderr": "Resolved 12 packages\r\nerror: No solution found\r\n"}}})
    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 1, r
    report = json.loads(r.stdout)
    assert [(c["name"], c["action"], c["error"]) for c in report["components"][2:]] == [
        ("startup", "failed", "uv sync: exit 2: Resolved 12 packages | error: No solution found"),
        ("bridge", "failed", "uv sync: exit 2: Resolved 12 packages | error: No solution found")]
    assert (report["ok"], report["launchers"], report["reboot"]) == (False, "untouched",
                                                                    "not needed")
    assert [c["args"][0] for c in till.calls("uv")] == ["venv", "sync", "venv", "sync"]
    assert till.calls("taskkill") == []
    assert till.calls("powershell") == []
    assert tree(host(till, USER + "\\startup")) == before
    assert not host(till, USER + "\\startup.old").exists()
    assert not host(till, USER + "\\scale_bridge").exists()
    assert list(host(till, STAGING).iterdir()) == []


def test_a_uv_without_uvw_fails_the_shortcut_step_and_writes_no_shortcut(till, https_server,
                                                                        test_authority):
    """uv's Windows archives hold uvw.exe from 0.7.9 on: with an older uv the new POS release
    fails before it is built, so the running one stays as it was and no shortcut points at a
    program that is not there."""
    till.trust_authority(test_authority)
    a_till_running_the_pos_app(till)
    p = Published(https_server)
    p.add("uv", "0.7.8", uv_release(uvw=False), "uv-0.7.8.zip")
    p.add("startup", "1.4.0", archive(POS), "pos-1.4.0.zip")
    r = run(till, "--manifest", p.url(), "--json")
    assert r.status == 1, r
    report = json.loads(r.stdout)
    assert [(c["name"], c["after"], c["action"], c.get("notes", []), c["error"])
            for c in report["components"] if c["name"] in ("uv", "startup")] == [
        ("uv", "0.7.8", "installed", [], None),
        ("startup", "1.4.0", "failed", [],
         f"no shortcut made: {UVW} is missing; the POS shortcuts start it, and uv's Windows "
         "archives hold uvw.exe from uv 0.7.9 on")]
    assert sorted(q.name for q in host(till, UVW).parent.iterdir()) == ["uv.exe", "uvx.exe"]
    assert till.calls("powershell") == []
    for folder in ("Desktop", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\"
                              "Startup"):
        assert not host(till, USER + "\\" + folder + "\\Kasse 1.lnk").exists(), folder
    # The running release is untouched and still recorded; the till's programs kept running.
    live = host(till, USER + "\\startup")
    assert all((live / name).read_bytes() == data for name, data in OLD_POS.items())
    assert (live / "sales.db").read_bytes() == b"today's sales"
    assert till.calls("taskkill") == []
    state = json.loads(host(till, DEPLOY + "\\installed.json").read_text())
    assert state["components"]["startup"]["version"] == "1.3.0"


def test_the_releases_own_uv_files_reach_uv_with_its_discovery_off(till, published):
    """A release's uv.toml is uv's one settings file and its .python-version's request is passed,
    with no discovery of its own; a release without a uv.lock is resolved on the till."""
    published.add("startup", "1.4.0", archive({**POS, "uv.toml": b'index-url = "https://x"\n',
                                               ".python-version": b"# tested on\n3.12\n"}),
                  "pos-1.4.0.zip")
    unlocked = dict(BRIDGE)
    del unlocked["uv.lock"]
    published.add("bridge", "0.9.2", archive(unlocked), "bridge-0.9.2.zip")
    (till.d / "WintecWaagen").mkdir()
    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 0, r
    staging = STAGING + "\\"
    calls = [(c["args"], c["env"]) for c in till.calls("uv")]
    pos_env = {**UV_ENV, "UV_CONFIG_FILE": staging + "startup\\uv.toml", "UV_PYTHON": "3.12"}
    assert calls == [
        (["venv", "--relocatable", ".venv"], pos_env),
        (["sync", "--no-editable", "--locked", "--project", staging + "startup"], pos_env),
        (["venv", "--relocatable", ".venv"], UV_ENV),
        (["sync", "--no-editable", "--project", staging + "scale_bridge"], UV_ENV)]


def test_a_lock_that_does_not_match_fails_the_release_with_uvs_message(till, published):
    """The stand-in refuses a lock as uv does: the release fails with uv's words and nothing of
    the running one changes."""
    a_till_running_the_pos_app(till)
    before = tree(host(till, USER + "\\startup"))
    stale = archive({**POS, "uv.lock": lock("startup", "1.3.0").encode()})
    published.add("startup", "1.4.0", stale, "pos-1.4.0.zip")
    del published.doc["components"]["bridge"]
    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 1, r
    report = json.loads(r.stdout)
    assert [(c["name"], c["action"], c["error"]) for c in report["components"]][2] == (
        "startup", "failed",
        "uv sync: exit 2: Resolved 3 packages in 12ms | error: The lockfile at `uv.lock` needs to "
        "be updated, but `--locked` was provided. To update the lockfile, run `uv lock`.")
    assert till.calls("taskkill") == [] and till.calls("powershell") == []
    assert tree(host(till, USER + "\\startup")) == before
    assert list(host(till, STAGING).iterdir()) == []
