"""The operator's day in a Wine till at night: a hold that lasts over runs until it is released,
and a release whose check failed here that the next runs leave alone until --retry or another
release of the manifest's."""
import json

import pytest

from published import (UV_FILE, UV_VERSION, UV_VERSION_OUTPUT, Published, archive, on_c, sha,
                       uv_release)
from test_apps_install import DEPLOY, OLD_POS, POS, a_till_running_the_pos_app
from test_engine import run

HOLDS = DEPLOY + "\\holds.json"
FAILED = DEPLOY + "\\failed_checks.json"


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


def startup_of(r) -> dict:
    report = json.loads(r.stdout)
    [startup] = [c for c in report["components"] if c["name"] == "startup"]
    return startup


def installed_startup(till) -> str:
    state = json.loads(on_c(till, DEPLOY + "\\installed.json").read_text())
    return state["components"]["startup"]["version"]


def test_a_hold_survives_three_runs_and_is_released(till, published):
    a_till_running_the_pos_app(till)
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.add("startup", "1.4.0", archive(POS), "pos-1.4.0.zip",
                  previous=[("1.3.0", archive(OLD_POS), "pos-1.3.0.zip")])
    url = published.url()

    first = run(till, "--manifest", url, "--hold", "startup=1.3.0", "--json")
    assert first.status == 0, first
    startup = startup_of(first)
    assert (startup["before"], startup["after"], startup["action"]) == ("1.3.0", "1.3.0",
                                                                        "unchanged")
    [note] = startup["notes"]
    assert note.startswith("startup held at 1.3.0 on this till since 20"), note
    holds = json.loads(on_c(till, HOLDS).read_text())
    assert list(holds) == ["startup"] and holds["startup"]["version"] == "1.3.0"
    report = json.loads(first.stdout)
    assert [(h["name"], h["version"]) for h in report["holds"]] == [("startup", "1.3.0")]
    assert note.endswith(report["holds"][0]["since"])

    # Plain runs after it keep the hold, as --version alone would not.
    for _ in range(2):
        again = run(till, "--manifest", url, "--json")
        assert again.status == 0, again
        assert startup_of(again)["action"] == "unchanged"
        assert startup_of(again)["notes"] == [note]
    assert installed_startup(till) == "1.3.0"

    status = till.kestrun("--status", "--json")
    assert json.loads(status.stdout)["holds"]["startup"]["version"] == "1.3.0"
    text = till.kestrun("--status")
    assert "held           startup at 1.3.0 since " in text.stdout, text.stdout

    # A --version pin wins for one run and leaves the hold in place.
    dry = run(till, "--manifest", url, "--version", "startup=1.4.0", "--dry-run", "--json")
    assert dry.status == 0, dry
    assert startup_of(dry)["action"] == "would-update"
    assert startup_of(dry)["notes"] == [note + "; --version 1.4.0 wins for this run"]

    released = run(till, "--manifest", url, "--release-hold", "startup", "--json")
    assert released.status == 0, released
    startup = startup_of(released)
    assert (startup["after"], startup["action"]) == ("1.4.0", "updated")
    assert "startup no longer held at 1.3.0 on this till" in startup["notes"]
    assert "holds" not in json.loads(released.stdout)
    assert not on_c(till, HOLDS).exists()
    assert installed_startup(till) == "1.4.0"


def test_a_hold_the_manifest_does_not_list_fails_as_an_unknown_pin(till, published):
    a_till_running_the_pos_app(till)
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.add("startup", "1.4.0", archive(POS), "pos-1.4.0.zip")
    r = run(till, "--manifest", published.url(), "--hold", "startup=1.3.0", "--json")
    assert r.status == 1, r
    startup = startup_of(r)
    assert startup["action"] == "failed"
    assert startup["error"] == ("startup 1.3.0 is not in the manifest (current or previous); "
                                "no hold recorded")
    assert not on_c(till, HOLDS).exists()
    assert installed_startup(till) == "1.3.0"


def test_a_release_whose_check_failed_is_not_tried_until_retried_or_changed(till, published):
    a_till_running_the_pos_app(till)
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    pos_zip = archive(POS)
    published.add("startup", "1.4.0", pos_zip, "pos-1.4.0.zip")
    published.doc["components"]["startup"]["check"] = ["pos", "--help"]
    url = published.url()
    till.set_tool("uv", {"by_arg0": {"run": {"exit": 2, "stderr": "error: no pos\r\n"}}})

    failed = run(till, "--manifest", url, "--json")
    assert failed.status == 1, failed
    assert startup_of(failed)["error"] == "check failed: exit status 2: error: no pos"
    remembered = json.loads(on_c(till, FAILED).read_text())
    assert remembered["startup"]["version"] == "1.4.0"
    assert remembered["startup"]["sha256"] == sha(pos_zip)
    assert remembered["startup"]["message"] == "exit status 2: error: no pos"

    def checks():
        return len([c for c in till.calls("uv") if c["args"][:1] == ["run"]])

    # The next night: planned unchanged with the note; nothing built, nothing stopped.
    tried = checks()
    kills = len(till.calls("taskkill"))
    nxt = run(till, "--manifest", url, "--json")
    assert nxt.status == 0, nxt
    startup = startup_of(nxt)
    assert (startup["before"], startup["after"], startup["action"]) == ("1.3.0", "1.3.0",
                                                                        "unchanged")
    [note] = startup["notes"]
    assert note.startswith("startup 1.4.0 failed its check here on 20"), note
    assert note.endswith(": exit status 2: error: no pos; --retry startup to try it again")
    assert (checks(), len(till.calls("taskkill"))) == (tried, kills)
    assert json.loads(nxt.stdout)["reboot"] == "not needed"
    status = json.loads(till.kestrun("--status", "--json").stdout)
    assert status["failed_checks"]["startup"]["message"] == "exit status 2: error: no pos"

    # --retry tries it again.
    retried = run(till, "--manifest", url, "--retry", "startup", "--json")
    assert retried.status == 1, retried
    assert startup_of(retried)["action"] == "failed"
    assert checks() == tried + 1

    # Another release of the manifest's is tried without being asked; once it passes, the
    # failure is forgotten.
    till.set_tool("uv", {"by_arg0": {"run": {"exit": 0}}})
    fixed = dict(POS, **{"fixed.txt": b"1"})
    published.add("startup", "1.4.1", archive(fixed), "pos-1.4.1.zip")
    published.doc["components"]["startup"]["check"] = ["pos", "--help"]
    changed = run(till, "--manifest", published.url(), "--json")
    assert changed.status == 0, changed
    assert (startup_of(changed)["after"], startup_of(changed)["action"]) == ("1.4.1", "updated")
    assert not on_c(till, FAILED).exists()
    assert installed_startup(till) == "1.4.1"


def test_an_artifact_whose_own_name_holds_part_installs(till, published):
    uv_zip = uv_release()
    published.add("uv", UV_VERSION, uv_zip, "uv.part-1.zip")
    r = run(till, "--manifest", published.url(), "--only", "uv", "--json")
    assert r.status == 0, r
    [uv] = json.loads(r.stdout)["components"]
    assert (uv["action"], uv["error"]) == ("installed", None)
    cached = on_c(till, DEPLOY + f"\\cache\\uv\\{UV_VERSION}\\uv.part-1.zip")
    assert cached.read_bytes() == uv_zip
    # The next run finds it in the cache still, and has nothing to do.
    again = run(till, "--manifest", published.url(), "--only", "uv", "--json")
    assert again.status == 0 and cached.exists(), again


def test_uv_found_without_a_record_is_recorded_and_a_damaged_state_still_shows(till, published):
    uv_zip = uv_release()
    published.add("uv", UV_VERSION, uv_zip, UV_FILE)
    url = published.url()
    assert run(till, "--manifest", url, "--only", "uv").status == 0
    state = on_c(till, DEPLOY + "\\installed.json")
    state.unlink()
    till.set_tool("uv", {"by_arg0": {"--version": {"stdout": UV_VERSION_OUTPUT}}})
    r = run(till, "--manifest", url, "--only", "uv", "--json")
    assert r.status == 0, r
    [uv] = json.loads(r.stdout)["components"]
    assert (uv["before"], uv["action"]) == (UV_VERSION, "unchanged")
    assert uv["notes"] == [f"found on this till without a record; recorded as {UV_VERSION}"]
    recorded = json.loads(state.read_text())["components"]["uv"]
    assert (recorded["version"], recorded["sha256"]) == (UV_VERSION, sha(uv_zip))
    status = json.loads(till.kestrun("--status", "--json").stdout)
    assert status["components"]["uv"]["version"] == UV_VERSION

    # A damaged installed.json: --status shows what it can read of it and names the damage.
    state.write_text('{"site": "north", "components": {"uv": {"version": "' + UV_VERSION
                     + '"}, "gateway": 3')
    s = till.kestrun("--status", "--json")
    assert (s.status, s.stderr) == (0, ""), s
    shown = json.loads(s.stdout)
    [damaged] = shown["damaged"]
    assert damaged.startswith("C:\\ProgramData\\Orvanta\\deploy\\installed.json: "), damaged
    assert damaged.endswith("; delete it to reinstall everything"), damaged
    text = till.kestrun("--status")
    assert text.status == 0 and "damaged        C:\\ProgramData" in text.stdout, text.stdout
    # The run itself still refuses such a state.
    refused = run(till, "--manifest", url, "--only", "uv")
    assert refused.status == 2, refused


@pytest.mark.parametrize("url", ["sub/", "sub/..", "."])
def test_an_artifact_url_that_names_no_file_is_refused(till, published, url):
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.doc["components"]["uv"]["url"] = url
    r = run(till, "--manifest", published.url(), "--only", "uv")
    assert r.status == 2, r
    assert r.stderr == (f'kestrun: manifest: uv {UV_VERSION}: the url "{url}" names no file\n')
    assert not on_c(till, DEPLOY + "\\cache").exists()


def test_dry_runs_fail_and_note_as_the_real_runs_do(till, published):
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.add("gateway", "2.3.0", b"gateway", "gateway-2.3.0.exe")
    published.add("startup", "1.4.0", archive(POS), "pos-1.4.0.zip")
    url = published.url()
    want = "no gateway.toml yet: pass --terminal <address of this till's card terminal>; " \
           "nothing guessed, nothing installed"
    for dry in (["--dry-run"], []):
        r = run(till, "--manifest", url, "--only", "gateway", *dry, "--json")
        assert r.status == 1, (dry, r)
        [gateway] = json.loads(r.stdout)["components"]
        assert (gateway["action"], gateway["error"]) == ("failed", want), dry

    # --only startup on a till without uv: the real run cannot build it, and the dry run says so.
    dry = run(till, "--manifest", url, "--only", "startup", "--dry-run", "--json")
    assert dry.status == 1, dry
    [startup] = json.loads(dry.stdout)["components"]
    assert startup["error"] == (
        "uv is not on this till (C:\\Program Files\\Orvanta\\uv\\uv.exe is missing) to build the "
        "release with; install uv first: a run without --only, or --only uv,startup")
    real = run(till, "--manifest", url, "--only", "startup", "--json")
    assert real.status == 1, real
    assert json.loads(real.stdout)["components"][0]["action"] == "failed"

    # In shop hours the dry run notes the refusal the real run meets.
    noon = run(till, "--manifest", url, "--only", "uv", "--dry-run", hour=12)
    assert noon.status == 0, noon
    assert "note: a real run now would be refused: shop hours, 08:00-22:00\n" in noon.stdout
    refused = run(till, "--manifest", url, "--only", "uv", hour=12)
    assert refused.status == 3, refused

    # An owed reboot: predicted as the real run reports it.
    assert run(till, "--manifest", url, "--only", "uv").status == 0
    owed = on_c(till, DEPLOY + "\\reboot_owed.json")
    owed.write_text('{"since": 1796083200}\n')
    till.set_tool("uv", {"by_arg0": {"--version": {"stdout": UV_VERSION_OUTPUT}}})
    predicted = run(till, "--manifest", url, "--only", "uv", "--dry-run", "--json")
    assert json.loads(predicted.stdout)["reboot"] == "would be scheduled", predicted
    done = run(till, "--manifest", url, "--only", "uv", "--json")
    assert json.loads(done.stdout)["reboot"] == "scheduled in 20s", done
    assert not owed.exists()
