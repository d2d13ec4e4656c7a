"""kestrun.exe's gateway RPC client under Wine (through tests/fakes/prpc_probe.exe) against a
test gateway on loopback played by the websockets package, or by hand for split and slow frames."""
import re
import socket

from gateway_server import FakeGateway, RawGateway, SCENARIOS, TWO_PAYMENTS, gateway_hello  # noqa: F401
from till import BUILD

PROBE = BUILD / "tests" / "fakes" / "prpc_probe.exe"

HELLO = {"kind": "CALL", "id": "h1", "name": "prpc.hello", "args": {
    "app": {"client": "kestrun", "version": "0.2.1"}, "app_proto_version": "1", "auth": [],
    "capabilities": [], "limits": {"max_in_flight": 8, "max_message_bytes": 1048576},
    "prpc_version": 0, "role": "pay.client"}}
QUERY = {"kind": "CALL", "id": "q1", "name": "gw.query", "args": {"in_flight": True}}
HELLO_REPLY = {"code": 35, "data": {}, "id": "g1", "kind": "OK"}
TWO = "in flight\npayment A17 on kasse1 12.50\nrefund B2 on kasse2\n"


def probe(till, addr):
    r = till.run_exe(PROBE, addr, timeout=60)
    took = int(re.search(r"took (\d+) ms", r.stderr).group(1))
    r.stdout = r.stdout.replace("\r\n", "\n")  # the C runtime's text mode
    return r, took


def test_answers(till):
    cases = [
        (FakeGateway(), "idle\n"),
        (FakeGateway(records=TWO_PAYMENTS), TWO),
        (FakeGateway(**SCENARIOS["probe_enquiry"]), "idle\n"),
        (FakeGateway(**SCENARIOS["ping"]), TWO),
        (FakeGateway(**SCENARIOS["probes"]), TWO),
        (RawGateway("trickle", records=TWO_PAYMENTS), TWO),
    ]
    for gateway, output in cases:
        with gateway:
            r, _ = probe(till, gateway.addr)
            assert (r.status, r.stdout) == (0, output), (gateway.__dict__, r.stderr)
            session = gateway.wait_sessions(1)[0]
            assert session.received[:2] == [HELLO, HELLO_REPLY]
            assert QUERY in session.received
            if getattr(gateway, "ping", False):
                assert "pong" in session.events
            if isinstance(gateway, RawGateway):
                assert session.events[:2] == ["pong mid", "close"]
            if getattr(gateway, "calls_during_query", None):
                assert session.received[3:] == [
                    {"code": 35, "data": {}, "id": "p1", "kind": "OK"},
                    {"code": 35, "data": {}, "id": 2, "kind": "OK"},
                    {"code": 536870928, "data": {}, "id": "u1", "kind": "ERR",
                     "message": "kestrun serves no gw.reboot"}]


def test_failures(till):
    cases = [
        ("hello_refused", 'gateway refused the hello: "role pay.client not allowed"'),
        ("bye_in_hello", "gateway closed the stream during the handshake"),
        ("no_records", 'gateway answered gw.query without records: '
                       '{"data":{"count":0},"id":"q1","kind":"OK"}'),
        ("query_err", 'gateway answered gw.query with "busy"'),
        ("not_json", 'gateway sent "not json {": parse error at line 1, column 2: syntax error '
                     "while parsing value - invalid literal; last read: 'no'"),
    ]
    for scenario, error in cases:
        with FakeGateway(**SCENARIOS[scenario]) as gateway:
            r, took = probe(till, gateway.addr)
            assert (r.status, r.stdout) == (1, f"error: {error}\n"), scenario
            assert took < 3000, scenario
    # The reply to prpc.bye is checked by the unit tests: the websockets package may drop a
    # message that arrives just before a connection closes without a close frame.


def test_a_gateway_that_never_answers_the_upgrade(till):
    with RawGateway("silent") as gateway:
        r, took = probe(till, gateway.addr)
    assert r.status == 1
    assert r.stdout.startswith(f"error: gateway at {gateway.addr}: websocket handshake: ")
    assert r.stdout.endswith("(os error 10060)\n"), r.stdout
    assert took < 3000


def test_nothing_listening_and_a_silent_gateway(till):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    r, took = probe(till, f"127.0.0.1:{port}")
    assert (r.status, r.stdout) == (0, "no gateway\n")
    assert took < 1000

    with FakeGateway(send_hello=False) as gateway:
        r, took = probe(till, gateway.addr)
    assert (r.status, r.stdout) == (1, "error: gateway: no answer in time\n")
    assert 10000 <= took < 11000, took
