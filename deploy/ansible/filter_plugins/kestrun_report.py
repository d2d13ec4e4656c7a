"""A till's run as the role reads it: kestrun's JSON line, the text of the till's report file, and
whether a refusal passes by itself so that the run is tried again."""
from __future__ import annotations

import json

from ansible.utils.native_jinja import NativeJinjaText

# kestrun's refusals of a manifest whose signature file does not belong to it (yet, or any more):
# the manifest and its .sig are two files on the server, uploaded one after the other, and a run
# that reads one of each refuses; a run a little later reads the pair.
SIGNATURE_WINDOW = ("does not match the manifest's bytes", "this kestrun needs")


def kestrun_report_of(run) -> dict:
    """kestrun's JSON line of the run: the last line of standard output that starts with "{" and
    reads as a JSON object with "ok" (a report and a refusal both have it); {} when there is
    none, so that a kestrun.exe that did not start, or stopped, is never taken for one that
    reported."""
    run = run or {}
    for line in reversed(run.get("stdout_lines") or []):
        if not line.startswith("{"):
            continue
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict) and "ok" in value:
            return value
        return {}
    return {}


def kestrun_signature_window(run) -> bool:
    """Whether the run was refused (status 2) for a signature that does not fit the manifest's
    bytes yet or any more, which passes once both files on the server are the new ones."""
    run = run or {}
    if run.get("rc") != 2:
        return False
    error = str(kestrun_report_of(run).get("error") or "")
    return error.startswith("manifest signature: ") and any(w in error for w in SIGNATURE_WINDOW)


def kestrun_try_again(run) -> bool:
    """Whether the run's refusal may pass by itself, so that the role tries it again: a payment in
    flight (3), another run holding the till (4), the signature window above. Never shop hours (3,
    "business_hours"): minutes of waiting do not end them."""
    run = run or {}
    rc = run.get("rc")
    report = kestrun_report_of(run)
    if rc in (3, 4):
        # Only kestrun's own refusal: a status without its JSON line is a kestrun.exe that did
        # not start, which waiting does not mend.
        return bool(report) and report.get("refused") != "business_hours"
    return kestrun_signature_window(run)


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


def kestrun_not_started(run) -> str:
    """What an operator needs of a kestrun.exe that ended without its report: the exit status and
    the last lines of its standard error (or the module's message where it could not be
    started)."""
    run = run or {}
    rc = run.get("rc")
    err = [line for line in str(run.get("stderr") or "").splitlines() if line.strip()]
    msg = str(run.get("msg") or "").strip()
    status = "no exit status" if rc is None else f"exit status {rc}"
    tail = " | ".join(err[-3:]) if err else (msg or "no standard error")
    return f"kestrun.exe did not start or ended without its report: {status}: {tail}"


class FilterModule:
    def filters(self):
        return {"kestrun_report_text": kestrun_report_text,
                "kestrun_report_of": kestrun_report_of,
                "kestrun_signature_window": kestrun_signature_window,
                "kestrun_try_again": kestrun_try_again,
                "kestrun_not_started": kestrun_not_started}
