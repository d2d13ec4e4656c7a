"""Runs kestrun.exe in a throw-away Wine till and shows what an operator would see: the usage,
the version, and runs against a manifest published beside the till."""
import datetime
import hashlib
import io
import json
import sys
import tempfile
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from till import FAKE_TOOL, Till, winpath  # noqa: E402

SHA = "0" * 64


def uv_release() -> bytes:
    """A uv archive whose uv.exe is the tests' stand-in program, which answers --version."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("uv-x86_64-pc-windows-msvc/uv.exe", FAKE_TOOL.read_bytes())
        z.writestr("uv-x86_64-pc-windows-msvc/uvw.exe", b"stand-in for uvw.exe")
        z.writestr("uv-x86_64-pc-windows-msvc/uvx.exe", b"stand-in for uvx.exe")
    return buf.getvalue()


def publish(folder: Path) -> str:
    """A small manifest as a publisher would write it; returns its location for the till, with
    "/" separators so that the artifact's relative name resolves beside it."""
    data = uv_release()
    (folder / "uv-0.5.1.zip").write_bytes(data)
    doc = {"schema": 1, "generated_at": "2026-12-01T10:00:00Z",
           "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": SHA},
           "components": {"uv": {"version": "0.5.1", "url": "uv-0.5.1.zip",
                                  "sha256": hashlib.sha256(data).hexdigest()}}}
    path = folder / "manifest.json"
    path.write_text(json.dumps(doc, indent=2))
    return winpath(path).replace("\\", "/")


def night() -> dict:
    """TZ for the till so that its local time is about 02:00, whatever the hour is here."""
    offset = (2 - datetime.datetime.now(datetime.timezone.utc).hour) % 24
    offset = offset - 24 if offset > 12 else offset
    return {"TZ": f"KST{-offset:+d}"}


def show(title, result):
    print(f"$ {title}")
    sys.stdout.write(result.stdout)
    sys.stdout.write(result.stderr)
    print(f"(exit status {result.status})\n")


def main():
    with tempfile.TemporaryDirectory(prefix="kestrun-till-") as tmp:
        till = Till(Path(tmp))
        try:
            till.set_tool("uv", {"stdout": "uv 0.5.1 (stand-in)\r\n"})
            show("kestrun --help", till.kestrun("--help"))
            show("kestrun --version", till.kestrun("--version"))
            base = ["--manifest", publish(Path(tmp))]
            runs = [sys.argv[1:]] if sys.argv[1:] else [["--dry-run"], [], []]
            for extra in runs:
                args = base + extra
                show("kestrun " + " ".join(args), till.kestrun(*args, env=night()))
            state = till.c / "ProgramData" / "Orvanta" / "deploy" / "installed.json"
            if state.exists():
                print("$ type C:\\ProgramData\\Orvanta\\deploy\\installed.json")
                print(state.read_text())
        finally:
            till.close()


if __name__ == "__main__":
    main()
