"""A throw-away Wine till for end-to-end tests of kestrun.exe.

Each Till is its own Wine prefix copied from a template, with drive D: mapped to a folder of the
test, a wineserver kept alive for it, and the fake program installed over the system tools. The
fake logs every command line it gets and answers as the test asks (see tests/fakes/fake_tool.cpp).
"""
from __future__ import annotations

import fcntl
import json
import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KESTRUN_WINDOWS_BUILD", ROOT / "build" / "windows"))
# The product as shipped, and the same program with the till's access rules kept in the process
# (tests/fakes/wine_acl.cpp): Wine accepts a folder's rules but keeps none, so the product's
# read-back would refuse every folder it locks down. The tests run the latter.
PRODUCT_EXE = BUILD / "src" / "kestrun.exe"
KESTRUN_EXE = BUILD / "src" / "kestrun_wine.exe"
# lock_down's rules as the Acl logs them ({"tool": "acl", "args": [folder, rules]}).
RULES_ADMINS = ("owner S-1-5-32-544, protected, S-1-5-32-544 allow 0x1f01ff (OI)(CI), "
                "S-1-5-18 allow 0x1f01ff (OI)(CI)")
RULES_USERS_READ = RULES_ADMINS + ", S-1-5-32-545 allow 0x1200a9 (OI)(CI)"
# The builds of kestrun that always print a report or a refusal when they end with status 1.
PRINTS_ON_STATUS_1 = {"kestrun.exe", "kestrun_wine.exe", "kestrun_next.exe",
                      "kestrun_signed.exe", "kestrun_signed_next.exe"}
FAKE_TOOL = BUILD / "tests" / "fakes" / "fake_tool.exe"
FETCH_PROBE = BUILD / "tests" / "fakes" / "fetch_probe.exe"
TEMPLATE = Path(os.environ.get("KESTRUN_WINE_TEMPLATE", ROOT / "build" / "wine" / "template"))

# The system tools a till's fake stands in for, relative to C:\windows\system32.
SYSTEM_TOOLS = ["whoami.exe", "icacls.exe", "tasklist.exe", "taskkill.exe", "shutdown.exe",
                "WindowsPowerShell/v1.0/powershell.exe"]
FAKE_OVERRIDES = "whoami.exe,icacls.exe,tasklist.exe,taskkill.exe,shutdown.exe,powershell.exe=n"

# What an elevated administrator's whoami /groups shows (abridged).
WHOAMI_ELEVATED = (
    "GROUP INFORMATION\r\n-----------------\r\n\r\n"
    "BUILTIN\\Administrators  Alias  S-1-5-32-544  Group used for deny only\r\n"
    "Mandatory Label\\High Mandatory Level  Label  S-1-16-12288\r\n")
WHOAMI_UNELEVATED = (
    "GROUP INFORMATION\r\n-----------------\r\n\r\n"
    "Mandatory Label\\Medium Mandatory Level  Label  S-1-16-8192\r\n")


def ensure_template() -> Path:
    """Makes the template prefix once (about 10 s); later tills copy it in under a second. The
    test workers that run side by side take a lock, so that one makes it and the others wait."""
    ready = TEMPLATE / ".kestrun-ready"
    TEMPLATE.parent.mkdir(parents=True, exist_ok=True)
    with open(TEMPLATE.parent / ".template.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not ready.exists():
            make_template(ready)
    return TEMPLATE


def make_template(ready: Path) -> None:
    shutil.rmtree(TEMPLATE, ignore_errors=True)
    env = dict(os.environ, WINEPREFIX=str(TEMPLATE), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run(["wineboot", "-i"], env=env, **quiet)
    subprocess.run(["wineserver", "-w"], env=env, **quiet)
    ready.touch()


def winpath(path: Path | str) -> str:
    """The Windows name of a host path, through drive Z: (which Wine maps to /)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str

    def json_lines(self) -> list:
        return [json.loads(line) for line in self.stdout.splitlines() if line.strip()]


class Till:
    def __init__(self, base: Path):
        self.base = base
        self.prefix = base / "prefix"
        self.d = base / "d"
        self.fake_dir = base / "fake"
        self.log_file = base / "fake.log"
        self.env: dict[str, str] = {}
        ensure_template()
        # Files are hard links into the template (Wine only ever reads its own DLLs); the
        # registry files, which wineserver rewrites, and every file a test replaces are copies.
        linked = subprocess.run(["cp", "-al", str(TEMPLATE), str(self.prefix)],
                                stderr=subprocess.DEVNULL)
        if linked.returncode != 0:  # another file system: hard links cannot cross it
            shutil.rmtree(self.prefix, ignore_errors=True)
            subprocess.run(["cp", "-a", str(TEMPLATE), str(self.prefix)], check=True)
        for reg in self.prefix.glob("*.reg"):
            data = reg.read_bytes()
            reg.unlink()
            reg.write_bytes(data)
        self.d.mkdir()
        self.fake_dir.mkdir()
        (self.prefix / "dosdevices" / "d:").unlink(missing_ok=True)
        (self.prefix / "dosdevices" / "d:").symlink_to(self.d)
        system32 = self.prefix / "drive_c" / "windows" / "system32"
        for tool in SYSTEM_TOOLS:
            target = system32 / tool
            target.parent.mkdir(parents=True, exist_ok=True)
            target.unlink(missing_ok=True)
            shutil.copyfile(FAKE_TOOL, target)
        self.set_tool("whoami", {"stdout": WHOAMI_ELEVATED})
        subprocess.run(["wineserver", "-p"], env=self.wine_env(), check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # The first Wine process starts the prefix's services; they live on and would hold a
        # test's output pipes open, so start them here with nothing to inherit.
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.wine_env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)

    @property
    def c(self) -> Path:
        """The till's drive C: on the host."""
        return self.prefix / "drive_c"

    def wine_env(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ)
        env.update(WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                   WINEDLLOVERRIDES=FAKE_OVERRIDES + ";mscoree,mshtml=",
                   KESTRUN_FAKE_LOG=winpath(self.log_file),
                   KESTRUN_FAKE_DIR=winpath(self.fake_dir))
        env.update(self.env)
        env.update(extra or {})
        return env

    def set_tool(self, name: str, behaviour) -> None:
        """What the fake does as `name` (whoami, icacls, ...): an object, or a list used in turn."""
        (self.fake_dir / f"{name.lower()}.json").write_text(json.dumps(behaviour))

    def install(self, program: Path, windows_path: str) -> Path:
        """Copies a program into the till at a Windows path on C: such as 'C:\\tools\\x.exe'."""
        assert windows_path[:3].upper() == "C:\\"
        target = self.c / windows_path[3:].replace("\\", "/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.unlink(missing_ok=True)
        shutil.copyfile(program, target)
        return target

    def run_exe(self, exe: Path | str, *args: str, env: dict[str, str] | None = None,
                timeout: float = 120, cwd: Path | None = None,
                ran: Callable[[], bool] | None = None) -> Result:
        """Runs a program in the till. Under load `wine` now and then ends with status 1 and no
        word without having run the program at all (about one start in a hundred of the crash
        test's). Such a start is made once more when `ran` says the program left no trace; for
        the builds of kestrun, which never end with status 1 without their report, no tool
        started is that sign unless the caller names another."""
        if ran is None and Path(exe).name in PRINTS_ON_STATUS_1:
            logged = self._logged()
            ran = lambda: self._logged() != logged  # noqa: E731
        result = self._run_once(exe, args, env, timeout, cwd)
        if (ran is not None and result.status == 1 and not result.stdout and not result.stderr
                and not ran()):
            result = self._run_once(exe, args, env, timeout, cwd)
        return result

    def _logged(self) -> int:
        """How much the fake has logged so far."""
        return self.log_file.stat().st_size if self.log_file.exists() else 0

    def _run_once(self, exe, args, env, timeout, cwd) -> Result:
        proc = subprocess.run(["wine", str(exe), *args], env=self.wine_env(env),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                              cwd=cwd or self.base)
        return Result(proc.returncode, proc.stdout.decode("utf-8", "replace"),
                      proc.stderr.decode("utf-8", "replace"))

    def kestrun(self, *args: str, **kw) -> Result:
        return self.run_exe(KESTRUN_EXE, *args, **kw)

    def calls(self, tool: str | None = None) -> list[dict]:
        """Every start of the fake, in order: {"tool", "cmdline", "args", "cwd"}."""
        if not self.log_file.exists():
            return []
        rows = [json.loads(line) for line in self.log_file.read_text().splitlines() if line]
        return [r for r in rows if tool is None or r["tool"] == tool.lower()]

    def files(self, under: Path) -> list[str]:
        """Every file and folder below a host folder, relative and sorted."""
        return sorted(str(p.relative_to(under)) for p in under.rglob("*"))

    def trust_authority(self, authority) -> None:
        """Adds a test certificate authority (https_server.Authority) to the till's trusted roots."""
        reg = self.base / "test-authority.reg"
        reg.write_text(authority.windows_root_reg())
        # Wine's regedit has once ended with status 1 and no word while two tills started side
        # by side; importing the same file again is harmless, so the harness tries twice.
        for attempt in range(2):
            done = subprocess.run(["wine", "regedit", "/S", winpath(reg)], env=self.wine_env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=120)
            if done.returncode == 0:
                return
        done.check_returncode()

    def close(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self.wine_env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
