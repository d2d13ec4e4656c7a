"""The Windows platform layer in a till: each operation run by platform_probe.exe against the
fake system tools, the command lines read back from the fake's log (PowerShell scripts decoded),
and the child-process runner's quoting, exit codes and time-out."""
from __future__ import annotations

import base64
import json
import time

import pytest

from till import BUILD, FAKE_TOOL, RULES_ADMINS, RULES_USERS_READ

PROBE = BUILD / "tests" / "fakes" / "platform_probe.exe"
SYSTEM32 = "C:\\windows\\System32\\"
POWERSHELL = SYSTEM32 + "WindowsPowerShell\\v1.0\\powershell.exe"


@pytest.fixture(autouse=True)
def _probe_built():
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is missing: build the windows preset")


def probe(till, *args: str) -> dict:
    result = till.run_exe(PROBE, *args)
    assert result.status == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def script_of(call: dict) -> str:
    """The PowerShell script a fake powershell.exe was given."""
    assert call["args"][:3] == ["-NoProfile", "-NonInteractive", "-EncodedCommand"]
    assert len(call["args"]) == 4
    return base64.b64decode(call["args"][3], validate=True).decode("utf-16-le")


def program_of(call: dict) -> str:
    """The program path at the head of the raw command line the fake received."""
    line = call["cmdline"]
    assert line.startswith('"')
    return line[1:line.index('"', 1)]


def forget_calls(till) -> None:
    till.log_file.unlink(missing_ok=True)


def test_tool_command_lines_from_the_system_folder(till):
    assert probe(till, "grant_modify", "C:\\Program Files\\Orvanta", "wintec") == {"value": None}
    assert probe(till, "schedule_reboot", "0") == {"value": None}
    assert probe(till, "inherit", "C:\\Users\\wintec\\app") == {"value": None}
    assert probe(till, "kill", "pos.exe") == {"value": None}
    assert probe(till, "is_running", "pos.exe") == {"value": False}
    assert [(c["tool"], c["args"]) for c in till.calls()] == [
        ("icacls", ["C:\\Program Files\\Orvanta", "/grant", "wintec:(OI)(CI)M", "/T", "/Q"]),
        ("shutdown", ["/r", "/f", "/t", "0", "/c", "kestrun"]),
        ("icacls", ["C:\\Users\\wintec\\app", "/reset", "/T", "/C", "/Q"]),
        ("taskkill", ["/F", "/T", "/IM", "pos.exe"]),
        ("tasklist", ["/FI", "IMAGENAME eq pos.exe", "/NH"]),
    ]
    for call in till.calls():
        assert program_of(call).lower() == (SYSTEM32 + call["tool"] + ".exe").lower()


def test_failures_carry_the_command_line_and_the_tools_last_lines(till):
    till.set_tool("icacls", {"exit": 5, "stderr": "one\r\ntwo\r\n\r\nthree\r\nfour\r\n"})
    assert probe(till, "grant_modify", "C:\\data", "wintec") == {
        "error": SYSTEM32 + "icacls.exe C:\\data /grant wintec:(OI)(CI)M /T /Q: "
                 "exit 5: two | three | four"}
    till.set_tool("shutdown", {"exit": 1190, "stdout": "A system shutdown has already been "
                                                      "scheduled.(1190)\r\n"})
    assert probe(till, "schedule_reboot", "20") == {
        "error": SYSTEM32 + "shutdown.exe /r /f /t 20 /c kestrun: exit 1190: A system shutdown "
                 "has already been scheduled.(1190)"}
    # kill swallows everything.
    till.set_tool("taskkill", {"exit": 128, "stderr": "ERROR: not found"})
    assert probe(till, "kill", "pos.exe") == {"value": None}


@pytest.mark.parametrize("behaviour, admin", [
    ({"stdout": "Mandatory Label\\High Mandatory Level  Label  S-1-16-12288\r\n"}, True),
    ({"stdout": "Mandatory Label\\System Mandatory Level  Label  S-1-16-16384\r\n"}, True),
    ({"stdout": "Mandatory Label\\Medium Mandatory Level  Label  S-1-16-8192\r\n"}, False),
    ({"stdout": "Mandatory Label\\High Mandatory Level  Label  S-1-16-12288\r\n", "exit": 1},
     False),
])
def test_is_admin(till, behaviour, admin):
    till.set_tool("whoami", behaviour)
    assert probe(till, "is_admin") == {"value": admin}
    assert [c["args"] for c in till.calls("whoami")] == [["/groups"]]


def test_is_running_ignores_case_and_a_tool_that_cannot_start(till):
    till.set_tool("tasklist", {"stdout": "\r\npayment_gateway.exe    4242 Services   0   9,120 K\r\n"})
    assert probe(till, "is_running", "PAYMENT_GATEWAY.EXE") == {"value": True}
    till.set_tool("tasklist", {"stdout": "INFO: No tasks are running which match the specified "
                                         "criteria.\r\n"})
    assert probe(till, "is_running", "payment_gateway.exe") == {"value": False}
    (till.c / "windows" / "system32" / "tasklist.exe").write_bytes(b"not a program")
    assert probe(till, "is_running", "payment_gateway.exe") == {"value": False}


def test_lock_down_creates_the_folder_and_resets_each_entry(till):
    folder = "C:\\ProgramData\\Orvanta\\deploy"
    host = till.c / "ProgramData" / "Orvanta" / "deploy"
    assert not host.exists()
    assert probe(till, "lock_down", folder, "no") == {"value": None}
    assert host.is_dir()
    assert [c["args"] for c in till.calls("acl")] == [[folder, RULES_ADMINS]]
    assert till.calls("icacls") == []

    (host / "cache").mkdir()
    (host / "installed.json").write_text("{}")
    forget_calls(till)
    assert probe(till, "lock_down", folder, "yes") == {"value": None}
    assert [c["args"] for c in till.calls("acl")] == [[folder, RULES_USERS_READ]]
    calls = [c["args"] for c in till.calls("icacls")]
    assert sorted(calls) == [[folder + "\\cache", "/reset", "/T", "/C", "/Q"],
                             [folder + "\\installed.json", "/reset", "/T", "/C", "/Q"]]

    # Kept: only the folder's own rules are set.
    forget_calls(till)
    assert probe(till, "lock_down", folder, "yes", "keep") == {"value": None}
    assert [c["args"] for c in till.calls("acl")] == [[folder, RULES_USERS_READ]]
    assert till.calls("icacls") == []

    # The first entry that fails ends the run with its error; the other is left alone.
    forget_calls(till)
    till.set_tool("icacls", [{}, {"exit": 5, "stderr": "Access is denied.\r\n"}])
    result = probe(till, "lock_down", folder, "yes")
    calls = till.calls("icacls")
    assert len(calls) == 2
    assert result == {"error": f"locking down {folder}: " + SYSTEM32 + "icacls.exe " +
                      " ".join(calls[1]["args"]) + ": exit 5: Access is denied."}


SHORTCUT_HEAD = (
    "$ErrorActionPreference='Stop'\n"
    "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\wintec\\Desktop\\Kasse "
    "\u2019\u2019Nord.lnk')\n"
    "$s.TargetPath='C:\\Program Files\\uv\\uvw.exe'\n"
    "$s.Arguments='run --project \"C:\\Users\\wintec\\pos\" $x ''q'''\n"
    "$s.WorkingDirectory='C:\\Users\\wintec\\pos'\n"
    "$s.WindowStyle=7\n"
    "$s.Description='Kasse'\n")


def test_shortcut_scripts_and_their_failure(till):
    args = ["C:\\Users\\wintec\\Desktop\\Kasse \u2019Nord.lnk", "C:\\Program Files\\uv\\uvw.exe",
            "run --project \"C:\\Users\\wintec\\pos\" $x 'q'", "C:\\Users\\wintec\\pos", "Kasse",
            "7"]
    assert probe(till, "shortcut", *args) == {"value": None}
    assert probe(till, "shortcut", *args, "C:\\Users\\wintec\\pos\\kasse.ico") == {"value": None}
    calls = till.calls("powershell")
    assert [program_of(c).lower() for c in calls] == [POWERSHELL.lower()] * 2
    assert script_of(calls[0]) == SHORTCUT_HEAD + "$s.Save()\n"
    assert script_of(calls[1]) == (SHORTCUT_HEAD + "$s.IconLocation='C:\\Users\\wintec\\pos\\"
                                   "kasse.ico'\n$s.Save()\n")

    till.set_tool("powershell", {"exit": 1, "stderr": "Exception calling \"Save\"\r\n"
                                                      "+ FullyQualifiedErrorId : x\r\n"})
    result = probe(till, "shortcut", *args)
    encoded = till.calls("powershell")[-1]["args"][3]
    assert result == {"error": "shortcut " + args[0] + ": " + POWERSHELL + " -NoProfile "
                      "-NonInteractive -EncodedCommand " + encoded + ": exit 1: Exception calling "
                      "\"Save\" | + FullyQualifiedErrorId : x"}


def test_firewall_script_and_its_failure(till):
    program = "C:\\Program Files\\Orvanta\\gateway\\payment_gateway.exe"
    assert probe(till, "firewall_loopback", "Orvanta payment gateway (loopback)", program, "20007",
                 "Orvel payment gateway (loopback)") == {"value": None}
    assert script_of(till.calls("powershell")[0]).split("\n") == [
        "$ErrorActionPreference='Stop'",
        "Get-NetFirewallRule -DisplayName 'Orvel payment gateway (loopback)' -ErrorAction "
        "SilentlyContinue | Remove-NetFirewallRule",
        "Get-NetFirewallRule -DisplayName 'Orvanta payment gateway (loopback)' -ErrorAction "
        "SilentlyContinue | Remove-NetFirewallRule",
        "New-NetFirewallRule -DisplayName 'Orvanta payment gateway (loopback)' -Direction Inbound "
        "-Action Allow -Enabled True -Profile Any -Program '" + program + "' -Protocol TCP "
        "-LocalAddress 127.0.0.1 -RemoteAddress 127.0.0.1 -LocalPort 20007 | Out-Null",
        "",
    ]
    till.set_tool("powershell", {"exit": 1, "stderr": "New-NetFirewallRule : Access denied\r\n"})
    result = probe(till, "firewall_loopback", "rule", program, "1")
    encoded = till.calls("powershell")[-1]["args"][3]
    assert result == {"error": "firewall: " + POWERSHELL + " -NoProfile -NonInteractive "
                      "-EncodedCommand " + encoded + ": exit 1: New-NetFirewallRule : Access denied"}


ARGUMENTS = ["plain", "", "a b", "tab\there", 'say "hi"', '"', "C:\\Program Files\\",
             'a\\\\"b', "trailing\\\\", "x\\ y\\\\", "\\\\server\\share", "K\u00e4sse \u2713 \U0001F600",
             "  ", "a\"\"b"]


def test_arguments_reach_the_child_exactly(till):
    till.install(FAKE_TOOL, "C:\\tools\\argv.exe")
    hexed = [a.encode("utf-8").hex() for a in ARGUMENTS]
    result = probe(till, "run_hex", "30", "C:\\tools\\argv.exe", *hexed)
    assert result["code"] == 0, result
    assert till.calls("argv")[0]["args"] == ARGUMENTS


def test_exit_codes_missing_program_and_time_out(till):
    till.install(FAKE_TOOL, "C:\\tools\\crash.exe")
    till.set_tool("crash", {"exit": 3221225477, "stderr": "access violation\r\n"})
    result = probe(till, "run", "30", "C:\\tools\\crash.exe")
    assert result["code"] == -1073741819
    assert probe(till, "checked", "30", "C:\\tools\\crash.exe", "x") == {
        "error": "C:\\tools\\crash.exe x: exit -1073741819: access violation"}

    result = probe(till, "run", "30", "C:\\tools\\missing.exe", "a")
    assert result["error"].startswith("C:\\tools\\missing.exe a: "), result

    till.install(FAKE_TOOL, "C:\\tools\\hang.exe")
    till.set_tool("hang", {"sleep_ms": 60000})
    forget_calls(till)
    started = time.monotonic()
    result = probe(till, "run", "1", "C:\\tools\\hang.exe")
    assert time.monotonic() - started < 30
    assert result["code"] is None and result["ms"] > 1000, result
    kills = till.calls("taskkill")
    assert len(kills) == 1
    assert kills[0]["args"][:3] == ["/F", "/T", "/PID"] and kills[0]["args"][3].isdigit()
    assert program_of(kills[0]).lower() == (SYSTEM32 + "taskkill.exe").lower()
    assert probe(till, "checked", "1", "C:\\tools\\hang.exe") == {
        "error": "C:\\tools\\hang.exe: timed out: "}


def test_local_hour_is_the_tills_clock(till):
    before = time.localtime().tm_hour
    result = probe(till, "local_hour")
    after = time.localtime().tm_hour
    assert result["value"] in (before, after)
