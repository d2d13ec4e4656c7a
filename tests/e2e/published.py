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


# The uv the tests and the demo publish: the newest tag of uv's source read for kestrun's uv runs
# (ARCHITECTURE.md, "uv as kestrun runs it"). The oldest uv kestrun supports is 0.7.9.
UV_VERSION = "0.12.5"
UV_FILE = f"uv-{UV_VERSION}.zip"
# What the stand-in answers as uv --version, as uv 0.12.5 answers it but for the build's name.
UV_VERSION_OUTPUT = f"uv {UV_VERSION} (stand-in)\r\n"


def uv_release(uvw: bool = True, program: bytes | None = None) -> bytes:
    """uv's own Windows archive (uv-x86_64-pc-windows-msvc.zip): uv.exe, uvx.exe and uvw.exe at
    its top, each the stand-in program, which logs each start (or `program`'s bytes). Without
    uvw.exe when `uvw` is False, as uv's archives are before 0.7.9."""
    data = FAKE_TOOL.read_bytes() if program is None else program
    names = ["uv.exe", "uvx.exe"] + (["uvw.exe"] if uvw else [])
    return archive({name: data for name in names})


# The application each component is: its project's name, the script the till starts it by and
# its package.
APPS = {"startup": ("pos", "pos", "pos"),
        "bridge": ("scale-bridge", "scale-bridge", "scale_bridge")}


def pyproject(component: str, version: str, dependencies=("httpx>=0.27",), more: str = "") -> str:
    """The application's pyproject.toml as its publisher writes it: a packaged project (a build
    system), declaring the script the till starts it by (pos, scale-bridge)."""
    name, script, package = APPS[component]
    deps = ", ".join(f'"{d}"' for d in dependencies)
    return ('[build-system]\nrequires = ["hatchling"]\nbuild-backend = "hatchling.build"\n\n'
            f'[project]\nname = "{name}"\nversion = "{version}"\nrequires-python = ">=3.12"\n'
            f'dependencies = [{deps}]\n\n[project.scripts]\n{script} = "{package}.main:main"\n'
            f'{more}')


def lock(component: str, version: str) -> str:
    """What uv lock writes for the application (shortened to the project itself)."""
    name = APPS[component][0]
    return (f'version = 1\nrevision = 2\nrequires-python = ">=3.12"\n\n[[package]]\n'
            f'name = "{name}"\nversion = "{version}"\nsource = {{ editable = "." }}\n')


def app_files(component: str, version: str, more: dict | None = None, locked: bool = True,
              project: str | None = None) -> dict:
    """An application release's files (relative name to bytes) shaped as a real one: the
    packaged project at the top with its lock (unless `locked` is False) and its package's main
    module, then `more`. `project` replaces the pyproject.toml."""
    package = APPS[component][2]
    files = {"pyproject.toml": (project or pyproject(component, version)).encode()}
    if locked:
        files["uv.lock"] = lock(component, version).encode()
    files[f"{package}/__init__.py"] = f'__version__ = "{version}"\n'.encode()
    files[f"{package}/main.py"] = b"def main():\n    pass\n"
    files.update(more or {})
    return files


def app_release(component: str, version: str, more: dict | None = None, **kw) -> bytes:
    """The archive of app_files."""
    return archive(app_files(component, version, more, **kw))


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
