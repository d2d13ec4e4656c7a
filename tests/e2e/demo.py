"""Deploys a whole till in a throw-away Wine till and shows what an operator would see.

A local HTTPS server publishes a manifest with uv (uv's own archive, uv 0.12.5), the payment
gateway, the point-of-sale app ("startup", with an older release to roll back to) and the scale
bridge (each a packaged project with its uv.lock); the tests' stand-in program plays uv and the
gateway. The till has its user folders, one register configuration and
a scale folder. kestrun.exe then runs three times at the till's night: a first deployment, the
same run again (nothing to change, nothing downloaded) and a rollback of the point-of-sale app.
Arguments replace the three runs with one run of the caller's own after `--manifest URL`.
"""
import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from https_server import Authority, HttpsServer  # noqa: E402
from published import (UV_FILE, UV_VERSION, UV_VERSION_OUTPUT, Published,  # noqa: E402
                       app_release, on_c, pyproject, tz_for_hour, uv_release)
from till import FAKE_TOOL, Till  # noqa: E402

USER = "C:\\Users\\wintec"
STATE = "C:\\ProgramData\\Orvanta\\deploy\\installed.json"
GATEWAY_TOML = "C:\\ProgramData\\Orvanta\\payment_gateway\\gateway.toml"
TERMINAL = "192.168.20.123"
# Where the listings at the end look; the insides of the caches are left out.
SHOWN = ["C:\\Users\\wintec", "C:\\Program Files\\Orvanta", "C:\\ProgramData\\Orvanta"]
NOT_SHOWN = ("\\deploy\\cache\\", "\\deploy\\uv-cache\\")


def pos_release(version: str) -> bytes:
    """The point-of-sale app as its project publishes it: a packaged project (a build system, the
    pos script the shortcuts start), its uv.lock and the package."""
    return app_release("startup", version, {
        "pyproject.toml": pyproject("startup", version, ["requests>=2.31"]).encode(),
        "pos/main.py": (b"import sys\n\nfrom pos.register import Register\n\n\n"
                        b"def main():\n    Register(sys.argv[-1]).run()\n"),
        "pos/register.py": (b"class Register:\n    def __init__(self, name):\n"
                            b"        self.name = name\n\n    def run(self):\n"
                            b"        print(f'register {self.name} open')\n"),
    })


def bridge_release(version: str) -> bytes:
    """The scale bridge: a packaged project with the scale-bridge script, its uv.lock and a
    package reading the scale."""
    return app_release("bridge", version, {
        "pyproject.toml": pyproject("bridge", version, ["pyserial>=3.5"]).encode(),
        "scale_bridge/main.py": b"def main():\n    print('scale bridge')\n",
        "scale_bridge/scale.py": b"def weight(raw: bytes) -> int:\n    return int(raw)\n",
    })


def publish(published: Published) -> str:
    # uv's own archive as uv publishes it, its programs the stand-in.
    published.add("uv", UV_VERSION, uv_release(), UV_FILE)
    published.add("gateway", "2.3.0", FAKE_TOOL.read_bytes(), "payment_gateway.exe")
    published.add("startup", "1.4.0", pos_release("1.4.0"), "pos-1.4.0.zip",
                  previous=[("1.3.0", pos_release("1.3.0"), "pos-1.3.0.zip")])
    published.add("bridge", "0.9.2", bridge_release("0.9.2"), "scale-bridge-0.9.2.zip")
    return published.url()


def furnish(till: Till) -> None:
    """The till as a shop has it: the till user's folders, a register and a scale folder."""
    for folder in ["Desktop", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
                   "pos_config\\kassen"]:
        on_c(till, USER + "\\" + folder).mkdir(parents=True, exist_ok=True)
    on_c(till, USER + "\\pos_config\\kassen\\Kasse 1.toml").write_text(
        '[register]\nname = "Kasse 1"\nprinter = "EPSON TM-T88V"\n')
    (till.d / "WintecWaagen").mkdir(exist_ok=True)
    # The stand-ins' answers: uv says its version, the gateway's probe names its terminal.
    till.set_tool("uv", {"stdout": UV_VERSION_OUTPUT})
    till.set_tool("payment_gateway", {"stdout": "kasse1\tZVT 9.0\t40917735\r\n"})


def downloads(server) -> int:
    """Requests for artifacts so far (the manifest itself is not counted)."""
    return sum(n for path, n in server.counts.items() if path != "/manifest.json")


def show(args: list, result, downloads: int) -> None:
    print("$ kestrun " + " ".join(f'"{a}"' if " " in a else a for a in args))
    sys.stdout.write(result.stdout)
    sys.stdout.write(result.stderr)
    print(f"(exit status {result.status}; {downloads} file(s) downloaded)\n")


def listing(till: Till) -> None:
    for top in SHOWN:
        root = on_c(till, top)
        print(f"$ dir /s /b \"{top}\"")
        for path in sorted(root.rglob("*")):
            name = top + "\\" + str(path.relative_to(root)).replace("/", "\\")
            if any(skip in name for skip in NOT_SHOWN):
                continue
            print(name + ("\\" if path.is_dir() else ""))
        print()
    print("$ dir /b D:\\")
    print("\n".join(sorted(p.name for p in till.d.iterdir())) + "\n")
    for file in [STATE, GATEWAY_TOML]:
        path = on_c(till, file)
        print(f"$ type {file}")
        if not path.exists():
            print("The system cannot find the file specified.\n")
        elif file.endswith(".json"):
            print(json.dumps(json.loads(path.read_text()), indent=2) + "\n")
        else:
            print(path.read_text())


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="kestrun-demo-") as tmp_text:
        tmp = Path(tmp_text)
        (tmp / "www").mkdir()
        (tmp / "till").mkdir()
        authority = Authority(tmp / "authority")
        with HttpsServer(tmp / "www", authority) as server:
            till = Till(tmp / "till")
            try:
                till.trust_authority(authority)
                furnish(till)
                base = ["--manifest", publish(Published(server))]
                print("A throw-away Wine till; uv, the gateway program and the system tools "
                      "(whoami, icacls, tasklist,\ntaskkill, shutdown, powershell) are stand-ins "
                      "that log their command lines and succeed,\nso no shortcut, firewall rule "
                      "or reboot is really made. The till's clock says 02:00.\n")
                if sys.argv[1:]:
                    runs = [sys.argv[1:]]
                else:
                    first = ["--terminal", TERMINAL]
                    runs = [first, first, first + ["--version", "startup=1.3.0"]]
                for extra in runs:
                    args = base + extra
                    before = downloads(server)
                    result = till.kestrun(*args, env={"TZ": tz_for_hour(2)}, timeout=600)
                    show(args, result, downloads(server) - before)
                listing(till)
            finally:
                till.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
