"""Installing the payment gateway on a Wine till at night: the program in place, gateway.toml
written for the terminal and pinned to the id the gateway's probe names, the till user's rights,
both shortcuts and the loopback firewall rule; a second run changes nothing in the file."""
import base64
import json

import pytest

from test_engine import Published, sha, tz_for_hour
from published import on_c
from till import FAKE_TOOL

PROGRAM = "C:\\Program Files\\Orvanta\\payment_gateway\\payment_gateway.exe"
FOLDER = "C:\\ProgramData\\Orvanta\\payment_gateway"
DOWNLOAD = "C:\\ProgramData\\Orvanta\\deploy\\cache\\gateway\\2.3.0\\payment_gateway.exe"
STARTUP = "C:\\Users\\wintec\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"
DESKTOP = "C:\\Users\\wintec\\Desktop"

CONFIG = (
    "# Written by kestrun. Edit on the till if you must: kestrun never rewrites\n"
    "# this file, it only adds keys that are missing.\n"
    "[gateway]\n"
    "listen = \"127.0.0.1:9310\"\n"
    "database = \"gateway.sqlite\"\n"
    "\n"
    "[channels.kasse1]\n"
    "terminal = \"192.168.20.123:20007\"\n"
    "\n"
    "[channels.kasse1.driver.zvt.setup]\n"
    "password = 1234\n"
    "receipts = \"Terminal\"\n"
    "intermediate_status = true\n"
    "terminal_id = 40917735\n")


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


def script_of(call: dict) -> str:
    assert call["args"][:3] == ["-NoProfile", "-NonInteractive", "-EncodedCommand"]
    return base64.b64decode(call["args"][3], validate=True).decode("utf-16-le")


def program_of(call: dict) -> str:
    line = call["cmdline"]
    assert line.startswith('"')
    return line[1:line.index('"', 1)]


# PowerShell saves each .lnk in this administrators' folder; kestrun moves it into its folder.
SCRATCH = "C:\\ProgramData\\Orvanta\\deploy\\shortcuts"


def shortcut_script(folder: str, description: str, style: int) -> list[str]:
    """The script of the shortcut that ends in `folder`."""
    return [
        "$ErrorActionPreference='Stop'",
        "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('" + SCRATCH +
        "\\Payment gateway.lnk')",
        "$s.TargetPath='" + PROGRAM + "'",
        "$s.Arguments='--dir \"" + FOLDER + "\"'",
        "$s.WorkingDirectory='" + FOLDER + "'",
        f"$s.WindowStyle={style}",
        "$s.Description='" + description + "'",
        "$s.Save()",
        "",
    ]


FIREWALL_SCRIPT = [
    "$ErrorActionPreference='Stop'",
    "Get-NetFirewallRule -DisplayName 'Orvel payment gateway (loopback)' -ErrorAction "
    "SilentlyContinue | Remove-NetFirewallRule",
    "Get-NetFirewallRule -DisplayName 'Orvanta payment gateway (loopback)' -ErrorAction "
    "SilentlyContinue | Remove-NetFirewallRule",
    "New-NetFirewallRule -DisplayName 'Orvanta payment gateway (loopback)' -Direction Inbound "
    "-Action Allow -Enabled True -Profile Any -Program '" + PROGRAM + "' -Protocol TCP "
    "-LocalAddress 127.0.0.1 -RemoteAddress 127.0.0.1 -LocalPort 9310 | Out-Null",
    "",
]

SCRIPTS = [
    shortcut_script(STARTUP, "Starts the payment gateway for this till", 7),
    shortcut_script(DESKTOP, "Starts the payment gateway for this till by hand", 1),
    FIREWALL_SCRIPT,
]


def run(till, *args):
    return till.kestrun(*args, env={"TZ": tz_for_hour(2)})


def test_a_new_till_gets_the_gateway_its_configuration_shortcuts_and_rule(till, published):
    program = FAKE_TOOL.read_bytes()
    published.add("gateway", "2.3.0", program, "payment_gateway.exe")
    till.set_tool("payment_gateway", {"stdout": "kasse1\tZVT 9.0\t40917735\r\n", "exit": 0})
    url = published.url()
    args = ["--manifest", url, "--only", "gateway", "--terminal", "192.168.20.123",
            "--zvt-password", "1234", "--json"]
    r = run(till, *args)
    assert (r.status, r.stderr) == (0, ""), r
    report = json.loads(r.stdout)
    assert report["components"] == [{
        "name": "gateway", "before": None, "after": "2.3.0", "action": "installed", "error": None,
        "notes": ["gateway.toml written for terminal 192.168.20.123:20007",
                  "kasse1 pinned to terminal 40917735"]}]
    assert report["ok"] is True
    assert on_c(till, PROGRAM).read_bytes() == program
    config = on_c(till, FOLDER) / "gateway.toml"
    assert config.read_bytes() == CONFIG.encode()
    state = json.loads((on_c(till, DOWNLOAD).parents[3] / "installed.json").read_text())
    assert state["components"]["gateway"]["sha256"] == sha(program)

    # The probe is the download, run in its own folder of the cache with --dir naming the data
    # folder, before the program could be started.
    [probe] = till.calls("payment_gateway")
    assert program_of(probe).lower() == DOWNLOAD.lower()
    assert probe["args"] == ["--probe", "--dir", FOLDER]
    assert probe["cwd"].rstrip("\\").lower() == DOWNLOAD.rsplit("\\", 1)[0].lower()
    assert state["gateway_layout"] == "current"
    # The till user's Modify on the data folder, inherited below it; no icacls walk.
    granted = [c["args"][1] for c in till.calls("acl") if c["args"][0] == FOLDER]
    assert granted and "S-1-5-21-0-0-0-1001 allow 0x1301bf (OI)(CI)" in granted[-1].split(", ")
    assert till.calls("icacls") == []
    assert [c["args"] for c in till.calls("tasklist")][-1] == [
        "/FI", "IMAGENAME eq payment_gateway.exe", "/FO", "CSV", "/NH"]
    scripts = [script_of(c).split("\n") for c in till.calls("powershell")]
    assert scripts == SCRIPTS
    assert on_c(till, STARTUP).is_dir() and on_c(till, DESKTOP).is_dir()
    for folder, script in [(STARTUP, SCRIPTS[0]), (DESKTOP, SCRIPTS[1])]:
        saved = on_c(till, folder + "\\Payment gateway.lnk")
        assert saved.read_text(encoding="utf-8").split("\n") == script

    # Nothing changes the second time: the file is left byte for byte, nothing is probed, and
    # the shortcuts and the rule are made again.
    before = config.read_bytes()
    till.log_file.unlink()
    again = run(till, *args)
    assert again.status == 0, again
    assert json.loads(again.stdout)["components"] == [{
        "name": "gateway", "before": "2.3.0", "after": "2.3.0", "action": "unchanged",
        "error": None}]
    assert config.read_bytes() == before
    assert till.calls("payment_gateway") == []
    assert [script_of(c).split("\n") for c in till.calls("powershell")] == SCRIPTS


OLDER = "C:\\Users\\wintec\\payment_gateway"


def unused_note(unused: str, used: str) -> str:
    return (f"{unused} holds a gateway configuration or database that this till's gateway does "
            f"not use (its data is in {used}); left alone")


def test_a_gateway_toml_made_in_the_profile_of_a_new_till_switches_nothing(till, published):
    """A user who creates gateway.toml in the older place on a till without a gateway: the
    gateway is installed as on any new till, program in Program Files and data under ProgramData,
    the user's file is named in a note and left alone, and nothing starts in the profile."""
    planted = on_c(till, OLDER) / "gateway.toml"
    planted.parent.mkdir(parents=True)
    planted.write_text('[gateway]\nlisten = "127.0.0.1:9999"\n')
    program = FAKE_TOOL.read_bytes()
    published.add("gateway", "2.3.0", program, "payment_gateway.exe")
    till.set_tool("payment_gateway", {"stdout": "kasse1\tZVT 9.0\t40917735\r\n", "exit": 0})
    args = ["--manifest", published.url(), "--only", "gateway", "--terminal", "192.168.20.123",
            "--zvt-password", "1234", "--json"]
    r = run(till, *args)
    assert r.status == 0, r
    [gateway] = json.loads(r.stdout)["components"]
    assert (gateway["action"], gateway["error"]) == ("installed", None)
    assert gateway["notes"] == [unused_note(OLDER, FOLDER),
                                "gateway.toml written for terminal 192.168.20.123:20007",
                                "kasse1 pinned to terminal 40917735"]
    assert on_c(till, PROGRAM).read_bytes() == program
    assert not (on_c(till, OLDER) / "payment_gateway.exe").exists()
    assert (on_c(till, FOLDER) / "gateway.toml").read_bytes() == CONFIG.encode()
    assert planted.read_text() == '[gateway]\nlisten = "127.0.0.1:9999"\n'
    assert [script_of(c).split("\n") for c in till.calls("powershell")] == SCRIPTS
    for call in till.calls():
        if call["tool"] != "acl":
            assert not call["cwd"].lower().startswith(OLDER.lower()), call
    state = json.loads(on_c(till, DOWNLOAD).parents[3].joinpath("installed.json").read_text())
    assert state["gateway_layout"] == "current"

    # A later run keeps the layout it recorded, even now that the profile has a program too.
    (on_c(till, OLDER) / "payment_gateway.exe").write_bytes(b"the till user's program")
    again = run(till, *args)
    assert again.status == 0, again
    [gateway] = json.loads(again.stdout)["components"]
    assert (gateway["action"], gateway["notes"]) == ("unchanged", [unused_note(OLDER, FOLDER)])
    assert [script_of(c).split("\n") for c in till.calls("powershell")][-3:] == SCRIPTS


def test_a_gateway_set_up_in_the_profile_moves_to_program_files_and_keeps_its_data(
        till, published):
    """A till set up before the program moved: program, gateway.toml and database in the till
    user's profile. Its next gateway install puts the program in Program Files, points the
    shortcuts and the rule at it with --dir naming the data folder, which stays where it is, and
    removes the program from the profile; nothing is started there."""
    older = on_c(till, OLDER)
    older.mkdir(parents=True)
    (older / "payment_gateway.exe").write_bytes(b"payment gateway 2.2.0")
    (older / "gateway.toml").write_text(CONFIG)
    (older / "gateway.sqlite").write_bytes(b"today's payments")
    state_file = on_c(till, DOWNLOAD).parents[3] / "installed.json"
    state_file.parent.mkdir(parents=True)
    state_file.write_text(json.dumps({"components": {"gateway": {
        "version": "2.2.0", "sha256": sha(b"payment gateway 2.2.0"), "installed_at": 1}}}))
    program = FAKE_TOOL.read_bytes()
    published.add("gateway", "2.3.0", program, "payment_gateway.exe")
    published.doc["components"]["gateway"]["check"] = ["--self-test"]
    r = run(till, "--manifest", published.url(), "--only", "gateway", "--json")
    assert r.status == 0, r
    [gateway] = json.loads(r.stdout)["components"]
    assert (gateway["before"], gateway["after"], gateway["action"]) == ("2.2.0", "2.3.0",
                                                                       "updated")
    assert gateway["notes"] == [
        f"the program moved to {PROGRAM}, its data stays in {OLDER}; "
        f"{OLDER}\\payment_gateway.exe removed"]
    assert on_c(till, PROGRAM).read_bytes() == program
    assert not (older / "payment_gateway.exe").exists()
    assert (older / "gateway.toml").read_text() == CONFIG
    assert (older / "gateway.sqlite").read_bytes() == b"today's payments"
    # The check is the program in Program Files, in its own folder.
    [check] = till.calls("payment_gateway")
    assert program_of(check).lower() == PROGRAM.lower()
    assert check["cwd"].rstrip("\\").lower() == PROGRAM.rsplit("\\", 1)[0].lower()
    scripts = [script_of(c) for c in till.calls("powershell")]
    assert len(scripts) == 3
    for script in scripts[:2]:
        assert f"$s.TargetPath='{PROGRAM}'" in script
        assert f"$s.Arguments='--dir \"{OLDER}\"'" in script
    assert f"-Program '{PROGRAM}'" in scripts[2]
    assert json.loads(state_file.read_text())["gateway_layout"] == "older"
