"""The fleet's state from each till's `kestrun --status --json`: the CSV rows and the summary
that fleet-status.yml writes and prints."""
from __future__ import annotations

import csv
import io

COMPONENTS = ["uv", "gateway", "startup", "bridge"]
COLUMNS = ["till", "read", *COMPONENTS, "site", "last_run_end", "last_run_exit",
           "last_run_outcome", "reboot_owed", "lock", "held", "failed_check", "damaged", "error"]


def _lock_text(lock) -> str:
    if not lock:
        return "free"
    pid = lock.get("pid")
    who = f"held by pid {pid}" if pid is not None else "held"
    return f"{who}, heartbeat {lock.get('heartbeat_age')} s ago{', stale' if lock.get('stale') else ''}"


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
            row.update(site=status.get("site") or "-",
                       last_run_end=last.get("end") or "-",
                       last_run_exit="" if last.get("exit") is None else str(last["exit"]),
                       last_run_outcome=last.get("outcome") or "none recorded",
                       reboot_owed="yes" if status.get("reboot_owed") else "no",
                       lock=_lock_text(status.get("lock")),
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
    for c in COMPONENTS:
        counts: dict[str, int] = {}
        for r in read:
            counts[r[c]] = counts.get(r[c], 0) + 1
        shown = ", ".join(f"{v} x{n}" for v, n in sorted(counts.items())) or "-"
        lines.append(f"{c}: {shown}")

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
    lines.append("held: " + names(lambda r: r["held"] not in ("", "-"),
                                  lambda r: f"{r['till']} ({r['held']})"))
    lines.append("failed its check, not tried again: " + names(
        lambda r: r["failed_check"] not in ("", "-"),
        lambda r: f"{r['till']} ({r['failed_check']})"))
    lines.append("damaged files: " + names(lambda r: r["damaged"] not in ("", "-")))
    return lines


class FilterModule:
    def filters(self):
        return {"kestrun_fleet_rows": fleet_rows, "kestrun_fleet_csv": fleet_csv,
                "kestrun_fleet_summary": fleet_summary}
