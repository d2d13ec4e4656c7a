"""Links planted in the folders kestrun deletes, copies from or keeps its own files in. The till
user owns their app folders and can put a link to any folder in them, and could have made any
folder below ProgramData before kestrun's first run; kestrun runs as administrator, so following
such a link while clearing a folder would delete files the user could never touch, carrying it
over would copy them into the user's reach, and writing through it would put kestrun's files
(the copy it hands over to, the archives it installs, uv's builds) where the user can change
them. Each link here is a Unix symbolic link inside the prefix, which Wine shows to kestrun.exe
as a reparse point, aimed at a folder of files that must come through every run as it was."""
import json
import os

import pytest

from published import (UV_FILE, UV_VERSION, UV_VERSION_OUTPUT, Published, app_files, archive,
                       on_c, sha, uv_release)
from test_apps_install import DEPLOY, STAGING, USER, tree
from test_engine import run
from test_platform import BELOW_FILE, BELOW_FILE_USERS_READ, BELOW_FOLDER, BELOW_FOLDER_USERS_READ
from test_self_update import NEXT_EXE, next_version  # noqa: F401 (a fixture)
from till import FAKE_TOOL

UV = "C:\\Program Files\\Orvanta\\uv"
LINK = "receipts_link"
# What the link points at: the shop's journal, which no run of kestrun has any business with.
JOURNAL = "C:\\ProgramData\\Orvanta\\journal"
JOURNAL_FILES = {"z-report-0001.txt": b"day one", "z-report-0002.txt": b"day two",
                 "2025/12/z-report-0003.txt": b"day three"}

POS_OLD = app_files("startup", "1.3.0", {"pos/__init__.py": b"old code"})
POS_NEW = app_files("startup", "1.4.0", {"pos/__init__.py": b"new code"})


def a_journal(till):
    """The folder the links point at, filled with files; its host path."""
    journal = on_c(till, JOURNAL)
    for name, data in JOURNAL_FILES.items():
        (journal / name).parent.mkdir(parents=True, exist_ok=True)
        (journal / name).write_bytes(data)
    return journal


def plant_link(folder, target):
    """A link named receipts_link in `folder` (made if missing) to the folder `target`."""
    folder.mkdir(parents=True, exist_ok=True)
    os.symlink(target, folder / LINK, target_is_directory=True)
    return folder / LINK


def assert_untouched(journal):
    assert journal.is_dir() and not journal.is_symlink(), journal
    assert tree(journal) == JOURNAL_FILES


def entry(report, name):
    [found] = [c for c in report["components"] if c["name"] == name]
    return found


def with_uv_stand_ins(till):
    """uv already installed: the stand-in program as uv.exe, uvw.exe and uvx.exe, answering
    --version."""
    for name in ("uv.exe", "uvw.exe", "uvx.exe"):
        till.install(FAKE_TOOL, UV + "\\" + name)
    till.set_tool("uv", {"by_arg0": {"--version": {"stdout": UV_VERSION_OUTPUT}}})


def a_till_with_release(till, version, files):
    """The point-of-sale app live at `version` with the user's sales database and one register."""
    live = on_c(till, USER + "\\startup")
    for name, data in {**files, "sales.db": b"today's sales"}.items():
        (live / name).parent.mkdir(parents=True, exist_ok=True)
        (live / name).write_bytes(data)
    kassen = on_c(till, USER + "\\pos_config\\kassen")
    kassen.mkdir(parents=True)
    (kassen / "Kasse 1.toml").write_bytes(b"[pos]\n")
    state = on_c(till, DEPLOY + "\\installed.json")
    state.parent.mkdir(parents=True)
    state.write_text(json.dumps({"components": {"startup": {
        "version": version, "sha256": "0" * 64, "installed_at": 1}}}))
    return live


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


def test_a_link_in_the_app_folder_survives_a_rollback_and_the_update_back(till, published):
    """The user's link is neither carried into the new release nor followed when the kept
    release holding it is deleted by the update after."""
    with_uv_stand_ins(till)
    live = a_till_with_release(till, "1.4.0", POS_NEW)
    journal = a_journal(till)
    plant_link(live, journal)
    published.add("startup", "1.4.0", archive(POS_NEW), "pos-1.4.0.zip",
                  previous=[("1.3.0", archive(POS_OLD), "pos-1.3.0.zip")])
    url = published.url()
    old = on_c(till, USER + "\\startup.old")

    # The rollback: 1.4.0, link and all, is kept as startup.old; 1.3.0 goes live without it.
    r = run(till, "--manifest", url, "--version", "startup=1.3.0", "--json")
    assert r.status == 0, r
    assert_untouched(journal)
    startup = entry(json.loads(r.stdout), "startup")
    assert (startup["before"], startup["after"], startup["action"], startup["error"]) == (
        "1.4.0", "1.3.0", "updated", None)
    assert f"not carried over: {USER}\\startup\\{LINK} is a link" in startup.get("notes", [])
    assert not os.path.lexists(live / LINK)
    assert tree(live) == {**POS_OLD, "sales.db": b"today's sales"}
    assert old.joinpath(LINK).is_symlink(), "the kept release holds the link as it was"

    # The update back deletes that startup.old: the link goes, the journal stays.
    r = run(till, "--manifest", url, "--json")
    assert r.status == 0, r
    assert_untouched(journal)
    startup = entry(json.loads(r.stdout), "startup")
    assert (startup["before"], startup["after"], startup["action"], startup["error"]) == (
        "1.3.0", "1.4.0", "updated", None)
    assert not any("not carried over" in n for n in startup.get("notes", []))
    assert tree(live) == {**POS_NEW, "sales.db": b"today's sales"}
    assert tree(old) == {**POS_OLD, "sales.db": b"today's sales"}
    assert not os.path.lexists(live / LINK) and not os.path.lexists(old / LINK)


# Folders below the deploy folder a run deletes with everything in them: a cache folder of a
# version that is neither the new one nor the one it replaces (pruned after the install), and
# the staging folders kestrun kept there before it built releases under Program Files (left by
# an earlier run). The deploy folder's lock-down walk meets the link first, before the run
# changes anything: on Windows it removes the link as a link (the unit tests of the walk,
# platform/acl_test.cpp); Wine cannot, so the run is refused there, naming the link, and the
# tree removal never comes to it.
DELETED_FOLDERS = [
    pytest.param(DEPLOY + "\\staging\\uv", id="uv-staging-left-over"),
    pytest.param(DEPLOY + "\\staging\\startup", id="pos-staging-left-over"),
    pytest.param(DEPLOY + "\\cache\\uv\\0.4.0", id="uv-cache-pruned"),
    pytest.param(DEPLOY + "\\cache\\startup\\1.2.0", id="pos-cache-pruned"),
]


def cannot_remove(link: str) -> str:
    return (f"locking down {DEPLOY}: {link} is a link that cannot be removed as a link")


def assert_refused_for(r, link: str):
    assert r.status == 2, r
    assert r.stderr == f"kestrun: {cannot_remove(link)}\n", r
    assert json.loads(r.stdout)["error"] == cannot_remove(link)


def assert_nothing_through(till, link: str):
    """No access rule was set on anything at or below the link, and no tool ran."""
    touched = [path for path, _ in (c["args"] for c in till.calls("acl"))]
    assert not [p for p in touched if p.lower().startswith(link.lower())], touched
    assert [c["tool"] for c in till.calls() if c["tool"] != "acl"] == ["whoami"]


@pytest.mark.parametrize("folder", DELETED_FOLDERS)
def test_a_folder_the_run_deletes_loses_the_link_not_what_it_points_at(till, published, folder):
    a_till_with_release(till, "1.3.0", POS_OLD)
    journal = a_journal(till)
    planted = on_c(till, folder)
    plant_link(planted, journal)
    (planted / "leftover.txt").write_bytes(b"left by an earlier run")
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.add("startup", "1.4.0", archive(POS_NEW), "pos-1.4.0.zip")
    state = on_c(till, DEPLOY + "\\installed.json").read_bytes()

    r = run(till, "--manifest", published.url(), "--json")
    link = folder + "\\" + LINK
    assert_refused_for(r, link)
    assert_untouched(journal)
    assert_nothing_through(till, link)
    assert planted.joinpath(LINK).is_symlink()
    assert (planted / "leftover.txt").read_bytes() == b"left by an earlier run"
    assert published.server.count(UV_FILE) == 0
    assert published.server.count("pos-1.4.0.zip") == 0
    assert on_c(till, DEPLOY + "\\installed.json").read_bytes() == state
    assert tree(on_c(till, USER + "\\startup")) == {**POS_OLD, "sales.db": b"today's sales"}


# The staging folders under Program Files, cleared with everything in them before a release is
# unpacked: only an administrator could have put a link there, and still none is followed. Under
# Wine a folder holding a link cannot be deleted (the link cannot be removed as itself), so it is
# set aside under a timestamped name; on Windows the link goes with the folder.
@pytest.mark.parametrize("folder", [
    pytest.param(STAGING + "\\uv", id="uv"),
    pytest.param(STAGING + "\\startup", id="pos"),
])
def test_a_link_in_a_staging_folder_is_set_aside_with_it_not_followed(till, published, folder):
    a_till_with_release(till, "1.3.0", POS_OLD)
    journal = a_journal(till)
    planted = on_c(till, folder)
    plant_link(planted, journal)
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.add("startup", "1.4.0", archive(POS_NEW), "pos-1.4.0.zip")

    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 0, r
    report = json.loads(r.stdout)
    assert [entry(report, n)["action"] for n in ("uv", "startup")] == ["installed", "updated"]
    assert_untouched(journal)
    assert tree(on_c(till, USER + "\\startup")) == {**POS_NEW, "sales.db": b"today's sales"}
    aside = [p for p in planted.parent.iterdir() if p.name.startswith(planted.name)
             and p.name != planted.name]
    assert len(aside) == 1 and aside[0].joinpath(LINK).is_symlink(), aside
    assert not planted.exists()


# Where a user could have put a link before kestrun's first run: the folders kestrun keeps its
# hand-over copy, its staging folders, its archives and uv's cache in.
PLANTED = [pytest.param(DEPLOY + "\\" + name, id=name)
           for name in ("self", "staging", "cache", "uv-cache")]


@pytest.mark.parametrize("planted", PLANTED)
def test_a_link_planted_in_the_deploy_folder_refuses_the_first_run(till, published, planted):
    journal = a_journal(till)
    on_c(till, DEPLOY).mkdir(parents=True)
    os.symlink(journal, on_c(till, planted), target_is_directory=True)
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.add("startup", "1.4.0", archive(POS_NEW), "pos-1.4.0.zip")

    r = run(till, "--manifest", published.url(), "--json")
    assert_refused_for(r, planted)
    assert_untouched(journal)
    assert_nothing_through(till, planted)
    assert till.calls("icacls") == []
    assert published.server.count(UV_FILE) == 0
    assert not on_c(till, DEPLOY + "\\lock").exists()
    assert not on_c(till, USER + "\\startup").exists()


def test_a_link_planted_in_the_python_folder_refuses_the_run_and_nothing_goes_through(
        till, published):
    """The Python folder uv keeps its interpreters in, with a user's link in it before the first
    run. It is locked down with the deploy folder, before the lock: the run is refused with
    status 2, the link named, and uv never runs."""
    with_uv_stand_ins(till)
    journal = a_journal(till)
    python = "C:\\ProgramData\\Orvanta\\python"
    link = python + "\\cpython-3.12-windows-x86_64-none"
    on_c(till, python).mkdir(parents=True)
    os.symlink(journal, on_c(till, link), target_is_directory=True)
    published.add("startup", "1.4.0", archive(POS_NEW), "pos-1.4.0.zip")

    r = run(till, "--manifest", published.url(), "--json")
    message = f"locking down {python}: {link} is a link that cannot be removed as a link"
    assert r.status == 2, r
    assert r.stderr == f"kestrun: {message}\n", r
    assert_untouched(journal)
    assert [c for c in till.calls("uv") if c["args"][:1] != ["--version"]] == []
    touched = [path for path, _ in (c["args"] for c in till.calls("acl"))]
    assert not [p for p in touched if p.lower().startswith(link.lower())], touched
    assert till.calls("icacls") == []
    assert not on_c(till, USER + "\\startup").exists()


def test_folders_a_user_made_before_the_first_run_become_the_administrators(
        till, published, next_version):
    """Plain folders (no links) a user made where kestrun keeps its files, each with a file of
    theirs: the first run gives every one of them, and all in them, Administrators as owner and
    the deploy folder's rules; the hand-over copy, the archives and uv's runs then sit in them,
    and no icacls runs at all."""
    made = ["self", "staging", "cache", "uv-cache"]
    python = "C:\\ProgramData\\Orvanta\\python\\cpython-3.12-windows-x86_64-none"
    for folder in [on_c(till, DEPLOY + "\\" + name) for name in made] + [on_c(till, python)]:
        folder.mkdir(parents=True)
        (folder / "mine.txt").write_text("the user's")
    program = NEXT_EXE.read_bytes()
    (published.server.root / "kestrun-next.exe").write_bytes(program)
    published.doc["deployer"] = {"version": next_version, "url": "kestrun-next.exe",
                                 "sha256": sha(program)}
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.add("startup", "1.4.0", archive(POS_NEW), "pos-1.4.0.zip")

    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 0, r
    [report] = r.json_lines()
    assert (report["deployer"], report["ok"]) == (next_version, True)
    assert till.calls("icacls") == []

    rules = {}
    for path, described in (c["args"] for c in till.calls("acl")):
        rules.setdefault(path, described)
    for name in made:
        assert rules[DEPLOY + "\\" + name] == BELOW_FOLDER, name
        assert rules[DEPLOY + "\\" + name + "\\mine.txt"] == BELOW_FILE, name
    # The Python folder lets local users read (they run the interpreters).
    assert rules[python] == BELOW_FOLDER_USERS_READ
    assert rules[python + "\\mine.txt"] == BELOW_FILE_USERS_READ
    # What the run put there: the copy it handed over to, the archives, uv's builds.
    self_dir = on_c(till, DEPLOY + "\\self")
    assert [p.name for p in self_dir.iterdir() if p.suffix == ".exe"] == [
        f"kestrun-{next_version.replace('+', '_')}.exe"]
    assert on_c(till, DEPLOY + f"\\cache\\uv\\{UV_VERSION}\\{UV_FILE}").is_file()
    staged = [c["cwd"].rstrip("\\").lower() for c in till.calls("uv") if c["args"][0] == "venv"]
    assert staged == [(STAGING + "\\startup").lower()]
    assert {c["env"]["UV_CACHE_DIR"] for c in till.calls("uv") if c["env"]} == {
        DEPLOY + "\\uv-cache"}


def test_a_link_at_the_gateways_data_folder_gets_no_right_and_no_file(till, published):
    """The till user is granted Modify on the gateway's data folder: were that folder a link,
    the right would land on the tree it points at. It is refused, and nothing is written."""
    journal = a_journal(till)
    data = on_c(till, "C:\\ProgramData\\Orvanta\\payment_gateway")
    os.symlink(journal, data, target_is_directory=True)
    published.add("gateway", "2.3.0", FAKE_TOOL.read_bytes(), "payment_gateway.exe")
    r = run(till, "--manifest", published.url(), "--only", "gateway", "--terminal",
            "192.168.20.123", "--zvt-password", "1234", "--json")
    assert r.status == 1, r
    gateway = entry(json.loads(r.stdout), "gateway")
    assert (gateway["action"], gateway["error"]) == (
        "failed", "C:\\ProgramData\\Orvanta\\payment_gateway is a link; refusing to use it")
    assert till.calls("icacls") == []
    assert not [c for c in till.calls("acl") if c["args"][0].startswith(
        "C:\\ProgramData\\Orvanta\\payment_gateway")]
    assert till.calls("payment_gateway") == [] and till.calls("powershell") == []
    assert data.is_symlink()
    assert_untouched(journal)
