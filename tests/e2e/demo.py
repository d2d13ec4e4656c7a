"""Runs kestrun.exe in a throw-away Wine till and shows what an operator would see."""
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from till import Till  # noqa: E402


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
            args = sys.argv[1:] or ["--dry-run"]
            show("kestrun " + " ".join(args), till.kestrun(*args))
        finally:
            till.close()


if __name__ == "__main__":
    main()
