"""What an operator meets on the day, run for real under Wine: a run without a console shows
that a long download is alive, line by line; the messages an operator acts on, word for word; a
refused run on record; --history --json N."""
import json
import os
import re

import pytest

from published import UV_FILE, UV_VERSION, Published, tz_for_hour, uv_release

HOURS = ("it is 12:00-12:59 local time, within business hours 08:00-22:00 (run it before 08:00 "
         "or after 22:00, or pass --force)")
RESTART = 'kestrun: the till restarts in 20 s; "shutdown /a" before then cancels it'


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    return Published(https_server)


def run(till, *args, hour=2):
    return till.kestrun(*args, env={"TZ": tz_for_hour(hour)}, timeout=240)


def deploy_dir(till):
    return till.c / "ProgramData" / "Orvanta" / "deploy"


def history(till) -> list:
    return [json.loads(x) for x in (deploy_dir(till) / "history.jsonl").read_text().splitlines()]


def test_a_long_download_without_a_console_writes_a_line_at_most_every_30_s(till, published):
    # About 40 s at the cap: the line at 30 s, and none before it.
    data = uv_release() + os.urandom(8)
    published.add("uv", UV_VERSION, data, UV_FILE, size=True)
    rate = len(data) // 40
    r = run(till, "--manifest", published.url(), "--only", "uv", "--max-rate", str(rate))
    assert r.status == 0, r
    total = len(data) / 2**20
    progress = [line for line in r.stderr.splitlines() if "downloading" in line]
    assert 1 <= len(progress) <= 2, r.stderr
    for line in progress:
        shown = re.fullmatch(
            rf"kestrun: downloading uv {re.escape(UV_VERSION)}: ([\d.]+) of {total:.1f} MiB, "
            r"([\d.]+) KiB/s, about (\d+) s left, cap ([\d.]+) KiB/s", line)
        assert shown, line
        done, speed, left = float(shown.group(1)), float(shown.group(2)), int(shown.group(3))
        # Each size in the unit it names: MiB is 2^20 bytes, KiB 2^10.
        assert 0.6 * total <= done <= total, line
        assert speed <= rate / 1024 * 1.3, line
        assert left <= 20, line
    assert "\r" not in r.stderr, "no line drawn in place into a pipe"


def test_the_messages_an_operator_acts_on(till, published):
    # A usage error, before anything is read.
    r = till.kestrun("--site", "")
    assert (r.status, r.stderr) == (2, "kestrun: --site needs a name; it is remembered on this "
                                       "register\n")
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    url = published.url()
    # Shop hours: the hour in digits, both ways out.
    r = run(till, "--manifest", url, "--json", hour=12)
    assert r.status == 3, r
    assert r.stderr == f"kestrun: {HOURS}; nothing touched\n"
    assert json.loads(r.stdout)["refused"] == "business_hours"
    # A gateway that runs and answers nowhere: its address named, a reason of its own.
    till.set_tool("tasklist", {"stdout": '"payment_gateway.exe","4242","Services","0","9,000 K"'
                                         '\r\n'})
    r = run(till, "--manifest", url, "--json", "--wait-idle", "0")
    assert r.status == 3, r
    assert r.stderr == ("kestrun: a gateway is running but does not answer on 127.0.0.1:9310 "
                        "(the listen address of gateway.toml); waited 0s; nothing touched\n"), r
    assert json.loads(r.stdout)["refused"] == "gateway_not_answering"
    till.set_tool("tasklist", {"stdout": ""})
    # A run that reboots says how to cancel it.
    published.add("uv", UV_VERSION, uv_release(), UV_FILE, reboot=True)
    r = run(till, "--manifest", published.url())
    assert r.status == 0, r
    assert RESTART in r.stderr.splitlines(), r.stderr
    assert "reboot: scheduled in 20s" in r.stdout, r.stdout
    # Every run but the usage error is on record, the refusals with their reasons.
    runs = history(till)
    assert [x["exit"] for x in runs] == [3, 3, 0]
    assert [x["refusal"]["refused"] for x in runs[:2]] == ["business_hours",
                                                           "gateway_not_answering"]
    # --history --json N takes its N after --json too.
    j = till.kestrun("--history", "--json", "2")
    assert j.status == 0, j
    assert [json.loads(x) for x in j.stdout.splitlines()] == runs[-2:]


def test_an_empty_history_prints_nothing_and_exits_0(till):
    deploy_dir(till).mkdir(parents=True)
    for args in (["--history", "--json"], ["--history", "--json", "3"]):
        r = till.kestrun(*args)
        assert (r.status, r.stdout, r.stderr) == (0, "", ""), (args, r)
