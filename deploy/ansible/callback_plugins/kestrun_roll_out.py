"""When deploy-tills.yml stops before its last batch (more tills of a batch failed than
kestrun_max_fail_percentage allows, or every till of one failed), says so: the batch that tripped
it with its failed tills, and every till that never started, on the output (standard error, so
that a machine-read standard output stays as it is) and in a file on the controller
(kestrun_stopped_file). Ansible runs nothing of the play after such a stop, so this is a callback,
which sees the whole run: the play's first task hands it the roll-out's tills and the file."""
from __future__ import annotations

import datetime
import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
    name: kestrun_roll_out
    type: aggregate
    short_description: names the batch that stopped a kestrun roll-out and the tills never started
    description:
      - Loaded with deploy-tills.yml (a callback beside the playbook needs no enabling).
"""


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "kestrun_roll_out"
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self):
        super().__init__()
        self._plan = None      # {"tills": [...], "stopped_file": path}
        self._batches = []     # the tills seen in each batch, in order
        self._failed = set()   # tills that failed (not ignored) or could not be reached

    def v2_playbook_on_play_start(self, play):
        # Ansible starts the play once per batch (serial).
        self._batches.append([])

    def _seen(self, result):
        host = result._host.get_name()
        if self._batches and host not in self._batches[-1]:
            self._batches[-1].append(host)
        return host

    def v2_runner_on_ok(self, result):
        self._seen(result)
        plan = (result._result.get("ansible_facts") or {}).get("kestrun_roll_out")
        if plan and self._plan is None:
            self._plan = plan

    def v2_runner_on_skipped(self, result):
        self._seen(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        host = self._seen(result)
        if not ignore_errors:
            self._failed.add(host)

    def v2_runner_on_unreachable(self, result):
        self._failed.add(self._seen(result))

    def v2_playbook_on_stats(self, stats):
        if not self._plan or not self._batches:
            return
        started = {h for batch in self._batches for h in batch}
        unstarted = [h for h in self._plan.get("tills") or [] if h not in started]
        if not unstarted:
            return
        number = len(self._batches)
        batch = self._batches[-1]
        failed = [h for h in batch if h in self._failed]
        when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        lines = [
            f"roll-out stopped {when} after batch {number}: {len(failed)} of its {len(batch)} "
            f"till(s) failed, more than kestrun_max_fail_percentage allows",
            f"batch {number}: {', '.join(batch)}",
            f"failed in batch {number}: {', '.join(failed) or 'none'}",
            f"never started ({len(unstarted)}): {', '.join(unstarted)}",
        ]
        where = str(self._plan.get("stopped_file") or "")
        if where:
            try:
                _replace(where, "\n".join(lines) + "\n")
                lines.append(f"written to {where}")
            except OSError as e:
                lines.append(f"not written to {where}: {e}")
        self._display.display("kestrun: " + "\nkestrun: ".join(lines), color="bright red",
                              stderr=True)


def _replace(path: str, text: str) -> None:
    """Writes `text` to a new file beside `path` (never through a link) and renames it over
    `path`, so that the file is whole or not there."""
    folder = os.path.dirname(os.path.abspath(path))
    temp = os.path.join(folder, f".{os.path.basename(path)}.{os.getpid()}.tmp")
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
    fd = os.open(temp, flags, 0o644)
    try:
        with os.fdopen(fd, "w") as out:
            out.write(text)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
