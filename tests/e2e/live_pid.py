"""A Windows process that lives in a till while a test needs it: its pid makes a lock file that
kestrun must judge as held by a live run (a pid that no process has is taken over at once)."""
import json
import subprocess
import time
from contextlib import contextmanager

from till import FAKE_TOOL


@contextmanager
def live_process(till, seconds: float = 600):
    """Starts the fake tool as "sleeper.exe" in the till for at most `seconds` and yields its
    Windows pid and its start as Unix time (whole seconds); ends it when the block is left."""
    exe = till.install(FAKE_TOOL, "C:\\tools\\sleeper.exe")
    till.set_tool("sleeper", {"sleep_ms": int(seconds * 1000)})
    proc = subprocess.Popen(["wine", str(exe)], env=till.wine_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=till.base)
    try:
        deadline = time.monotonic() + 60
        while True:
            starts = till.calls("sleeper")
            if starts:
                break
            assert proc.poll() is None and time.monotonic() < deadline, "the sleeper did not start"
            time.sleep(0.1)
        # Taken once the process runs, as a run writes its lock after it has started: a lock
        # whose time is before its pid's process started is a lock of another process.
        started = int(time.time())
        yield starts[-1]["pid"], started
    finally:
        proc.kill()
        proc.wait(timeout=30)


def holder(pid: int, started: int) -> dict:
    """A lock file's content for a run of that pid, taken at `started` or later."""
    return {"pid": pid, "started": started, "token": "0123456789abcdef0123456789abcdef"}

