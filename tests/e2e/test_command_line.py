"""The command line of kestrun.exe as an operator meets it: statuses, outputs, messages."""
import json

import pytest

USAGE_FIRST = "kestrun [options]   installs what the manifest names on this register; run as admin"

KNOWN = "known: uv, gateway, startup, bridge"
RATE = "bytes per second above 0, like 2048, 500K or 1M (K = 1024, M = 1024 K)"
DOWNLOAD_OR_DRY = ("--download-only fetches into the cache, --dry-run changes nothing: "
                   "give one of them")

# (arguments, status, stdout contains / equals, stderr)
REFUSALS = [
    (["--bogus"], 'unknown argument "--bogus"; --help lists them'),
    (["--json", "--version"], "--version needs a value"),
    (["--version", "gateway"], "--version wants NAME=VERSION"),
    (["--version", "Gateway=1"], f'unknown component "Gateway", {KNOWN}'),
    (["--only", "uv,"], f'unknown component "", {KNOWN}'),
    (["--wait-idle", "5h"], '--wait-idle "5h": seconds, like 120 or 120s or 2m'),
    (["--wait-idle", "-5"], '--wait-idle "-5": seconds, like 120 or 120s or 2m'),
    (["--wait-idle", "m"], '--wait-idle "m": seconds, like 120 or 120s or 2m'),
    (["--zvt-password", ""], "--zvt-password: cannot parse integer from empty string"),
    (["--bogus", "--help"], 'unknown argument "--bogus"; --help lists them'),
    (["--site"], "--site needs a value"),
    (["--max-rate", "0"], f'--max-rate "0": {RATE}'),
    (["--max-rate", "-1M"], f'--max-rate "-1M": {RATE}'),
    (["--max-rate", "1G"], f'--max-rate "1G": {RATE}'),
    (["--max-rate", "fast"], f'--max-rate "fast": {RATE}'),
    (["--max-rate", "99999999999999999999"], f'--max-rate "99999999999999999999": {RATE}'),
    (["--max-rate"], "--max-rate needs a value"),
    (["--download-only", "--json", "--dry-run"], DOWNLOAD_OR_DRY),
    (["--status", "--dry-run"],
     "--status only reads this till and takes no --dry-run; --json is the one option it takes"),
    (["--history", "0"], '--history "0": a number of runs from 1 to 500'),
]


def test_usage_and_version(till):
    for args in (["--help"], ["-h"], ["--help", "--bogus"]):
        r = till.kestrun(*args)
        assert r.status == 0, args
        lines = r.stdout.split("\n")
        assert lines[0] == USAGE_FIRST
        assert len(lines) == 28 and lines[27] == "", "27 lines and one newline"
        assert lines[26] == "  --version              print the version"
        assert lines[25] == "  --history [N]          the last N runs (default 10, at most 500), " \
                            "one line each"
        assert "  --download-only        download what would change into the cache and build and " \
               "check" in lines
        assert "  --hold NAME=VER        hold a component at a release in the manifest on this " \
               "till: this" in lines
        assert "  --retry NAME           try again a release whose check failed on this till " \
               "(repeatable)" in lines
        assert "  --max-rate RATE        cap downloads at RATE bytes per second (500K, 1M; " \
               "1024-based)" in lines
        assert r.stderr == ""
    r = till.kestrun("--version")
    assert (r.status, r.stdout, r.stderr) == (0, "kestrun 0.2.1\n", "")


@pytest.mark.parametrize("args,message", REFUSALS, ids=[" ".join(a) or "empty" for a, _ in REFUSALS])
def test_bad_command_lines_are_refused(till, args, message):
    r = till.kestrun(*args)
    assert r.status == 2
    assert r.stderr == f"kestrun: {message}\n"
    want_json = "--json" in args
    if want_json:
        assert r.stdout == json.dumps(
            {"deployer": "0.2.1", "error": message, "exit": 2, "ok": False, "refused": None},
            separators=(",", ":"), ensure_ascii=False) + "\n"
    else:
        assert r.stdout == ""


def test_json_anywhere_selects_the_json_refusal(till):
    # After the failing argument, and even as another option's value.
    for args in (["--bogus", "--json"], ["--site", "--json", "--bogus"]):
        r = till.kestrun(*args)
        assert r.status == 2
        line = json.loads(r.stdout)
        assert line == {"deployer": "0.2.1", "error": 'unknown argument "--bogus"; --help lists them',
                        "exit": 2, "ok": False, "refused": None}
        assert list(line) == ["deployer", "error", "exit", "ok", "refused"]


def test_retired_option_warns_and_goes_on(till):
    r = till.kestrun("--till-ip", "10.1.2.3", "--bogus")
    assert r.status == 2
    assert r.stderr == ("kestrun: --till-ip is ignored; name a new till's terminal with --terminal\n"
                        'kestrun: unknown argument "--bogus"; --help lists them\n')


def test_control_characters_and_unicode_in_messages(till):
    r = till.kestrun("Kasse ✓\tä")
    assert r.status == 2
    assert r.stderr == 'kestrun: unknown argument "Kasse ✓\\tä"; --help lists them\n'


def test_objdump_shows_only_system_dlls():
    import subprocess

    from till import PRODUCT_EXE
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(PRODUCT_EXE)],
                         capture_output=True, text=True, check=True).stdout
    dlls = {line.split()[-1].lower() for line in out.splitlines() if "DLL Name:" in line}
    allowed = {"kernel32.dll", "msvcrt.dll", "winhttp.dll", "bcrypt.dll", "ws2_32.dll",
               "advapi32.dll", "user32.dll", "crypt32.dll", "shell32.dll", "ole32.dll",
               "api-ms-win-crt-runtime-l1-1-0.dll", "ntdll.dll"}
    assert dlls and dlls <= allowed, dlls - allowed
