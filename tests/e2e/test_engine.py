"""Whole runs of kestrun.exe in a Wine till against a manifest on the local HTTPS server: the dry
run, installing uv, the two guards and the reboot, as an operator meets them."""
import io
import json
import threading
import zipfile

import pytest

from published import (UV_FILE, UV_VERSION, UV_VERSION_OUTPUT, Published, archive,  # noqa: F401
                       sha, tz_for_hour, uv_release)  # (some shared with other tests)

DEPLOY = "C:\\ProgramData\\Orvanta\\deploy"
UV_DIR = ("Program Files", "Orvanta", "uv")
HOURS_REASON = ("it is {0:02}:00-{0:02}:59 local time, within business hours 08:00-22:00 (run it "
                "before 08:00 or after 22:00, or pass --force)")
SIX = ["scale-bridge.exe", "scale-bridge-main.exe", "pos.exe", "uvw.exe", "uv.exe", "python.exe"]


def uv_archive() -> bytes:
    """uv's own Windows archive: uv.exe, uvx.exe and uvw.exe at its top (here programs of a few
    bytes, which these runs install but never start)."""
    return archive({"uv.exe": b"uv program", "uvx.exe": b"uvx program",
                    "uvw.exe": b"uvw program"})


def repacked_uv_archive() -> bytes:
    """uv's programs repacked by hand: in a subfolder, one name in capitals, a readme beside."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("uv-x86_64-pc-windows-msvc/UV.EXE", b"uv program")
        z.writestr("uv-x86_64-pc-windows-msvc/uvw.exe", b"uvw program")
        z.writestr("uv-x86_64-pc-windows-msvc/uvx.exe", b"uvx program")
        z.writestr("README.md", b"readme")
    return buf.getvalue()


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


def run(till, *args, hour=2, **kw):
    return till.kestrun(*args, env={"TZ": tz_for_hour(hour)}, **kw)


def deploy_dir(till):
    return till.c / "ProgramData" / "Orvanta" / "deploy"


def test_dry_run_of_a_fresh_till_plans_all_four_and_changes_nothing(till, published):
    for name, version in [("uv", UV_VERSION), ("gateway", "2.3.0"), ("startup", "1.4.0"),
                          ("bridge", "0.9.2")]:
        published.add(name, version, name.encode(), f"{name}-{version}.zip")
    (till.d / "WintecWaagen").mkdir()
    url = published.url()
    before = till.files(till.c)
    # A new gateway.toml needs its terminal in a dry run as in the real one; in shop hours the dry
    # run says that a real run now would be refused.
    r = run(till, "--manifest", url, "--dry-run", "--terminal", "192.168.20.123", "--json",
            hour=12)
    assert (r.status, r.stderr) == (0, "")
    report = json.loads(r.stdout)
    assert report["notes"] == ["a real run now would be refused: shop hours, 08:00-22:00"]
    assert [(c["name"], c["before"], c["after"], c["action"]) for c in report["components"]] == [
        ("uv", None, UV_VERSION, "would-install"), ("gateway", None, "2.3.0", "would-install"),
        ("startup", None, "1.4.0", "would-install"), ("bridge", None, "0.9.2", "would-install")]
    assert (report["dry_run"], report["ok"], report["reboot"], report["launchers"]) == (
        True, True, "would be scheduled", "untouched")
    assert published.server.count("manifest.json") == 1
    assert all(published.server.count(f) == 0 for f in [UV_FILE, "gateway-2.3.0.zip"])
    assert not (deploy_dir(till) / "installed.json").exists()
    assert not (deploy_dir(till) / "cache").exists()
    # The maker's, the deploy and the Python folder locked down, before the lock.
    assert [c["tool"] for c in till.calls()] == ["whoami", "acl", "acl", "acl"]
    assert set(till.files(till.c)) - set(before) <= {
        "ProgramData/Orvanta", "ProgramData/Orvanta/deploy", "ProgramData/Orvanta/python",
        "ProgramData/Orvanta/deploy/history.jsonl"}

    text = run(till, "--manifest", url, "--dry-run", "--terminal", "192.168.20.123", hour=12)
    assert text.status == 0
    assert [line.split() for line in text.stdout.splitlines()] == [
        ["uv", "-", "->", UV_VERSION, "would-install"],
        ["gateway", "-", "->", "2.3.0", "would-install"],
        ["startup", "-", "->", "1.4.0", "would-install"], ["bridge", "-", "->", "0.9.2", "would-install"],
        "note: a real run now would be refused: shop hours, 08:00-22:00".split(),
        ["reboot:", "would", "be", "scheduled"]]


def test_a_night_run_installs_uv_from_a_subfolder_and_records_it(till, published):
    data = repacked_uv_archive()
    published.add("uv", UV_VERSION, data, UV_FILE)
    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 0, r
    report = json.loads(r.stdout)
    assert report["components"][0] == {"name": "uv", "before": None, "after": UV_VERSION,
                                       "action": "installed", "error": None}
    assert [c["action"] for c in report["components"][1:]] == ["skipped"] * 3
    assert (report["ok"], report["reboot"], report["needs_reboot"]) == (True, "not needed", False)
    uv = till.c.joinpath(*UV_DIR)
    assert sorted(p.name for p in uv.iterdir()) == ["uv.exe", "uvw.exe", "uvx.exe"]
    assert (uv / "uv.exe").read_bytes() == b"uv program"
    state = json.loads((deploy_dir(till) / "installed.json").read_text())
    assert state["components"]["uv"]["version"] == UV_VERSION
    assert state["components"]["uv"]["sha256"] == sha(data)
    assert (deploy_dir(till) / "cache" / "uv" / UV_VERSION / UV_FILE).read_bytes() == data
    assert not till.c.joinpath("Program Files", "Orvanta", "staging", "uv").exists()
    assert till.calls("shutdown") == []


def test_at_noon_the_run_is_refused_before_any_download(till, published):
    published.add("uv", UV_VERSION, uv_archive(), UV_FILE)
    r = run(till, "--manifest", published.url(), "--json", hour=12)
    reason = HOURS_REASON.format(12) + "; nothing touched"
    assert r.status == 3
    assert r.stderr == f"kestrun: {reason}\n"
    assert json.loads(r.stdout) == {"deployer": "0.2.1", "error": reason, "exit": 3, "ok": False,
                                    "refused": "business_hours"}
    assert published.server.count(UV_FILE) == 0
    assert not till.c.joinpath(*UV_DIR).exists()


def write_gateway_config(till, gw):
    folder = till.c / "ProgramData" / "Orvanta" / "payment_gateway"
    folder.mkdir(parents=True)
    (folder / "gateway.toml").write_text(f'[gateway]\nlisten = "{gw.addr}"\n')


def test_a_payment_in_flight_refuses_even_a_forced_run(till, published, gateway):
    from gateway_server import payment
    gw = gateway(records=[payment("sale", "T1", "kasse1", 1250)])
    write_gateway_config(till, gw)
    published.add("uv", UV_VERSION, uv_archive(), UV_FILE)
    r = run(till, "--manifest", published.url(), "--force", "--wait-idle", "0", "--json",
            hour=12)
    assert r.status == 3, r
    refusal = json.loads(r.stdout)
    assert refusal["refused"] == "payment_in_flight"
    assert refusal["error"].startswith("payment in flight: sale T1 on kasse1")
    assert refusal["error"].endswith("; waited 0s; nothing touched")
    assert not till.c.joinpath(*UV_DIR).exists()
    assert not (deploy_dir(till) / "installed.json").exists()


def test_a_payment_that_ends_while_the_run_waits_lets_it_go_on(till, published, gateway):
    from gateway_server import payment
    gw = gateway(records=[payment("sale", "T1", "kasse1", 1250)])
    write_gateway_config(till, gw)
    published.add("uv", UV_VERSION, uv_archive(), UV_FILE)

    def end_payment():
        gw.wait_sessions(1, timeout=60)
        gw.records = []
    ender = threading.Thread(target=end_payment, daemon=True)
    ender.start()
    r = run(till, "--manifest", published.url(), "--wait-idle", "1", "--json")
    ender.join(5)
    assert r.status == 0, r
    assert json.loads(r.stdout)["components"][0]["action"] == "installed"
    assert len(gw.sessions) >= 2


def test_a_release_that_needs_a_reboot_schedules_one(till, published):
    published.add("uv", UV_VERSION, uv_archive(), UV_FILE, reboot=True)
    r = run(till, "--manifest", published.url(), "--json")
    assert r.status == 0, r
    report = json.loads(r.stdout)
    assert (report["reboot"], report["needs_reboot"], report["launchers"], report["ok"]) == (
        "scheduled in 20s", False, "stopped: for the reboot", True)
    assert [c["args"] for c in till.calls("taskkill")] == [["/F", "/T", "/IM", p] for p in SIX]
    assert [c["args"] for c in till.calls("shutdown")] == [
        ["/r", "/f", "/t", "20", "/c", "kestrun"]]


def test_an_owed_reboot_waits_for_the_payment_and_stops_nothing_meanwhile(till, published,
                                                                         gateway):
    from gateway_server import payment
    gw = gateway(records=[])
    write_gateway_config(till, gw)
    # A uv that tells its version, so that the later runs find it installed.
    till.set_tool("uv", {"by_arg0": {"--version": {"stdout": UV_VERSION_OUTPUT}}})
    published.add("uv", UV_VERSION, uv_release(), UV_FILE, reboot=True)
    url = published.url()
    owed = deploy_dir(till) / "reboot_owed.json"

    # Installed with the reboot left owed.
    r = run(till, "--manifest", url, "--no-reboot", "--json")
    assert r.status == 0, r
    assert json.loads(r.stdout)["reboot"] == "needed"
    assert owed.exists()

    # A forced daytime run while a card is being paid: nothing to install, the reboot deferred,
    # and no program of the till stopped.
    gw.records = [payment("sale", "T1", "kasse1", 1250)]
    r = run(till, "--manifest", url, "--force", "--wait-idle", "0", "--json", hour=12)
    assert r.status == 1, r
    report = json.loads(r.stdout)
    assert report["components"][0]["action"] == "unchanged"
    assert report["reboot"].startswith("deferred: payment in flight: sale T1 on kasse1")
    assert (report["launchers"], report["needs_reboot"]) == ("untouched", True)
    assert till.calls("taskkill") == [] and till.calls("shutdown") == []
    assert owed.exists()

    # The night after: the reboot it owes is scheduled, and the mark goes.
    gw.records = []
    r = run(till, "--manifest", url, "--json")
    assert r.status == 0, r
    report = json.loads(r.stdout)
    assert (report["reboot"], report["launchers"]) == ("scheduled in 20s", "stopped: for the reboot")
    assert [c["args"] for c in till.calls("taskkill")] == [["/F", "/T", "/IM", p] for p in SIX]
    assert len(till.calls("shutdown")) == 1
    assert not owed.exists()
