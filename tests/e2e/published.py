"""What the end-to-end tests and the demo publish: a manifest and its artifacts on the local HTTPS
server, the archives of the releases, and the TZ that puts a till's clock at a chosen hour."""
from __future__ import annotations

import datetime
import hashlib
import io
import json
import zipfile
from pathlib import Path

from till import FAKE_TOOL


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def tz_for_hour(hour: int) -> str:
    """A TZ value that puts the till's local time at `hour` o'clock, whatever the hour is here."""
    now = datetime.datetime.now(datetime.timezone.utc)
    offset = (hour - now.hour) % 24
    if offset > 12:
        offset -= 24
    return f"KST{-offset:+d}"  # POSIX TZ: the sign is the other way round


def archive(files: dict) -> bytes:
    """A ZIP archive holding `files` (relative name to bytes)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return buf.getvalue()


def uv_with_stand_ins() -> bytes:
    """A uv release whose uv.exe and uvw.exe are the stand-in program, which logs each start."""
    return archive({"uv-x86_64-pc-windows-msvc/uv.exe": FAKE_TOOL.read_bytes(),
                    "uv-x86_64-pc-windows-msvc/uvw.exe": FAKE_TOOL.read_bytes()})


def on_c(till, windows_path: str) -> Path:
    """The host path of a path on the till's C:, each part matched without regard to case as
    Windows does (the prefix has "users" where the tool says "Users")."""
    assert windows_path[:3].upper() == "C:\\"
    path = till.c
    for part in windows_path[3:].split("\\"):
        same = [p for p in path.iterdir() if p.name.lower() == part.lower()
                ] if path.is_dir() else []
        path = same[0] if same else path / part
    return path


class Published:
    """A manifest and its artifacts on the test HTTPS server (https_server.HttpsServer)."""

    def __init__(self, server):
        self.server = server
        self.doc = {"schema": 1, "generated_at": "2026-12-01T10:00:00Z",
                    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": "0" * 64},
                    "components": {}}

    def add(self, name, version, data: bytes, file: str, reboot=False, previous=(), size=None):
        """Publishes a component's current release; `previous` lists older releases as
        (version, data, file), which a --version pin may choose. `size` is the release's "size"
        (None: left out; True: the length of `data`)."""
        (self.server.root / file).write_bytes(data)
        self.doc["components"][name] = {"version": version, "url": file, "sha256": sha(data),
                                        "requires_reboot": reboot}
        if size is not None:
            self.doc["components"][name]["size"] = len(data) if size is True else size
        if previous:
            for _, old, old_file in previous:
                (self.server.root / old_file).write_bytes(old)
            self.doc["components"][name]["previous"] = [
                {"version": v, "url": f, "sha256": sha(d)} for v, d, f in previous]

    def url(self) -> str:
        (self.server.root / "manifest.json").write_text(json.dumps(self.doc))
        return self.server.url("manifest.json")
