"""Runs kestrun.exe in a throw-away Wine till and shows what an operator would see: the usage,
the version, and a run against a manifest published beside the till."""
import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from till import Till, winpath  # noqa: E402

SHA = "0" * 64


def publish(folder: Path) -> str:
    """A small manifest as a publisher would write it; returns its location for the till."""
    art = {"version": "1.0.0", "url": "none.zip", "sha256": SHA}
    doc = {"schema": 1, "generated_at": "demo", "deployer": {"version": "0.2.1", "url": "kestrun.exe",
                                                            "sha256": SHA},
           "components": {name: dict(art) for name in ("uv", "gateway", "startup", "bridge")}}
    path = folder / "manifest.json"
    path.write_text(json.dumps(doc, indent=2))
    return winpath(path)


def show(title, result):
    print(f"$ {title}")
    sys.stdout.write(result.stdout)
    sys.stdout.write(result.stderr)
    print(f"(exit status {result.status})\n")


def main():
    with tempfile.TemporaryDirectory(prefix="kestrun-till-") as tmp:
        till = Till(Path(tmp))
        try:
            show("kestrun --help", till.kestrun("--help"))
            show("kestrun --version", till.kestrun("--version"))
            args = ["--manifest", publish(Path(tmp))] + (sys.argv[1:] or ["--dry-run"])
            show("kestrun " + " ".join(args), till.kestrun(*args))
        finally:
            till.close()


if __name__ == "__main__":
    main()
