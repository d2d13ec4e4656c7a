"""What comes from outside, in whole runs of kestrun.exe in a Wine till: a hostile program on the
gateway's port sends escape sequences and megabyte texts, and none of it reaches the console,
the JSON lines, history.jsonl, --status or --history raw, nor does it push the other runs out of
the history; a server that sends a body without end is stopped one byte past the manifest's
size, and no partial file is left beyond it."""
import json

import pytest

from gateway_server import payment
from published import UV_FILE, UV_VERSION, Published, archive, tz_for_hour

DEPLOY = ("ProgramData", "Orvanta", "deploy")
UV_DIR = ("Program Files", "Orvanta", "uv")
# An erase of the screen, a window title, a bell and a C1 CSI (U+009B), which some terminals
# take as the start of a control sequence on its own.
HOSTILE = "\x1b[2J\x1b]0;owned\x07\x9b31m"
ESCAPED = r"\u{1b}[2J\u{1b}]0;owned\u{7}\u{9b}31m"


def uv_archive(version: str) -> bytes:
    """uv's own archive, uv.exe, uvx.exe and uvw.exe at its top, each program naming its
    version (never started here)."""
    return archive({name: f"MZ {name} {version}".encode()
                    for name in ("uv.exe", "uvx.exe", "uvw.exe")})


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


def run(till, *args, hour=2):
    return till.kestrun(*args, env={"TZ": tz_for_hour(hour)}, timeout=180)


def deploy_dir(till):
    return till.c.joinpath(*DEPLOY)


def raw_controls(text: str) -> list[str]:
    """The control characters in a printed text (C0 but its line ends, DEL, C1)."""
    return [c for c in text if (ord(c) < 0x20 and c not in "\r\n") or 0x7F <= ord(c) <= 0x9F]


def test_a_hostile_listeners_texts_reach_nothing_raw_and_push_no_run_out(till, published,
                                                                        gateway):
    gw = gateway()
    folder = till.c / "ProgramData" / "Orvanta" / "payment_gateway"
    folder.mkdir(parents=True)
    (folder / "gateway.toml").write_text(f'[gateway]\nlisten = "{gw.addr}"\n')
    published.add("uv", "0.12.4", uv_archive("0.12.4"), "uv-0.12.4.zip")
    first = run(till, "--manifest", published.url(), "--json")
    assert first.status == 0, first

    # Now the listener answers with payments whose texts are escape sequences, one of them
    # about a megabyte long (the largest message the client takes is 1 MiB).
    gw.records = [payment("sale", HOSTILE, "kasse1" + HOSTILE, 1250),
                  payment("sale", HOSTILE + "x" * 900_000, "kasse2")]
    published.add("uv", UV_VERSION, uv_archive(UV_VERSION), UV_FILE)
    url = published.url()
    refused = [run(till, "--manifest", url, "--wait-idle", "0", "--json"),
               run(till, "--manifest", url, "--wait-idle", "0")]
    for r in refused:
        assert r.status == 3, r
        assert raw_controls(r.stdout) == [] and raw_controls(r.stderr) == [], r
        assert r.stderr.startswith(f"kestrun: payment in flight: sale {ESCAPED} on kasse1{ESCAPED}"
                                   f" 12.50; sale {ESCAPED}xxx"), r.stderr[:300]
        assert r.stderr.endswith(" bytes cut]; waited 0s; nothing touched\n"), r.stderr[-300:]
        # The whole reason is one bounded text: far from the megabyte the listener sent.
        assert len(r.stderr) < 5000, len(r.stderr)
    line = json.loads(refused[0].stdout)
    assert line["refused"] == "payment_in_flight"
    assert line["error"] == refused[0].stderr[len("kestrun: "):-1]
    assert not till.c.joinpath(*UV_DIR, "uv.exe").read_bytes().endswith(UV_VERSION.encode())

    gw.records = []
    last = run(till, "--manifest", url, "--dry-run", "--json")
    assert last.status == 0, last

    history = (deploy_dir(till) / "history.jsonl").read_bytes()
    assert b"\x1b" not in history and b"\xc2\x9b" not in history and b"\\u001b" not in history
    lines = history.decode("utf-8").splitlines()
    # The dry run at the end writes no line.
    assert [json.loads(x)["exit"] for x in lines] == [0, 3, 3]
    assert all(len(x.encode()) <= 16 * 1024 for x in lines), [len(x) for x in lines]
    assert ESCAPED in json.loads(lines[1])["refusal"]["error"]

    for args in (["--history"], ["--history", "--json"], ["--status"], ["--status", "--json"]):
        shown = till.kestrun(*args)
        assert shown.status == 0, (args, shown)
        assert raw_controls(shown.stdout) == [] and shown.stderr == "", (args, shown)
    history_text = till.kestrun("--history").stdout.splitlines()
    assert len(history_text) == 3, history_text
    assert f"exit 3  refused: payment in flight: sale {ESCAPED} on kasse1" in history_text[1]


def partials(till) -> dict:
    """The partial files of uv's download and their sizes."""
    folder = deploy_dir(till) / "cache" / "uv" / UV_VERSION
    if not folder.is_dir():
        return {}
    return {p.name: p.stat().st_size for p in folder.iterdir() if ".part-" in p.name}


def test_an_endless_body_stops_one_byte_past_the_size_and_leaves_no_partial(till, published):
    data = uv_archive(UV_VERSION)
    published.add("uv", UV_VERSION, data, UV_FILE, size=True)
    published.server.behave(UV_FILE, "endless")
    url = published.url()
    r = run(till, "--manifest", url, "--json")
    assert r.status == 1, r
    entry = json.loads(r.stdout)["components"][0]
    assert entry["action"] == "failed", entry
    assert entry["error"] == (f"{published.server.url(UV_FILE)}: the server sent more "
                              f"than the manifest's {len(data)} bytes"), entry
    # Three attempts, each stopped at once: nowhere near what the server would have sent.
    assert published.server.count(UV_FILE) == 3
    assert published.server.sent(UV_FILE) < 3 * (8 << 20)
    assert partials(till) == {}, partials(till)
    assert not till.c.joinpath(*UV_DIR).exists()

    # The same release served as it is installs; a server that announces another length than
    # the manifest's size is refused before its body is read.
    published.server.behave(UV_FILE, "ok")
    published.add("uv", UV_VERSION, data, UV_FILE, size=len(data) + 1)
    wrong = run(till, "--manifest", published.url(), "--json")
    assert wrong.status == 1, wrong
    assert json.loads(wrong.stdout)["components"][0]["error"] == (
        f"{published.server.url(UV_FILE)}: {len(data)} bytes announced, the manifest "
        f"says {len(data) + 1}")
    published.add("uv", UV_VERSION, data, UV_FILE, size=True)
    good = run(till, "--manifest", published.url(), "--json")
    assert good.status == 0, good
    assert json.loads(good.stdout)["components"][0]["action"] == "installed"
