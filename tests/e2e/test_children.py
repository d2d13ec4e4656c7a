"""What the programs kestrun starts as administrator inherit from the operator, in a whole night
run of kestrun.exe in a Wine till: not the uv settings of the operator's shell, and not the
folder kestrun was started in. The stand-in program logs every start's folder and its UV_
variables."""
import json

from published import tz_for_hour
from test_apps_install import UV_ENV, a_till_running_the_pos_app, published  # noqa: F401
from till import winpath

EVIL_INDEX = "https://evil.example/simple"


def test_no_child_gets_the_operators_uv_settings_or_folder(till, published):  # noqa: F811
    a_till_running_the_pos_app(till)
    operators = till.base / "operator"
    operators.mkdir()
    # What an operator's shell may hold: uv pointed at another index and another config file
    # (which uv reads even with UV_NO_CONFIG), and a config that turns UV_NO_CONFIG off.
    (operators / "uv.toml").write_text(f'index-url = "{EVIL_INDEX}"\n')
    env = {"TZ": tz_for_hour(2), "UV_INDEX_URL": EVIL_INDEX,
           "UV_CONFIG_FILE": winpath(operators / "uv.toml"), "UV_NO_CONFIG": "0",
           "UV_CACHE_DIR": winpath(operators / "cache")}
    r = till.kestrun("--manifest", published.url(), "--json", env=env, cwd=operators,
                     timeout=180)
    assert r.status == 0, r
    assert json.loads(r.stdout)["ok"], r.stdout

    calls = till.calls()
    tools = {c["tool"] for c in calls}
    assert {"whoami", "uv", "taskkill", "powershell", "shutdown"} <= tools, tools
    theirs = winpath(operators).lower()
    for call in calls:
        assert not call["cwd"].lower().rstrip("\\").startswith(theirs), call
        assert "UV_INDEX_URL" not in call["env"] and "UV_CONFIG_FILE" not in call["env"], call
        if call["tool"] == "uv":
            # kestrun's own settings, and only they.
            assert call["env"] == UV_ENV, call
        else:
            assert call["env"] == {}, call
    # A system tool, given no folder of its own, starts in the system folder.
    for call in till.calls("whoami") + till.calls("powershell"):
        folder = call["cwd"].lower().rstrip("\\")
        assert folder in ("c:\\windows\\system32",
                          "c:\\windows\\system32\\windowspowershell\\v1.0"), call
