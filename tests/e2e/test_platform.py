"""The Windows platform layer in a till: each operation run by platform_probe.exe against the
fake system tools, the command lines read back from the fake's log (PowerShell scripts decoded),
the access rules each walk applied read back from the Wine till's Acl log (one "acl" line per
object changed), and the child-process runner's quoting, exit codes and time-out."""
from __future__ import annotations

import base64
import json
import os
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


# A German till: Wine gives the process the OEM code page 850 that Windows gives one there.
GERMAN = {"LC_ALL": "de_DE.UTF-8"}


def clixml(*lines: str) -> str:
    """What Windows PowerShell 5.1 writes to its redirected error output with -EncodedCommand: the
    error view's lines as CLIXML strings, after a progress record."""
    def escaped(line: str) -> str:
        return line.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return ("#< CLIXML\r\n<Objs Version=\"1.1.0.1\" "
            "xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
            "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management."
            "Automation.PSCustomObject</T><T>System.Object</T></TN><MS><I64 N=\"SourceId\">1</I64>"
            "<PR N=\"Record\"><AV>Preparing modules for first use.</AV><AI>0</AI><Nil /><PI>-1</PI>"
            "<PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>"
            + "".join(f"<S S=\"Error\">{escaped(line)}_x000D__x000A_</S>" for line in lines)
            + "</Objs>")


# What an entry below a locked-down folder gets: Administrators as owner, nothing of its own,
# the folder's rules inherited (the Acl's log form, platform/acl.h's describe).
BELOW_FOLDER = ("owner S-1-5-32-544, inheriting, S-1-5-32-544 allow 0x1f01ff (OI)(CI)(I), "
                "S-1-5-18 allow 0x1f01ff (OI)(CI)(I)")
BELOW_FILE = ("owner S-1-5-32-544, inheriting, S-1-5-32-544 allow 0x1f01ff (I), "
              "S-1-5-18 allow 0x1f01ff (I)")
BELOW_FOLDER_USERS_READ = BELOW_FOLDER + ", S-1-5-32-545 allow 0x1200a9 (OI)(CI)(I)"
BELOW_FILE_USERS_READ = BELOW_FILE + ", S-1-5-32-545 allow 0x1200a9 (I)"
# The SID the Wine till's Acl gives the till user's account (tests/fakes/wine_acl.cpp).
TILL_USER_SID = "S-1-5-21-0-0-0-1001"


def acl_lines(till) -> list:
    """Each object whose rules a walk changed, with the rules, in order."""
    return [c["args"] for c in till.calls("acl")]


def on_c(till, windows_path: str):
    return till.c / windows_path[3:].replace("\\", "/")


def a_folder_of_files(till, windows_path: str):
    """A folder as a user leaves one: a file, a folder with a file, a link to a folder of files
    elsewhere; its host path and that of the link's target."""
    folder = on_c(till, windows_path)
    (folder / "sub").mkdir(parents=True)
    (folder / "a.txt").write_text("a")
    (folder / "sub" / "b.txt").write_text("b")
    target = till.c / "elsewhere"
    target.mkdir()
    (target / "kept.txt").write_text("kept")
    os.symlink(target, folder / "link", target_is_directory=True)
    return folder, target


def test_tool_command_lines_from_the_system_folder(till):
    assert probe(till, "schedule_reboot", "0") == {"value": None}
    assert probe(till, "kill", "pos.exe") == {"value": None}
    assert probe(till, "is_running", "pos.exe") == {"value": False}
    assert [(c["tool"], c["args"]) for c in till.calls()] == [
        ("shutdown", ["/r", "/f", "/t", "0", "/c", "kestrun"]),
        ("taskkill", ["/F", "/T", "/IM", "pos.exe"]),
        ("tasklist", ["/FI", "IMAGENAME eq pos.exe", "/FO", "CSV", "/NH"]),
    ]
    for call in till.calls():
        assert program_of(call).lower() == (SYSTEM32 + call["tool"] + ".exe").lower()


def test_grant_and_inherit_walk_through_handles_and_leave_links_alone(till):
    """grant_modify and inherit run no tool: the rules are set on each entry's handle, a link is
    neither entered nor changed."""
    data = "C:\\ProgramData\\Orvanta\\payment_gateway"
    folder, target = a_folder_of_files(till, data)
    assert probe(till, "grant_modify", data, "wintec") == {"value": None}
    assert till.calls("icacls") == []
    lines = dict((path, rules) for path, rules in acl_lines(till))
    assert sorted(lines) == [data, data + "\\a.txt", data + "\\sub", data + "\\sub\\b.txt"]
    assert f"{TILL_USER_SID} allow 0x1301bf (OI)(CI)" in lines[data].split(", ")
    for entry, flags in [("a.txt", "(I)"), ("sub", "(OI)(CI)(I)"), ("sub\\b.txt", "(I)")]:
        rules = lines[data + "\\" + entry]
        assert ", inheriting, " in rules
        assert f"{TILL_USER_SID} allow 0x1301bf {flags}" in rules.split(", ")
        assert all(part.endswith("(I)") for part in rules.split(", ")[2:]), rules
    assert os.readlink(folder / "link") == str(target)
    assert sorted(p.name for p in target.iterdir()) == ["kept.txt"]

    forget_calls(till)
    live = "C:\\Users\\wintec\\app"
    folder = on_c(till, live)
    (folder / "pos").mkdir(parents=True)
    (folder / "pos" / "__init__.py").write_text("code")
    os.symlink(target, folder / "link", target_is_directory=True)
    assert probe(till, "inherit", live) == {"value": None}
    assert till.calls("icacls") == []
    lines = dict((path, rules) for path, rules in acl_lines(till))
    assert sorted(lines) == [live, live + "\\pos", live + "\\pos\\__init__.py"]
    for rules in lines.values():
        # Owners are kept (Wine's own user made these), nothing is protected or of its own.
        assert rules.startswith("owner S-1-5-21-0-0-0-1000, inheriting, "), rules
        assert all(part.endswith("(I)") for part in rules.split(", ")[2:]), rules
    assert sorted(p.name for p in target.iterdir()) == ["kept.txt"]

    # A path that is a link, or not there, is refused by name.
    assert probe(till, "inherit", live + "\\link") == {
        "error": f"resetting the access rules of {live}\\link: {live}\\link is a link; refusing "
                 "to use it"}
    assert probe(till, "grant_modify", live + "\\link", "wintec") == {
        "error": f"granting wintec Modify on {live}\\link: {live}\\link is a link"}
    assert probe(till, "grant_modify", "C:\\nowhere", "wintec") == {
        "error": "granting wintec Modify on C:\\nowhere: C:\\nowhere: no such folder"}


def test_failures_carry_the_command_line_and_the_tools_last_lines(till):
    (till.c / "data").mkdir()
    till.env["KESTRUN_ACL_DENY"] = "C:\\data"
    assert probe(till, "grant_modify", "C:\\data", "wintec") == {
        "error": "granting wintec Modify on C:\\data: setting its access rules: Access is "
                 "denied. (os error 5)"}
    # A German till's tool writes code page 850; its words reach the message as text.
    till.env.update(GERMAN)
    till.set_tool("shutdown", {"exit": 50, "codepage": 850,
                               "stdout": "Die Anfrage wird nicht unterst\u00fctzt.(50)\r\n"})
    assert probe(till, "schedule_reboot", "20") == {
        "error": SYSTEM32 + "shutdown.exe /r /f /t 20 /c kestrun: exit 50: Die Anfrage wird nicht "
                 "unterst\u00fctzt.(50)"}
    assert [c["args"] for c in till.calls("shutdown")] == [
        ["/r", "/f", "/t", "20", "/c", "kestrun"]]
    # kill swallows everything.
    till.set_tool("taskkill", {"exit": 128, "stderr": "ERROR: not found"})
    assert probe(till, "kill", "pos.exe") == {"value": None}


SCHEDULED = {"exit": 1190, "stdout": "A system shutdown has already been scheduled.(1190)\r\n"}
REBOOT = ["/r", "/f", "/t", "20", "/c", "kestrun"]


@pytest.mark.parametrize("answers, runs, error", [
    # The shutdown pending (of a time and kind nobody can read back) is aborted, the restart
    # scheduled in its place.
    ([SCHEDULED, {"exit": 0}, {"exit": 0}], [REBOOT, ["/a"], REBOOT], None),
    # Gone before it could be aborted: nothing pending, the restart scheduled.
    ([SCHEDULED, {"exit": 1116, "stdout": "Unable to abort the system shutdown because no "
                  "shutdown was in progress.(1116)\r\n"}, {"exit": 0}], [REBOOT, ["/a"], REBOOT],
     None),
    ([SCHEDULED, {"exit": 5, "stdout": "Access is denied.(5)\r\n"}], [REBOOT, ["/a"]],
     "shutdown.exe /r /f /t 20 /c kestrun: exit 1190: A system shutdown has already been "
     "scheduled.(1190); " + SYSTEM32 + "shutdown.exe /a: exit 5: Access is denied.(5)"),
    ([SCHEDULED, {"exit": 0}, SCHEDULED], [REBOOT, ["/a"], REBOOT],
     "shutdown.exe /r /f /t 20 /c kestrun: exit 1190: A system shutdown has already been "
     "scheduled.(1190); the shutdown scheduled before was aborted, then " + SYSTEM32 +
     "shutdown.exe /r /f /t 20 /c kestrun: exit 1190: A system shutdown has already been "
     "scheduled.(1190)"),
])
def test_a_shutdown_already_scheduled_is_aborted_and_the_restart_scheduled(till, answers, runs,
                                                                           error):
    till.set_tool("shutdown", answers)
    result = probe(till, "schedule_reboot", "20")
    assert result == ({"value": None} if error is None else {"error": SYSTEM32 + error})
    calls = till.calls("shutdown")
    assert [c["args"] for c in calls] == runs
    for call in calls:
        assert program_of(call).lower() == (SYSTEM32 + "shutdown.exe").lower()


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
    till.set_tool("tasklist", {"stdout": '"payment_gateway.exe","4242","Services","0",'
                                         '"9,120 K"\r\n'})
    assert probe(till, "is_running", "PAYMENT_GATEWAY.EXE") == {"value": True}
    assert [c["args"] for c in till.calls("tasklist")] == [
        ["/FI", "IMAGENAME eq PAYMENT_GATEWAY.EXE", "/FO", "CSV", "/NH"]]
    # The image name whole: a longer one that holds it is another program.
    till.set_tool("tasklist", {"stdout": '"old_payment_gateway.exe","4242","Services","0",'
                                         '"9,120 K"\r\n'})
    assert probe(till, "is_running", "payment_gateway.exe") == {"value": False}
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
    assert acl_lines(till) == [[folder, RULES_ADMINS]]
    assert till.calls("icacls") == []

    (host / "cache" / "uv").mkdir(parents=True)
    (host / "cache" / "uv" / "uv-0.5.1.zip").write_bytes(b"zip")
    (host / "installed.json").write_text("{}")
    forget_calls(till)
    assert probe(till, "lock_down", folder, "yes") == {"value": None}
    assert acl_lines(till) == [
        [folder, RULES_USERS_READ],
        [folder + "\\cache", BELOW_FOLDER_USERS_READ],
        [folder + "\\cache\\uv", BELOW_FOLDER_USERS_READ],
        [folder + "\\cache\\uv\\uv-0.5.1.zip", BELOW_FILE_USERS_READ],
        [folder + "\\installed.json", BELOW_FILE_USERS_READ]]
    assert till.calls("icacls") == []

    # Kept: only the folder's own rules are set.
    forget_calls(till)
    assert probe(till, "lock_down", folder, "yes", "keep") == {"value": None}
    assert acl_lines(till) == [[folder, RULES_USERS_READ]]

    # The first entry that fails ends the walk with its error, naming it; the rest is left.
    forget_calls(till)
    till.env["KESTRUN_ACL_DENY"] = folder + "\\cache\\uv"
    assert probe(till, "lock_down", folder, "no") == {
        "error": f"locking down {folder}: {folder}\\cache\\uv: setting its access rules: Access "
                 "is denied. (os error 5)"}
    assert acl_lines(till) == [[folder, RULES_ADMINS], [folder + "\\cache", BELOW_FOLDER]]


def test_lock_down_takes_a_users_folder_back_and_refuses_a_link_it_cannot_remove(till):
    """A plain folder a user made below the folder becomes the administrators'; Wine cannot
    remove a link as a link (it holds what the link leads to), so the walk stops at the link,
    naming it, and does nothing through it."""
    folder = "C:\\ProgramData\\Orvanta\\python"
    host, target = a_folder_of_files(till, folder)
    assert probe(till, "lock_down", folder, "yes") == {
        "error": f"locking down {folder}: {folder}\\link is a link that cannot be removed as a "
                 "link"}
    # Entries are walked by name: "a.txt", then the link, where the walk stops.
    assert acl_lines(till) == [[folder, RULES_USERS_READ],
                               [folder + "\\a.txt", BELOW_FILE_USERS_READ]]
    assert os.readlink(host / "link") == str(target)
    assert sorted(p.name for p in target.iterdir()) == ["kept.txt"]
    assert till.calls("icacls") == []

    # With the link gone, the user's folder and its file are taken too.
    (host / "link").unlink()
    forget_calls(till)
    assert probe(till, "lock_down", folder, "yes") == {"value": None}
    assert acl_lines(till) == [
        [folder, RULES_USERS_READ], [folder + "\\a.txt", BELOW_FILE_USERS_READ],
        [folder + "\\sub", BELOW_FOLDER_USERS_READ],
        [folder + "\\sub\\b.txt", BELOW_FILE_USERS_READ]]


DESKTOP = "C:\\Users\\wintec\\Desktop"
SCRATCH = "C:\\ProgramData\\Orvanta\\deploy\\shortcuts"
# PowerShell saves the .lnk in the administrators' scratch folder, never in the Desktop itself.
SHORTCUT_HEAD = (
    "$ErrorActionPreference='Stop'\n"
    "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('" + SCRATCH + "\\Kasse "
    "\u2019\u2019Nord.lnk')\n"
    "$s.TargetPath='C:\\Program Files\\uv\\uvw.exe'\n"
    "$s.Arguments='run --project \"C:\\Users\\wintec\\pos\" $x ''q'''\n"
    "$s.WorkingDirectory='C:\\Users\\wintec\\pos'\n"
    "$s.WindowStyle=7\n"
    "$s.Description='Kasse'\n")
SHORTCUT_ARGS = [DESKTOP + "\\Kasse \u2019Nord.lnk", "C:\\Program Files\\uv\\uvw.exe",
                 "run --project \"C:\\Users\\wintec\\pos\" $x 'q'", "C:\\Users\\wintec\\pos",
                 "Kasse", "7"]


def test_shortcut_scripts_and_their_failure(till):
    desktop = on_c(till, DESKTOP)
    desktop.mkdir(parents=True)
    link = desktop / "Kasse \u2019Nord.lnk"
    args = SHORTCUT_ARGS
    assert probe(till, "shortcut", *args) == {"value": None}
    assert probe(till, "shortcut", *args, "C:\\Users\\wintec\\pos\\kasse.ico") == {"value": None}
    calls = till.calls("powershell")
    assert [program_of(c).lower() for c in calls] == [POWERSHELL.lower()] * 2
    assert script_of(calls[0]) == SHORTCUT_HEAD + "$s.Save()\n"
    assert script_of(calls[1]) == (SHORTCUT_HEAD + "$s.IconLocation='C:\\Users\\wintec\\pos\\"
                                   "kasse.ico'\n$s.Save()\n")
    # What PowerShell saved (the stand-in writes its script there) was moved into the Desktop,
    # replacing the one before, and nothing is left in the scratch folder.
    assert link.read_text(encoding="utf-8") == script_of(calls[1])
    assert list(on_c(till, SCRATCH).iterdir()) == []
    # The scratch folder is the administrators'; each .lnk got, before it was moved, the rules a
    # file made in the Desktop gets, with Administrators as its owner.
    lines = acl_lines(till)
    assert lines[0] == [SCRATCH, RULES_ADMINS]
    saved = [rules for path, rules in lines if path == SCRATCH + "\\Kasse \u2019Nord.lnk"]
    assert len(saved) == 2 and all(r.startswith("owner S-1-5-32-544, inheriting, ") for r in saved)
    assert {path for path, _ in lines if path != SCRATCH + "\\Kasse \u2019Nord.lnk"} == {SCRATCH}

    # PowerShell named by its path, not its encoded script; plain text as it wrote it.
    till.set_tool("powershell", {"exit": 1, "stderr": "Exception calling \"Save\"\r\n"
                                                      "+ FullyQualifiedErrorId : x\r\n"})
    link.unlink()
    result = probe(till, "shortcut", *args)
    assert result == {"error": "shortcut " + args[0] + ": " + POWERSHELL + ": exit 1: Exception "
                      "calling \"Save\" | + FullyQualifiedErrorId : x"}
    assert not link.exists()


def test_a_shortcut_goes_through_no_link(till):
    """A Desktop that is a link is refused before PowerShell runs; a .lnk name that is a link
    (here to a file of the system's) is replaced as a name, the file it led to left as it was."""
    elsewhere = till.c / "windows" / "elsewhere"
    elsewhere.mkdir()
    desktop = on_c(till, DESKTOP)
    desktop.parent.mkdir(parents=True)
    os.symlink(elsewhere, desktop, target_is_directory=True)
    assert probe(till, "shortcut", *SHORTCUT_ARGS) == {
        "error": f"shortcut {SHORTCUT_ARGS[0]}: {DESKTOP} is a link"}
    assert till.calls("powershell") == []
    assert list(elsewhere.iterdir()) == []

    desktop.unlink()
    desktop.mkdir()
    system_file = till.c / "windows" / "system.ini"
    before = system_file.read_bytes()
    os.symlink(system_file, desktop / "Kasse \u2019Nord.lnk")
    assert probe(till, "shortcut", *SHORTCUT_ARGS) == {"value": None}
    assert not (desktop / "Kasse \u2019Nord.lnk").is_symlink()
    assert (desktop / "Kasse \u2019Nord.lnk").read_text(encoding="utf-8").startswith(
        "$ErrorActionPreference='Stop'\n")
    assert system_file.read_bytes() == before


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
    assert result == {"error": "firewall: " + POWERSHELL + ": exit 1: New-NetFirewallRule : "
                      "Access denied"}
    till.set_tool("powershell", {"exit": 1, "stderr": clixml(
        "New-NetFirewallRule : Access is denied. ", "At line:4 char:1",
        "+ New-NetFirewallRule -DisplayName 'rule' -Direction Inbound -Action Allow ...",
        "+ ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
        "    + CategoryInfo          : PermissionDenied: (MSFT_NetFirewallRule:root/standardcimv2/"
        "MSFT_NetFirewallRule) [New-NetFirewallRule], CimException",
        "    + FullyQualifiedErrorId : Windows System Error 5,New-NetFirewallRule", " ")})
    assert probe(till, "firewall_loopback", "rule", program, "1") == {
        "error": "firewall: " + POWERSHELL + ": exit 1: New-NetFirewallRule : Access is denied."}
    # On a German till the same comes in code page 850 (Wine takes the code page from the Unix
    # locale, and Unix arguments beyond ASCII are lost with a locale this host lacks: the
    # arguments here are ASCII).
    till.env.update(GERMAN)
    till.set_tool("powershell", {"exit": 1, "codepage": 850, "stderr": clixml(
        "New-NetFirewallRule : Der Dienst kann nicht gestartet werden, da er deaktiviert ist oder "
        "ihm keine aktivierten Ger\u00e4te zugeordnet sind. ", "In Zeile:4 Zeichen:1",
        "+ New-NetFirewallRule -DisplayName 'rule' -Direction Inbound -Action Allow ...",
        "+ ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
        "    + CategoryInfo          : NotSpecified: (MSFT_NetFirewallRule:root/standardcimv2/"
        "MSFT_NetFirewallRule) [New-NetFirewallRule], CimException",
        "    + FullyQualifiedErrorId : Windows System Error 1058,New-NetFirewallRule", " ")})
    assert probe(till, "firewall_loopback", "rule", program, "1") == {
        "error": "firewall: " + POWERSHELL + ": exit 1: New-NetFirewallRule : Der Dienst kann "
                 "nicht gestartet werden, da er deaktiviert ist oder ihm keine aktivierten "
                 "Ger\u00e4te zugeordnet sind."}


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
