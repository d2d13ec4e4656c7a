"""The role's list and mapping variables, which may arrive as data (inventory, a JSON or YAML
-e) or as text (-e key=value gives text): text is read as YAML, which includes JSON, and a value
of the wrong shape stops the till's run with a message naming the variable."""
from __future__ import annotations

import yaml
from ansible.errors import AnsibleFilterError
from ansible.utils.display import Display
from ansible.utils.unsafe_proxy import wrap_var

SHAPES = {
    "mapping": "a mapping, like {startup: \"1.3.0\"}",
    "list": "a list, like [--download-only, --max-rate, 500K]",
    "only": "a list or comma-separated names, like [gateway, startup] or gateway,startup",
}
# On the command line a space ends a key=value, so `-e 'key={a: 1}'` arrives cut short.
def _hint(name: str) -> str:
    return (f"; on the command line a space ends -e key=value: quote the whole value "
            f"(-e '{name}=\"...\"'), leave out the spaces, or give JSON "
            f"(-e '{{\"{name}\": ...}}')")


def _text(name: str, where: str, item) -> str:
    # A bool, a float or a null is never what was meant: YAML reads 1.30 as the number 1.3 and
    # yes as true. A whole number has only one spelling, so it is taken as its digits.
    if isinstance(item, str):
        return str(item)
    if isinstance(item, int) and not isinstance(item, bool):
        return str(item)
    raise AnsibleFilterError(
        f"{name}: {where} is {item!r} ({type(item).__name__}), not text; quote it "
        f"(YAML reads 1.30 as the number 1.3, yes as true)")


def kestrun_value(value, name: str, shape: str):
    """`value` as `shape` ("mapping", "list" or "only"), its entries as text; empty for none."""
    if shape not in SHAPES:
        raise AnsibleFilterError(f"kestrun_value: unknown shape {shape!r}")
    if value is None:
        return {} if shape == "mapping" else []
    if isinstance(value, str):
        text = value.strip()
        if not text:
            return {} if shape == "mapping" else []
        try:
            value = yaml.safe_load(text)
        except yaml.YAMLError as e:
            problem = str(getattr(e, "problem", None) or e).strip()
            raise AnsibleFilterError(
                f"{name}: {text!r} is not YAML or JSON ({problem}); it wants {SHAPES[shape]}"
                + _hint(name)) from None
        if shape == "only" and isinstance(value, str):
            names = [n.strip() for n in value.split(",")]
            if not all(names):
                raise AnsibleFilterError(f"{name}: {text!r} has an empty name; it wants "
                                         + SHAPES[shape])
            return wrap_var(names)
    if shape == "mapping":
        if not isinstance(value, dict):
            raise AnsibleFilterError(f"{name}: {value!r} is not {SHAPES[shape]}" + _hint(name))
        return wrap_var({_text(name, "a key", k): _text(name, f"the value of {k}", v)
                         for k, v in value.items()})
    if not isinstance(value, list):
        raise AnsibleFilterError(f"{name}: {value!r} is not {SHAPES[shape]}" + _hint(name))
    return wrap_var([_text(name, f"entry {i + 1}", v) for i, v in enumerate(value)])


def kestrun_warning(message: str) -> str:
    """Shows `message` as an Ansible warning ("[WARNING]: ...", once per text) and returns it."""
    Display().warning(str(message))
    return message


class FilterModule:
    def filters(self):
        return {"kestrun_value": kestrun_value, "kestrun_warning": kestrun_warning}
