"""The text of a till's report file: kestrun's JSON line as it printed it."""
from __future__ import annotations

import json

from ansible.utils.native_jinja import NativeJinjaText


def kestrun_report_text(run) -> str:
    """The last line of the run's standard output that starts with "{" (kestrun's report or its
    refusal), or, where kestrun printed none (it could not be started, or was stopped), a line in
    the shape of its refusals saying so; with its newline.

    Returned as NativeJinjaText: Ansible turns any other template result that reads as JSON into
    data, and writing that back out would not give the bytes kestrun printed."""
    run = run or {}
    lines = [line for line in run.get("stdout_lines") or [] if line.startswith("{")]
    if lines:
        return NativeJinjaText(lines[-1] + "\n")
    why = " ".join(str(run.get(k) or "").strip() for k in ("msg", "stderr")).strip()
    return NativeJinjaText(json.dumps({
        "ok": False, "exit": run.get("rc"),
        "error": "kestrun ended without a report" + (f": {why}" if why else "")}) + "\n")


class FilterModule:
    def filters(self):
        return {"kestrun_report_text": kestrun_report_text}
