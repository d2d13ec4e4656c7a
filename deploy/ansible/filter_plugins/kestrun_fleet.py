"""The fleet's state from each till's `kestrun --status --json`: the CSV rows and the summary
that fleet-status.yml writes and prints, and the one line the roll-out shows of a till after its
run."""
from __future__ import annotations

import csv
import io

COMPONENTS = ["uv", "gateway", "startup", "bridge"]
# The columns after "error" came later; they stay at the end so that a reader of the earlier
# ones by position still finds them.
COLUMNS = ["till", "read", *COMPONENTS, "site", "last_run_end", "last_run_exit",
           "last_run_outcome", "reboot_owed", "lock", "error",
           "kestrun", "kestrun_exe", "signatures", "applied_manifest", "behind",
           "held", "failed_check", "damaged"]


def _lock_text(lock) -> str:
    if not lock:
        return "free"
    pid = lock.get("pid")
    who = f"held by pid {pid}" if pid is not None else "held"
    stale = ", stale" if lock.get("stale") else ""
    return f"{who}, heartbeat {lock.get('heartbeat_age')} s ago{stale}"


def _signatures_text(signatures) -> str:
    """What the till's kestrun.exe checks: "2 of 3 keys (id, id, id)", or "none" (unsigned)."""
    if not signatures:
        return "none"
    keys = signatures.get("keys") or []
    return f"{signatures.get('required')} of {len(keys)} keys ({', '.join(keys)})"


def _ran(status) -> str:
    """The kestrun that ran the till's last run (after a hand-over, the newer copy), else the
    kestrun.exe that answered."""
    last = status.get("last_run") or {}
    return last.get("deployer") or status.get("kestrun") or "-"


def _behind_text(behind) -> str:
    if behind is None:
        return "-"
    return "; ".join(behind) if behind else "no"


def _held_text(holds) -> str:
    """ "startup 1.4.0 since {time}", one per hold, "; " between; "-" for none."""
    shown = [f"{name} {h.get('version')} since {h.get('since')}"
             for name, h in sorted((holds or {}).items())]
    return "; ".join(shown) or "-"


def _failed_text(failed) -> str:
    """ "startup 1.5.0 on {time}: {message}", one per release whose check failed on the till."""
    shown = [f"{name} {f.get('version')} on {f.get('at')}: {f.get('message')}"
             for name, f in sorted((failed or {}).items())]
    return "; ".join(shown) or "-"


def fleet_rows(names, hostvars) -> list[dict]:
    """One row per till, in name order; a till that was not read has its reason in "error"."""
    rows = []
    for name in sorted(names):
        facts = hostvars[name]
        status = facts.get("kestrun_status") or {}
        error = facts.get("kestrun_status_error")
        if error is None:
            error = "not asked (the till failed before its status was read)"
        row = {column: "" for column in COLUMNS}
        row.update(till=name, read="yes" if not error else "no", error=error)
        if not error:
            components = status.get("components") or {}
            for c in COMPONENTS:
                row[c] = (components.get(c) or {}).get("version", "-")
            last = status.get("last_run") or {}
            applied = status.get("applied") or {}
            row.update(site=status.get("site") or "-",
                       last_run_end=last.get("end") or "-",
                       last_run_exit="" if last.get("exit") is None else str(last["exit"]),
                       last_run_outcome=last.get("outcome") or "none recorded",
                       reboot_owed="yes" if status.get("reboot_owed") else "no",
                       lock=_lock_text(status.get("lock")),
                       kestrun=_ran(status),
                       kestrun_exe=status.get("kestrun") or "-",
                       signatures=_signatures_text(status.get("signatures")),
                       applied_manifest=applied.get("manifest") or "-",
                       behind=_behind_text(status.get("behind")),
                       held=_held_text(status.get("holds")),
                       failed_check=_failed_text(status.get("failed_checks")),
                       damaged="; ".join(status.get("damaged") or []) or "-")
        rows.append(row)
    return rows


def fleet_csv(rows) -> str:
    out = io.StringIO()
    writer = csv.DictWriter(out, fieldnames=COLUMNS, lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    return out.getvalue()


def fleet_summary(rows) -> list[str]:
    read = [r for r in rows if r["read"] == "yes"]
    lines = [f"tills: {len(rows)} ({len(read)} read, {len(rows) - len(read)} not read)"]

    def counted(column) -> str:
        counts: dict[str, int] = {}
        for r in read:
            counts[r[column]] = counts.get(r[column], 0) + 1
        return ", ".join(f"{v} x{n}" for v, n in sorted(counts.items())) or "-"

    for c in COMPONENTS:
        lines.append(f"{c}: {counted(c)}")

    def names(pick, show=lambda r: r["till"]):
        found = [show(r) for r in read if pick(r)]
        return ", ".join(found) if found else "none"

    lines.append("last run failed or refused: " + names(
        lambda r: r["last_run_exit"] not in ("", "0"),
        lambda r: f"{r['till']} (exit {r['last_run_exit']}: {r['last_run_outcome']})"))
    lines.append("reboot owed: " + names(lambda r: r["reboot_owed"] == "yes"))
    lines.append("lock held: " + names(lambda r: r["lock"] != "free"))
    missing = [f"{r['till']} ({r['error']})" for r in rows if r["read"] != "yes"]
    lines.append("not read: " + ("; ".join(missing) if missing else "none"))
    lines.append(f"kestrun: {counted('kestrun')}")
    lines.append(f"signatures: {counted('signatures')}")
    lines.append("behind the manifest they applied: " + names(
        lambda r: r["behind"] not in ("no", "-"), lambda r: f"{r['till']} ({r['behind']})"))
    lines.append("held: " + names(lambda r: r["held"] not in ("", "-"),
                                  lambda r: f"{r['till']} ({r['held']})"))
    lines.append("failed its check, not tried again: " + names(
        lambda r: r["failed_check"] not in ("", "-"),
        lambda r: f"{r['till']} ({r['failed_check']})"))
    lines.append("damaged files: " + names(lambda r: r["damaged"] not in ("", "-")))
    return lines


def kestrun_till_line(status) -> str:
    """One line of a till's --status after a roll-out's run: the kestrun that ran, what the
    started kestrun.exe checks of signatures, the manifest the till last applied and where it is
    behind that manifest."""
    if not status:
        return "the till's state could not be read after the run"
    if not status.get("deployed"):
        return (f"kestrun {status.get('kestrun') or '-'} has not run on this till; signatures: "
                f"{_signatures_text(status.get('signatures'))}")
    ran = _ran(status)
    started = status.get("kestrun") or "-"
    kestrun = f"kestrun {ran}" + ("" if ran == started else f" (kestrun.exe here is {started})")
    applied = (status.get("applied") or {}).get("manifest") or "none"
    return (f"{kestrun}; signatures: {_signatures_text(status.get('signatures'))}; manifest "
            f"applied: {applied}; behind it: {_behind_text(status.get('behind'))}")


class FilterModule:
    def filters(self):
        return {"kestrun_fleet_rows": fleet_rows, "kestrun_fleet_csv": fleet_csv,
                "kestrun_fleet_summary": fleet_summary, "kestrun_till_line": kestrun_till_line}
