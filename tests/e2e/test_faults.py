"""Faults during a real night run in a Wine till, one row each: what the operator is told, the
exit status, and that nothing is lost. A till running uv 0.12.4, gateway 2.2.0 and the
point-of-sale app 1.3.0 is offered uv 0.12.5 (uv's own archive), gateway 2.3.0, the app 1.4.0 and
a first scale bridge (packaged projects with their locks); after the run each of them is either
what it was or the complete new release, every record of installed.json matches what is live,
gateway.toml is byte for byte what it was, and no temporary or half-written file is left outside
the download cache."""
from __future__ import annotations

import json
import os
import pathlib
import select
import stat
import subprocess
import threading
from dataclasses import dataclass, field
from typing import Callable

import pytest

from gateway_server import RawGateway
from published import UV_FILE, UV_VERSION, Published, archive, on_c, sha, tz_for_hour, uv_release
from test_apps_install import BRIDGE, POS, a_till_running_the_pos_app, tree
from till import FAKE_TOOL

DEPLOY = "C:\\ProgramData\\Orvanta\\deploy"
USER = "C:\\Users\\wintec"
UV = "C:\\Program Files\\Orvanta\\uv"
PROGRAM = "C:\\Program Files\\Orvanta\\payment_gateway\\payment_gateway.exe"
CONFIG_PATH = "C:\\ProgramData\\Orvanta\\payment_gateway\\gateway.toml"
HOLDER = "C:\\tools\\holder.exe"
OLD_GATEWAY = b"payment gateway 2.2.0"
NEW_GATEWAY = b"payment gateway 2.3.0"
LISTEN = "127.0.0.1:9310"


def config(listen: str = LISTEN, complete: bool = True) -> bytes:
    """A gateway.toml a person keeps; complete means every key kestrun would add is there."""
    return (f'[gateway]\nlisten = "{listen}"\n'
            + ('database = "gateway.sqlite"\n' if complete else "")
            + '\n[channels.kasse1]\nterminal = "192.168.20.123:20007"\n\n'
            '[channels.kasse1.driver.zvt.setup]\npassword = 1234\nreceipts = "Terminal"\n'
            'intermediate_status = true\nterminal_id = 40917735\n').encode()


# What each component looks like before the run and as the complete new release. The running
# uv's uvw.exe and uvx.exe are never started by a run: bytes of their own tell them from the new.
OLD = {"uv": {"uv.exe": FAKE_TOOL.read_bytes(), "uvw.exe": b"MZ uvw 0.12.4",
              "uvx.exe": b"MZ uvx 0.12.4"}, "gateway": OLD_GATEWAY, "bridge": None}
# A program swapped in keeps the one it replaced beside it (uv.exe's bytes are the same).
NEW = {"uv": {**{name: FAKE_TOOL.read_bytes() for name in ("uv.exe", "uvw.exe", "uvx.exe")},
              "uvw.exe.old": OLD["uv"]["uvw.exe"], "uvx.exe.old": OLD["uv"]["uvx.exe"]},
       "gateway": NEW_GATEWAY, "startup": {**POS, "sales.db": b"today's sales"},
       "bridge": BRIDGE}
NEW_VERSIONS = {"uv": UV_VERSION, "gateway": "2.3.0", "startup": "1.4.0", "bridge": "0.9.2"}
ARTIFACTS = {"uv": UV_FILE, "gateway": "payment_gateway.exe", "startup": "pos-1.4.0.zip",
             "bridge": "bridge-0.9.2.zip"}


def live(till) -> dict:
    """What is live of each component: a folder's files, the gateway program's bytes, or None."""
    def folder(path):
        p = on_c(till, path)
        return tree(p) if p.is_dir() else None
    program = on_c(till, PROGRAM)
    return {"uv": folder(UV), "gateway": program.read_bytes() if program.exists() else None,
            "startup": folder(USER + "\\startup"), "bridge": folder(USER + "\\scale_bridge")}


def a_deployed_till(till) -> None:
    a_till_running_the_pos_app(till)
    uv = on_c(till, UV)
    uv.mkdir(parents=True)
    for name, data in OLD["uv"].items():
        (uv / name).write_bytes(data)
    program = on_c(till, PROGRAM)
    program.parent.mkdir(parents=True)
    program.write_bytes(OLD_GATEWAY)
    toml = on_c(till, CONFIG_PATH)
    toml.parent.mkdir(parents=True)
    toml.write_bytes(config())
    on_c(till, DEPLOY + "\\installed.json").write_text(json.dumps({"components": {
        "uv": {"version": "0.12.4", "sha256": "0" * 64, "installed_at": 1},
        "gateway": {"version": "2.2.0", "sha256": sha(OLD_GATEWAY), "installed_at": 1},
        "startup": {"version": "1.3.0", "sha256": "0" * 64, "installed_at": 1}}}))


@dataclass
class Fault:
    """One row: how the fault is made, what the run must say and end with, and which components
    must still be what they were (live, and in installed.json)."""
    arrange: Callable
    status: int
    message: str | tuple | None  # what the run must say (each part of a tuple, in order)
    kept: set = field(default_factory=set)
    unrecorded: set | None = None  # recorded as before; by default the kept ones
    failed: set | None = None  # components the report fails; by default the kept ones
    reboot: str | None = None  # the start of the report's reboot text
    requests: dict = field(default_factory=dict)  # artifact: requests the server must have seen


class Scene:
    """What a row's arrange step may use and leave for cleaning up."""

    def __init__(self, till, server, gateway):
        self.till = till
        self.server = server
        self.gateway = gateway
        self.cleanups: list[Callable] = []


def cut(artifact):
    def arrange(s):
        s.server.behave(artifact, "cut")
    return arrange


def in_turn(artifact, *behaviours):
    def arrange(s):
        s.server.behave(artifact, list(behaviours))
    return arrange


def stall_then_drop(s):
    """The body stops half way; three seconds after that request came, the connection drops;
    the next try gets everything."""
    artifact = "bridge-0.9.2.zip"
    s.server.behave(artifact, ["stall", "ok"])
    done = threading.Event()

    def drop():
        for _ in range(600):  # 60 s at most for the request to come
            if s.server.count(artifact) or done.wait(0.1):
                break
        if not done.wait(3):
            s.server.stopping.set()
    threading.Thread(target=drop, daemon=True).start()
    s.cleanups.append(done.set)


def hold_gateway_program(s):
    """A program of the till (a backup or a scanner, say) keeps the live gateway program open,
    sharing neither writing nor deleting."""
    holder = s.till.install(FAKE_TOOL, HOLDER)
    s.till.set_tool("holder", {"hold": PROGRAM, "sleep_ms": 120_000})
    proc = subprocess.Popen(["wine", str(holder)], env=s.till.wine_env(), cwd=s.till.base,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)

    def stop():
        proc.kill()
        proc.wait(20)
    s.cleanups.append(stop)
    ready, _, _ = select.select([proc.stdout], [], [], 60)
    assert ready and proc.stdout.readline().strip() == b"holding", "the holder did not start"


def listen_at(till, addr: str) -> None:
    on_c(till, CONFIG_PATH).write_bytes(config(listen=addr))


def silent_gateway(s):
    """Accepts the connection and never answers."""
    gw = RawGateway(mode="silent").start()
    s.cleanups.append(gw.stop)
    listen_at(s.till, gw.addr)


def garbage_gateway(s):
    listen_at(s.till, s.gateway(raw_text="}{ not json").addr)


def tool(name, behaviour):
    def arrange(s):
        s.till.set_tool(name, behaviour)
    return arrange


def deny_rules(path):
    """The system refuses to set the access rules of `path` (the Wine till's Acl,
    tests/fakes/wine_acl.cpp, fails as Windows fails it)."""
    def arrange(s):
        s.till.env["KESTRUN_ACL_DENY"] = path
    return arrange


def read_only_config(s):
    """A gateway.toml that lacks keys kestrun would add, and may not be written."""
    toml = on_c(s.till, CONFIG_PATH)
    toml.write_bytes(config(complete=False))
    toml.chmod(stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)


GUARD = "cannot tell whether a payment is in flight at 127.0.0.1:"
FAULTS = {
    "network cut mid-body": Fault(cut("payment_gateway.exe"), 1, "/payment_gateway.exe: ",
                                  kept={"gateway"}, requests={"payment_gateway.exe": 3}),
    "server 500 then recovering": Fault(in_turn("pos-1.4.0.zip", "500", "ok"), 0, None,
                                        requests={"pos-1.4.0.zip": 2}),
    "stalled body, then dropped": Fault(stall_then_drop, 0, None, requests={"bridge-0.9.2.zip": 2}),
    "digest mismatch": Fault(in_turn("pos-1.4.0.zip", "wrong"), 1,
                             "/pos-1.4.0.zip: sha256 is ", kept={"startup"},
                             requests={"pos-1.4.0.zip": 3}),
    # The system's own reason: a sharing violation, not the C++ library's input/output error.
    "rename refused": Fault(hold_gateway_program, 1, (PROGRAM + ": ", "(os error 32)"),
                            kept={"gateway"}),
    "gateway hangs": Fault(silent_gateway, 3, GUARD,
                           kept={"uv", "gateway", "startup", "bridge"}, failed=set()),
    "gateway sends garbage": Fault(garbage_gateway, 3, GUARD,
                                   kept={"uv", "gateway", "startup", "bridge"}, failed=set()),
    "uv sync fails": Fault(
        tool("uv", {"by_arg0": {"sync": {"exit": 2, "stderr": "error: No solution found\r\n"}}}),
        1, "uv sync: exit 2: error: No solution found", kept={"startup", "bridge"}),
    # The till user's grant on the gateway's data folder: the system refuses the new rules.
    "access rules refused": Fault(
        deny_rules("C:\\ProgramData\\Orvanta\\payment_gateway"), 1, "Access is denied.",
        kept={"gateway"}),
    "shutdown fails": Fault(
        tool("shutdown", {"exit": 1190, "stderr": "A system shutdown has already been "
                                                  "scheduled.(1190)\r\n"}),
        1, "A system shutdown has already been scheduled.", failed=set(), reboot="failed: "),
    "read-only gateway.toml": Fault(
        read_only_config, 1, "gateway.toml: the file is read-only; nothing written", kept=set(),
        unrecorded={"gateway"}, failed={"gateway"}),
}
ROWS = [pytest.param(fault, id=name) for name, fault in FAULTS.items()]


@pytest.mark.parametrize("fault", ROWS)
def test_a_fault_loses_nothing(till, https_server, test_authority, gateway, fault):
    till.trust_authority(test_authority)
    published = Published(https_server)
    published.add("uv", UV_VERSION, uv_release(), ARTIFACTS["uv"])
    published.add("gateway", "2.3.0", NEW_GATEWAY, ARTIFACTS["gateway"])
    published.add("startup", "1.4.0", archive(POS), ARTIFACTS["startup"])
    published.add("bridge", "0.9.2", archive(BRIDGE), ARTIFACTS["bridge"])
    scene = Scene(till, https_server, gateway)
    a_deployed_till(till)
    toml = on_c(till, CONFIG_PATH)
    try:
        fault.arrange(scene)
        before = live(till)
        state_file = on_c(till, DEPLOY + "\\installed.json")
        recorded_before = json.loads(state_file.read_text())["components"]
        config_before = toml.read_bytes()
        r = till.kestrun("--manifest", published.url(), "--json", "--wait-idle", "0",
                         env={"TZ": tz_for_hour(2)}, timeout=200)
    finally:
        for cleanup in scene.cleanups:
            cleanup()

    assert r.status == fault.status, r
    for artifact, count in fault.requests.items():
        assert https_server.count(artifact) == count, artifact
    [report] = r.json_lines()
    if fault.status == 3:
        said = report["error"]
        assert report["refused"] == "payment_in_flight", report
        assert r.stderr == f"kestrun: {said}\n"
    else:
        said = " ".join([c["error"] or "" for c in report["components"]] + [report["reboot"]])
        failed = fault.kept if fault.failed is None else fault.failed
        assert {c["name"] for c in report["components"] if c["action"] == "failed"} == failed, \
            report
        assert report["ok"] is (fault.status == 0)
        if fault.reboot is not None:
            assert report["reboot"].startswith(fault.reboot), report
    if fault.message is not None:
        parts = fault.message if isinstance(fault.message, tuple) else (fault.message,)
        at = 0
        for part in parts:
            at = said.find(part, at)
            assert at >= 0, (part, report)

    # Each component is what it was or the complete new release, and recorded as what is live.
    now = live(till)
    for name in NEW_VERSIONS:
        want = before[name] if name in fault.kept else NEW[name]
        assert now[name] == want, name
    recorded = json.loads(state_file.read_text())["components"]
    unrecorded = fault.kept if fault.unrecorded is None else fault.unrecorded
    for name, version in NEW_VERSIONS.items():
        if name in unrecorded:
            assert recorded.get(name) == recorded_before.get(name), name
        else:
            assert (recorded[name]["version"], recorded[name]["sha256"]) == (
                version, sha((https_server.root / ARTIFACTS[name]).read_bytes())), name
    assert toml.read_bytes() == config_before

    # No temporary or half-written file outside the cache; in the cache, only verified
    # downloads beside the temporary files that a failed attempt may leave.
    digests = {sha(p.read_bytes()) for p in https_server.root.iterdir()}
    for top in [till.c / "users", till.c / "Program Files", till.c / "ProgramData"]:
        for path in top.rglob("*"):
            text = str(path)
            if path.is_file() and "deploy/cache/" in text:
                assert ".part-" in path.name or sha(path.read_bytes()) in digests, text
            elif not os.path.islink(path):
                assert not path.name.endswith((".tmp", ".new")), text
                assert ".part-" not in path.name, text
    assert not on_c(till, DEPLOY + "\\lock").exists()


# A full disk, made for real on a small file system (CI runs as root). Wine shows a folder that
# is another file system's mount point as a reparse point, which kestrun rightly refuses to
# follow, so the small file system cannot be mounted at one of the till's folders: drive C: as a
# whole becomes an overlay whose lower layer is the till as the test furnished it and whose upper
# layer, which takes every write, is a small tmpfs. Renames stay within one file system (the
# overlay's redirect_dir lets a folder of the lower layer move), and the free space kestrun asks
# for is the tmpfs's. The check of free space before a download or an extraction keeps a reserve
# of 1 GiB, so a full disk it can foresee is refused before anything is written; these rows are
# the disk that fills anyway: bodies whose length nobody gives (no "size" in the manifest, no
# Content-Length), and an archive of more files than the file system has room for. The component
# fails with the system's own message, the live release, its record and gateway.toml stay as they
# were, and the next run, with the room back, completes.
DISK_FULL = "(os error 112)"  # ERROR_DISK_FULL: "There is not enough space on the disk."


class SmallDisk:
    def __init__(self, till):
        self.till = till
        self.tmpfs = till.base / "small-disk"
        self.mounted: list[pathlib.Path] = []

    def _mount(self, args: list[str], at: pathlib.Path) -> None:
        r = subprocess.run(["mount", *args, str(at)], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            self.unmount()
            pytest.skip("a small file system cannot be mounted here: "
                        + ((r.stderr or r.stdout).strip() or f"mount exit {r.returncode}"))
        self.mounted.append(at)

    def mount(self, options: str) -> None:
        """Puts drive C: on the overlay, its writes on a tmpfs mounted with `options`."""
        self.tmpfs.mkdir(exist_ok=True)
        self._mount(["-t", "tmpfs", "-o", options, "tmpfs"], self.tmpfs)
        (self.tmpfs / "upper").mkdir()
        (self.tmpfs / "work").mkdir()
        c = self.till.c
        self._mount(["-t", "overlay", "-o", f"lowerdir={c},upperdir={self.tmpfs}/upper,"
                     f"workdir={self.tmpfs}/work,redirect_dir=on", "overlay"], c)

    def unmount(self) -> None:
        """Drive C: as it was before the mount: what the run wrote goes with the tmpfs."""
        # The prefix's services, started before the mount, may hold something on the overlay:
        # a busy mount is detached now and goes when they let go.
        while self.mounted:
            at = self.mounted.pop()
            if subprocess.run(["umount", str(at)], capture_output=True, timeout=30).returncode:
                subprocess.run(["umount", "-l", str(at)], check=True, timeout=30)


@pytest.fixture
def small_disk(till):
    disk = SmallDisk(till)
    yield disk
    disk.unmount()


# A point-of-sale release of many small files: a few KiB of bytes, more files than the disk of
# the extraction row has room for.
MANY_FILES = {**POS, **{f"pos/data/{i:03}.txt": b"%d" % i for i in range(400)}}
DISK_ROWS = {
    # Every artifact served without a length: each download writes until the 4 MiB are gone.
    "disk full while downloading": ("size=4m,mode=0755", "endless", POS,
                                    {"uv", "gateway", "startup", "bridge"}),
    # Room for the bytes (and the reserve), for the downloads, uv, the gateway and the bridge,
    # not for the point-of-sale release's 400 files.
    "disk full while extracting": ("size=2g,nr_inodes=200,mode=0755", "ok", MANY_FILES,
                                   {"startup"}),
}


@pytest.mark.parametrize("row", DISK_ROWS.values(), ids=DISK_ROWS.keys())
def test_a_full_disk_loses_nothing(till, https_server, test_authority, small_disk, row):
    options, behaviour, pos, kept = row
    till.trust_authority(test_authority)
    published = Published(https_server)
    published.add("uv", UV_VERSION, uv_release(), ARTIFACTS["uv"])
    published.add("gateway", "2.3.0", NEW_GATEWAY, ARTIFACTS["gateway"])
    published.add("startup", "1.4.0", archive(pos), ARTIFACTS["startup"])
    published.add("bridge", "0.9.2", archive(BRIDGE), ARTIFACTS["bridge"])
    new = {**NEW, "startup": {**pos, "sales.db": b"today's sales"}}
    a_deployed_till(till)
    for artifact in ARTIFACTS.values():
        https_server.behave(artifact, behaviour)
    url = published.url()
    before, records_before = live(till), kept_as_it_was(till)["records"]
    config_before = on_c(till, CONFIG_PATH).read_bytes()
    small_disk.mount(options)

    r = night_run(till, url)

    assert r.status == 1, r
    [report] = r.json_lines()
    errors = {c["name"]: c["error"] for c in report["components"] if c["action"] == "failed"}
    assert set(errors) == kept, report
    for name, error in errors.items():
        assert DISK_FULL in error, (name, error)
    now, records = live(till), kept_as_it_was(till)["records"]
    for name in NEW_VERSIONS:
        assert now[name] == (before[name] if name in kept else new[name]), name
        if name in kept:
            assert records.get(name) == records_before.get(name), name
    assert on_c(till, CONFIG_PATH).read_bytes() == config_before
    assert not on_c(till, DEPLOY + "\\lock").exists()
    # Nothing the disk could not hold is left on it: no partial download, temporary file or
    # staging folder of a component that failed.
    for top in ["C:\\ProgramData\\Orvanta", "C:\\Program Files\\Orvanta"]:
        for path in on_c(till, top).rglob("*"):
            assert ".part-" not in path.name and not path.name.endswith((".tmp", ".new")), path
    staging = {"uv": "uv", "startup": "startup", "bridge": "scale_bridge"}
    for name in kept & staging.keys():
        folder = on_c(till, "C:\\Program Files\\Orvanta\\staging\\" + staging[name])
        assert not folder.exists(), name

    # The same run with the room back (the till as it was before the first) completes.
    small_disk.unmount()
    for artifact in ARTIFACTS.values():
        https_server.behave(artifact, "ok")
    again = night_run(till, url)
    assert again.status == 0, again
    assert live(till) == new
    records = kept_as_it_was(till)["records"]
    for name, version in NEW_VERSIONS.items():
        assert (records[name]["version"], records[name]["sha256"]) == (
            version, sha((https_server.root / ARTIFACTS[name]).read_bytes())), name
    assert on_c(till, CONFIG_PATH).read_bytes() == config_before


# What a server sends beyond what kestrun takes: refused before anything on the till is written.

@pytest.fixture
def offered(till, https_server, test_authority):
    """A deployed till that trusts the test server, and the manifest it is about to be offered."""
    till.trust_authority(test_authority)
    a_deployed_till(till)
    return Published(https_server)


def night_run(till, url: str):
    return till.kestrun("--manifest", url, "--json", "--wait-idle", "0",
                        env={"TZ": tz_for_hour(2)}, timeout=200)


def kept_as_it_was(till) -> dict:
    """What a refused run must leave alone: every component, its record, gateway.toml."""
    records = json.loads(on_c(till, DEPLOY + "\\installed.json").read_text())["components"]
    return {"live": live(till), "records": records, "config": on_c(till, CONFIG_PATH).read_bytes()}


def test_a_manifest_over_4_mib_is_refused_before_anything_is_written(till, offered):
    offered.add("startup", "1.4.0", archive(POS), ARTIFACTS["startup"])
    text = json.dumps(offered.doc)
    # Valid JSON up to the last byte: only its size is wrong with it.
    text += " " * (5 * 1024 * 1024 - len(text))
    offered.server.root.joinpath("manifest.json").write_text(text)
    before, names = kept_as_it_was(till), till.files(till.c)

    r = night_run(till, offered.server.url("manifest.json"))

    assert r.status == 2, r
    assert r.stderr == "kestrun: manifest larger than 4 MiB: refused\n"
    [report] = r.json_lines()
    assert report["error"] == "manifest larger than 4 MiB: refused"
    # Read once: a larger manifest stays larger, so it is not asked for again.
    assert offered.server.count("manifest.json") == 1
    assert kept_as_it_was(till) == before
    # Nothing but the refusal's line in the history (the deploy folder's rules set first).
    assert sorted(set(till.files(till.c)) - set(names)) == [
        "ProgramData/Orvanta/deploy/history.jsonl", "ProgramData/Orvanta/python"]
    assert set(names) <= set(till.files(till.c))
    history = till.c / "ProgramData" / "Orvanta" / "deploy" / "history.jsonl"
    [line] = history.read_text().splitlines()
    assert json.loads(line)["refusal"] == report
    # No program but the rules of the maker's folders, set as every run sets them.
    assert [c["tool"] for c in till.calls() if c["tool"] not in ("whoami", "acl")] == []


@pytest.mark.parametrize("name", ["CON.txt", "a.txt:secret", "notes."])
def test_an_entry_name_windows_would_misread_installs_nothing(till, offered, name):
    """A device name, a file's stream, a trailing dot: the archive is refused by name before any
    of its entries is unpacked, and the running release is left as it was."""
    offered.add("startup", "1.4.0", archive({**POS, name: b"not what it seems"}),
                ARTIFACTS["startup"])
    before, names = kept_as_it_was(till), set(till.files(till.c))

    r = night_run(till, offered.url())

    assert r.status == 1, r
    [report] = r.json_lines()
    assert [(c["name"], c["action"]) for c in report["components"]] == [
        ("uv", "skipped"), ("gateway", "skipped"), ("startup", "failed"), ("bridge", "skipped")]
    [error] = [c["error"] for c in report["components"] if c["name"] == "startup"]
    assert error.endswith(f': unsafe entry "{name}"'), error
    assert kept_as_it_was(till) == before
    # Only the verified download, the (empty) staging folders under Program Files, the run's
    # history line and the Python folder (locked down with the deploy folder) are new.
    deploy = str(on_c(till, DEPLOY).relative_to(till.c))
    python = str(pathlib.PurePosixPath(deploy).parent / "python")
    staging = ("Program Files/Orvanta", "Program Files/Orvanta/staging")
    added = set(till.files(till.c)) - names
    assert all((a + "/").startswith(deploy + "/cache/") or
               a in (*staging, deploy + "/history.jsonl", python) for a in added), added
    assert names <= set(till.files(till.c))
    # Nothing was built, stopped or swapped.
    assert [c["args"][0] for c in till.calls("uv") if c["args"][:1] != ["--version"]] == []
    assert till.calls("taskkill") == []
