"""Links planted in the folders kestrun deletes or copies from. The till user owns their app
folders and can put a link to any folder in them; kestrun runs as administrator, so following
such a link while clearing a folder would delete files the user could never touch, and carrying
it over would copy them into the user's reach. Each link here is a Unix symbolic link inside the
prefix, which Wine shows to kestrun.exe as a reparse point, aimed at a folder of files outside the
app folders that must come through every run as it was."""
import json
import os

import pytest

from published import Published, archive, on_c, uv_with_stand_ins
from test_apps_install import DEPLOY, USER, tree
from test_engine import run
from till import FAKE_TOOL

UV = "C:\\Program Files\\Orvanta\\uv"
LINK = "receipts_link"
# What the link points at: the shop's journal, which no run of kestrun has any business with.
JOURNAL = "C:\\ProgramData\\Orvanta\\journal"
JOURNAL_FILES = {"z-report-0001.txt": b"day one", "z-report-0002.txt": b"day two",
                 "2025/12/z-report-0003.txt": b"day three"}

POS_OLD = {"pyproject.toml": b"[project]\nname = \"pos\"\nversion = \"1.3.0\"\n",
           "pos/__init__.py": b"old code"}
POS_NEW = {"pyproject.toml": b"[project]\nname = \"pos\"\nversion = \"1.4.0\"\n",
           "pos/__init__.py": b"new code"}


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
    """uv already installed: the stand-in program as uv.exe and uvw.exe, answering --version."""
    till.install(FAKE_TOOL, UV + "\\uv.exe")
    till.install(FAKE_TOOL, UV + "\\uvw.exe")
    till.set_tool("uv", {"by_arg0": {"--version": {"stdout": "uv 0.5.1 (stand-in)\r\n"}}})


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


# Folders a run deletes with everything in them, and what is left after: uv's staging folder
# (cleared before and after the archive is unpacked into it), the point-of-sale app's staging
# folder (cleared before the release is unpacked), and a cache folder of a version that is
# neither the new one nor the one it replaces (pruned after the install).
DELETED_FOLDERS = [
    pytest.param(DEPLOY + "\\staging\\uv", id="uv-staging"),
    pytest.param(DEPLOY + "\\staging\\startup", id="pos-staging"),
    pytest.param(DEPLOY + "\\cache\\uv\\0.4.0", id="uv-cache-pruned"),
    pytest.param(DEPLOY + "\\cache\\startup\\1.2.0", id="pos-cache-pruned"),
]


@pytest.mark.parametrize("folder", DELETED_FOLDERS)
def test_a_folder_the_run_deletes_loses_the_link_not_what_it_points_at(till, published, folder):
    a_till_with_release(till, "1.3.0", POS_OLD)
    journal = a_journal(till)
    planted = on_c(till, folder)
    plant_link(planted, journal)
    (planted / "leftover.txt").write_bytes(b"left by an earlier run")
    published.add("uv", "0.5.1", uv_with_stand_ins(), "uv-0.5.1.zip")
    published.add("startup", "1.4.0", archive(POS_NEW), "pos-1.4.0.zip")

    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 0, r
    assert_untouched(journal)
    report = json.loads(r.stdout)
    assert [(entry(report, n)["after"], entry(report, n)["action"], entry(report, n)["error"])
            for n in ("uv", "startup")] == [("0.5.1", "installed", None),
                                            ("1.4.0", "updated", None)]
    assert tree(on_c(till, USER + "\\startup")) == {**POS_NEW, "sales.db": b"today's sales"}
    cache = on_c(till, DEPLOY + "\\cache")
    left = sorted(str(p.relative_to(cache)) for p in cache.glob("*/*"))
    if "staging" in folder:
        # Set aside whole when it cannot be deleted, so the name is free for this run.
        assert not os.path.lexists(planted)
        assert left == ["startup/1.4.0", "uv/0.5.1"]
    else:
        # Wine 8 cannot remove a link as a link (RemoveDirectoryW acts on what it points at and
        # fails on a folder with files), so a pruned folder keeps the link and nothing else here;
        # on Windows it goes whole, as the unit tests of the tree removal show on POSIX links.
        assert not os.path.lexists(planted) or os.listdir(planted) == [LINK]
        assert [p for p in left if p != os.path.relpath(planted, cache)] == [
            "startup/1.4.0", "uv/0.5.1"]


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
    assert not any("/grant" in c["args"] for c in till.calls("icacls"))
    assert till.calls("payment_gateway") == [] and till.calls("powershell") == []
    assert data.is_symlink()
    assert_untouched(journal)
