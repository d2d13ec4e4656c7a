"""Signed manifests in a Wine till: kestrun_signed.exe is kestrun built to trust the test key in
tests/e2e/keys (kestrun_signed_next.exe the same under a newer version); manifests are signed
here with openssl's command line, so that kestrun is checked against another implementation."""
import base64
import hashlib
import json
import subprocess
from pathlib import Path

import pytest

from published import UV_FILE, UV_VERSION, Published, sha, tz_for_hour
from test_engine import deploy_dir, uv_archive
from till import BUILD, KESTRUN_EXE

KEYS = Path(__file__).parent / "keys"
TEST_KEY = KEYS / "test-signing-key.pem"
SIGNED_EXE = BUILD / "src" / "kestrun_signed.exe"
SIGNED_NEXT_EXE = BUILD / "src" / "kestrun_signed_next.exe"
UV_EXE = ("Program Files", "Orvanta", "uv", "uv.exe")


def openssl(*args: str, data: bytes = b"") -> bytes:
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True,
                          timeout=30).stdout


def signature_line(data: bytes, key: Path) -> str:
    """The signature file's line for `data` signed by `key` (a PEM private key)."""
    der = openssl("dgst", "-sha256", "-sign", str(key), data=data)
    # ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER } with short lengths (P-256).
    assert der[0] == 0x30 and der[2] == 0x02, der.hex()
    r_len = der[3]
    r = int.from_bytes(der[4:4 + r_len], "big")
    s_len = der[5 + r_len]
    s = int.from_bytes(der[6 + r_len:6 + r_len + s_len], "big")
    public = openssl("pkey", "-in", str(key), "-pubout", "-outform", "DER")
    key_id = hashlib.sha256(public).hexdigest()[:16]
    raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    return f"kestrun-signature-1 {key_id} {base64.b64encode(raw).decode()}\n"


class Signed(Published):
    """A manifest published with its signature file beside it."""

    def url(self, key: Path = TEST_KEY, name: str = "manifest.json") -> str:
        data = json.dumps(self.doc).encode()
        (self.server.root / name).write_bytes(data)
        (self.server.root / (name + ".sig")).write_text(signature_line(data, key))
        return self.server.url(name)


@pytest.fixture
def published(till, https_server, test_authority):
    till.trust_authority(test_authority)
    signed = Signed(https_server)
    signed.add("uv", "0.12.4", uv_archive(), "uv-0.12.4.zip")
    return signed


def run(till, exe, *args, hour=2):
    return till.run_exe(exe, *args, env={"TZ": tz_for_hour(hour)})


def accepted(till) -> dict:
    return json.loads((deploy_dir(till) / "accepted.json").read_text())


def test_a_signed_manifest_deploys_and_older_or_changed_ones_change_nothing(
        till, published, tmp_path):
    published.doc["generated_at"] = "2026-12-10T00:00:00Z"
    url = published.url()
    r = run(till, SIGNED_EXE, "--manifest", url, "--json")
    assert r.status == 0, r
    [report] = r.json_lines()
    assert report["components"][0]["action"] == "installed", report
    assert accepted(till) == {"generated_at": "2026-12-10T00:00:00Z"}
    assert published.server.count("manifest.json.sig") == 1
    uv = till.c.joinpath(*UV_EXE)
    installed = uv.read_bytes()
    before = till.files(till.c)

    # What each run is given, and what it must say; none of them may change the till.
    other_key = tmp_path / "other.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", str(other_key))
    published.add("uv", UV_VERSION, uv_archive(), UV_FILE)
    published.doc["generated_at"] = "2026-12-11T00:00:00Z"
    root = published.server.root

    def tampered():
        published.url()
        doc = json.loads((root / "manifest.json").read_text())
        doc["components"]["uv"]["url"] = "https://localhost:1/evil.zip"
        (root / "manifest.json").write_text(json.dumps(doc))

    def older():
        published.doc["generated_at"] = "2026-12-09T23:59:59Z"
        published.url()

    def expired():
        published.doc["expires"] = "2026-12-01T00:00:00Z"
        published.url()

    cases = [
        ("changed after signing", tampered, "does not match the manifest's bytes"),
        ("another key", lambda: published.url(key=other_key),
         "signed only by keys this kestrun does not trust"),
        ("no signature file", lambda: (published.url(), (root / "manifest.json.sig").unlink()),
         f"manifest signature: {url}.sig: "),
        ("older than the one accepted", older,
         "manifest generated at 2026-12-09T23:59:59Z is older than the one this till accepted "
         "before, generated at 2026-12-10T00:00:00Z"),
        ("expired", expired, "manifest expired at 2026-12-01T00:00:00Z"),
    ]
    for what, publish, message in cases:
        published.doc.pop("expires", None)
        published.doc["generated_at"] = "2026-12-11T00:00:00Z"
        publish()
        r = run(till, SIGNED_EXE, "--manifest", url, "--json")
        assert r.status == 2, (what, r)
        [line] = r.json_lines()
        assert message in line["error"], (what, line)
        assert r.stderr == f"kestrun: {line['error']}\n", (what, r)
        assert till.files(till.c) == before, what
        assert uv.read_bytes() == installed, what
        assert accepted(till) == {"generated_at": "2026-12-10T00:00:00Z"}, what
    assert published.server.count(UV_FILE) == 0

    # Signed again as published and not expired, the newer manifest goes through.
    published.doc["expires"] = "2099-01-01T00:00:00Z"
    published.url()
    r = run(till, SIGNED_EXE, "--manifest", url)
    assert r.status == 0, r
    assert accepted(till) == {"generated_at": "2026-12-11T00:00:00Z"}
    assert published.server.count(UV_FILE) == 1


def test_a_build_without_keys_ignores_the_signature_file(till, published):
    url = published.url()
    (published.server.root / "manifest.json.sig").write_text("not a signature\n")
    r = run(till, KESTRUN_EXE, "--manifest", url)
    assert r.status == 0, r
    assert published.server.count("manifest.json.sig") == 0
    assert not (deploy_dir(till) / "accepted.json").exists()


def test_the_newer_copy_checks_the_signature_again_itself(till, published):
    r = till.run_exe(SIGNED_NEXT_EXE, "--version")
    next_version = r.stdout.removeprefix("kestrun ").strip()
    program = SIGNED_NEXT_EXE.read_bytes()
    root = published.server.root
    (root / "kestrun-next.exe").write_bytes(program)
    published.doc["deployer"] = {"version": next_version, "url": "kestrun-next.exe",
                                 "sha256": sha(program)}
    url = published.url()
    handing_over = f"kestrun: 0.2.1 hands over to {next_version}\n"

    # The copy reads the manifest and its signature file a second time and is handed the same
    # manifest bytes with a signature of other bytes: it checks the signature itself, refuses
    # them, and the run ends with its refusal. (Other manifest bytes would be refused before
    # their signature is looked at: the copy is bound to the digest of the bytes handed over.)
    doc = json.loads((root / "manifest.json").read_text())
    doc["components"]["uv"]["version"] = "0.12.3"
    (root / "tampered.json.sig").write_text(
        signature_line(json.dumps(doc).encode(), TEST_KEY))
    published.server.behave("manifest.json.sig", ["ok", ("serve", "tampered.json.sig"), "ok"])
    r = run(till, SIGNED_EXE, "--manifest", url, "--json")
    assert r.status == 2, r
    assert r.stderr.startswith(handing_over), r
    [line] = r.json_lines()
    assert line["deployer"] == next_version
    assert "does not match the manifest's bytes" in line["error"], line
    assert published.server.count("manifest.json.sig") == 2
    assert not till.c.joinpath(*UV_EXE).exists()
    assert not (deploy_dir(till) / "lock").exists()

    # Given the signed bytes, the copy deploys.
    r = run(till, SIGNED_EXE, "--manifest", url, "--json")
    assert (r.status, r.stderr) == (0, handing_over), r
    [report] = r.json_lines()
    assert (report["deployer"], report["updated_from"], report["ok"]) == (next_version, "0.2.1",
                                                                          True)
    assert till.c.joinpath(*UV_EXE).exists()
    assert published.server.count("manifest.json.sig") == 4
