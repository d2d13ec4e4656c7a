"""What the operator reads of the real Windows tools' answers in a whole run on a Wine till: a
firewall step that Windows PowerShell fails (its CLIXML error output, in a German till's code
page 850) reads as the error's message in the report, and a run whose reboot meets a shutdown
already scheduled replaces it with its own and reports the reboot scheduled."""
import json

import pytest

from published import UV_FILE, UV_VERSION, Published, tz_for_hour, uv_release
from test_platform import GERMAN, clixml
from till import FAKE_TOOL

POWERSHELL = "C:\\windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"
SHUTDOWN = "C:\\windows\\System32\\shutdown.exe"


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


def run(till, *args):
    return till.kestrun(*args, env={"TZ": tz_for_hour(2), **GERMAN})


# New-NetFirewallRule when the firewall's service is disabled, on a German till.
SERVICE_DISABLED = ("New-NetFirewallRule : Der Dienst kann nicht gestartet werden, da er "
                    "deaktiviert ist oder ihm keine aktivierten Ger\u00e4te zugeordnet sind.")
FIREWALL_FAILED = {"exit": 1, "codepage": 850, "stderr": clixml(
    SERVICE_DISABLED + " ", "In Zeile:4 Zeichen:1",
    "+ New-NetFirewallRule -DisplayName 'Orvanta payment gateway (loopback)' ...",
    "+ ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "    + CategoryInfo          : NotSpecified: (MSFT_NetFirewallRule:root/standardcimv2/"
    "MSFT_NetFirewallRule) [New-NetFirewallRule], CimException",
    "    + FullyQualifiedErrorId : Windows System Error 1058,New-NetFirewallRule", " ")}


def test_a_failed_firewall_step_reads_as_powershells_message(till, published):
    published.add("gateway", "2.3.0", FAKE_TOOL.read_bytes(), "payment_gateway.exe")
    till.set_tool("payment_gateway", {"stdout": "kasse1\tZVT 9.0\t40917735\r\n"})
    # The two shortcuts are saved, the firewall script fails.
    till.set_tool("powershell", [{"exit": 0}, {"exit": 0}, FIREWALL_FAILED])
    args = ["--manifest", published.url(), "--only", "gateway", "--terminal", "192.168.20.123",
            "--zvt-password", "1234"]
    r = run(till, *args, "--json")
    assert r.status == 1, r
    [gateway] = json.loads(r.stdout)["components"]
    error = f"firewall: {POWERSHELL}: exit 1: {SERVICE_DISABLED}"
    assert (gateway["action"], gateway["error"]) == ("failed", error)
    assert len(till.calls("powershell")) == 3

    # The report as the operator reads it: the message on the component's error line, no XML,
    # no encoded script. (The stand-in counts its starts from its log.)
    till.log_file.unlink()
    r = run(till, *args)
    assert r.status == 1, r
    assert f"ERROR {error}\n" in r.stdout, r.stdout
    assert "CLIXML" not in r.stdout and "-EncodedCommand" not in r.stdout


REBOOT = ["/r", "/f", "/t", "20", "/c", "kestrun"]
SCHEDULED = {"exit": 1190, "codepage": 850,
             "stdout": "Das Herunterfahren des Systems wurde bereits geplant.(1190)\r\n"}


def test_a_shutdown_already_scheduled_gives_way_to_the_runs_reboot(till, published):
    published.add("uv", UV_VERSION, uv_release(), UV_FILE,
                  reboot=True)
    till.set_tool("shutdown", [SCHEDULED, {"exit": 0}, {"exit": 0}])
    r = run(till, "--manifest", published.url(), "--only", "uv", "--json")
    assert r.status == 0, r
    report = json.loads(r.stdout)
    assert (report["reboot"], report["needs_reboot"], report["ok"]) == (
        "scheduled in 20s", False, True)
    shutdowns = till.calls("shutdown")
    assert [c["args"] for c in shutdowns] == [REBOOT, ["/a"], REBOOT]
    assert all(c["cmdline"].startswith(f'"{SHUTDOWN}"') for c in shutdowns), shutdowns


def test_a_pending_shutdown_that_cannot_be_aborted_fails_the_reboot_and_says_so(till, published):
    published.add("uv", UV_VERSION, uv_release(), UV_FILE,
                  reboot=True)
    till.set_tool("shutdown", [SCHEDULED, {"exit": 5, "codepage": 850,
                                           "stdout": "Zugriff verweigert(5)\r\n"}])
    r = run(till, "--manifest", published.url(), "--only", "uv", "--json")
    assert r.status == 1, r
    report = json.loads(r.stdout)
    assert report["reboot"] == (
        f"failed: {SHUTDOWN} /r /f /t 20 /c kestrun: exit 1190: Das Herunterfahren des Systems "
        f"wurde bereits geplant.(1190); {SHUTDOWN} /a: exit 5: Zugriff verweigert(5); the till's "
        "programs stay stopped until the till is restarted")
    assert (report["needs_reboot"], report["ok"]) == (True, False)
    assert [c["args"] for c in till.calls("shutdown")] == [REBOOT, ["/a"]]
