"""The inventory file: what a good one gives, and for each malformed entry an
error that names the file, the line and the system, never the token."""

from __future__ import annotations

import textwrap
from pathlib import Path

import pytest

TOKEN = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXRva2VuLXZhbHVl.c2lnbmF0dXJl"


@pytest.fixture
def inventory(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    """Writes an inventory (and a token file beside it); returns its path."""
    monkeypatch.setenv("FLEET_TOKEN", TOKEN)
    monkeypatch.delenv("FLEET_UNSET", raising=False)
    (tmp_path / "tokens").mkdir()
    (tmp_path / "tokens" / "stage").write_text(f"  {TOKEN}-file\n")
    (tmp_path / "tokens" / "empty").write_text("\n")

    def write(text: str) -> Path:
        path = tmp_path / "venue.toml"
        path.write_text(textwrap.dedent(text))
        return path

    return write


def test_a_good_inventory(pelorin_remote, inventory):
    path = inventory("""\
        [defaults]
        token_env = "FLEET_TOKEN"
        open_timeout = 5.0
        verify = "certs/ca.pem"

        [[system]]
        name = "stage-a"
        url = "wss://10.0.4.11:8443"
        tags = ["north", "stage"]

        [[system]]
        name = "stage-b"
        url = "ws://10.0.4.12:8080"
        token_file = "tokens/stage"
        open_timeout = 2
        max_in_flight = 4
        verify = false
        """)
    a, b = pelorin_remote.Fleet.from_file(path).systems
    assert (a.name, a.url, a.token, a.tags) == ("stage-a", "wss://10.0.4.11:8443", TOKEN, {"north", "stage"})
    assert a.options == {"open_timeout": 5.0, "verify": str(path.parent / "certs" / "ca.pem")}
    # The system's token source replaces the defaults' one; its options win over theirs.
    assert (b.token, b.tags) == (f"{TOKEN}-file", frozenset())
    assert b.options == {"open_timeout": 2, "verify": False, "max_in_flight": 4}
    assert TOKEN not in repr(a) and TOKEN not in repr(b)


def test_every_option_of_connect_is_taken(pelorin_remote, inventory):
    """The options come from connect()'s own table: each is accepted, but
    `name`, which is the system's own key (its connection is opened under it)."""
    values = {"int": "3", "bool | str | os.PathLike[str]": "true"}
    taken = [(name, kind) for name, kind, _default, _doc in pelorin_remote._native._connect_options if name != "name"]
    options = "\n".join(f"{name} = {values.get(kind, '1.5')}" for name, kind in taken)
    path = inventory(f'[defaults]\ntoken_env = "FLEET_TOKEN"\n{options}\n[[system]]\nname = "a"\nurl = "ws://h:1"\n')
    [system] = pelorin_remote.Fleet.from_file(path).systems
    assert set(system.options) == {name for name, _kind in taken}


SYSTEM = '[[system]]\nname = "a"\nurl = "ws://h:1"\ntoken_env = "FLEET_TOKEN"\n'


@pytest.mark.parametrize("text, error", [
    ('[[system]]\nname = "a"\nurl = \n', "venue.toml:3: not valid TOML: Invalid value"),
    ("", "venue.toml: no systems: list each as a [[system]] table"),
    ('[defaults]\nopen_timout = 5\n' + SYSTEM,
     "venue.toml: [defaults]: unknown key 'open_timout' (neither a field of a system nor an option of connect())"),
    ('[fleet]\n' + SYSTEM, "venue.toml: unknown table 'fleet'"),
    (SYSTEM + '\n[[system]]\nurl = "ws://h:2"\n', "venue.toml:6: system #2: needs a name"),
    (SYSTEM + '\n[[system]]\nname = "b"\ntoken_env = "FLEET_TOKEN"\n', "venue.toml:6: system 'b': needs a url"),
    (SYSTEM + '\n' + SYSTEM, "venue.toml:6: system 'a': the name is taken by system #1"),
    (SYSTEM + 'tags = "north"\n', "venue.toml:1: system 'a': tags must be a list of strings"),
    (SYSTEM + 'ping_intervall = 5\n', "venue.toml:1: system 'a': unknown key 'ping_intervall'"),
    (SYSTEM + 'open_timeout = "5"\n', "venue.toml:1: system 'a': open_timeout: must be a number, not str"),
    (SYSTEM + 'max_in_flight = 1.5\n', "venue.toml:1: system 'a': max_in_flight: must be an integer, not float"),
    (SYSTEM + 'open_timeout = -1\n', "venue.toml:1: system 'a': open_timeout: must be greater than 0, not -1"),
    (SYSTEM + 'verify = 3\n', "venue.toml:1: system 'a': verify: must be true, false or the path of a CA file"),
    ('[[system]]\nname = "a"\nurl = "ws://h:1"\n',
     "venue.toml:1: system 'a': needs one of token_env and token_file (here or in [defaults])"),
    (SYSTEM + 'token_file = "tokens/stage"\n', "venue.toml:1: system 'a': gives both token_env and token_file"),
    ('[[system]]\nname = "a"\nurl = "ws://h:1"\ntoken_env = "FLEET_UNSET"\n',
     "venue.toml:1: system 'a': the environment variable FLEET_UNSET (token_env) is not set or empty"),
    ('[[system]]\nname = "a"\nurl = "ws://h:1"\ntoken_file = "tokens/missing"\n',
     "venue.toml:1: system 'a': cannot read the token file "),
    ('[[system]]\nname = "a"\nurl = "ws://h:1"\ntoken_file = "tokens/empty"\n',
     "venue.toml:1: system 'a': no token in the token file "),
    # A token written in the file is refused without being repeated.
    (SYSTEM + f'token = "{TOKEN}"\n', "venue.toml:1: system 'a': token: a token is not written in the inventory"),
    (f'[defaults]\nauth_token = "{TOKEN}"\n' + SYSTEM, "venue.toml: [defaults]: auth_token: a token is not written"),
], ids=lambda value: value.split(": ", 1)[-1][:40] if value.startswith("venue") else "")
def test_each_fault_names_the_file_the_line_and_the_system(pelorin_remote, inventory, text, error):
    path = inventory(text)
    with pytest.raises(pelorin_remote.InventoryError) as raised:
        pelorin_remote.Fleet.from_file(path)
    message = str(raised.value)
    assert message.startswith(str(path.parent) + "/")
    assert error in message
    assert TOKEN not in message
    assert isinstance(raised.value, ValueError)


def test_an_inventory_that_cannot_be_read(pelorin_remote, tmp_path):
    with pytest.raises(pelorin_remote.InventoryError, match="cannot read the inventory: No such file or directory"):
        pelorin_remote.Fleet.from_file(tmp_path / "missing.toml")
    (tmp_path / "latin1.toml").write_bytes(b'[[system]]\nname = "b\xe9"\n')
    with pytest.raises(pelorin_remote.InventoryError, match="latin1.toml: the inventory is not UTF-8 text"):
        pelorin_remote.Fleet.from_file(tmp_path / "latin1.toml")


def test_a_system_takes_only_connects_options(pelorin_remote):
    with pytest.raises(TypeError, match="connect\\(\\) has no option 'open_timout'"):
        pelorin_remote.System("a", "ws://h:1", TOKEN, options={"open_timout": 1})
