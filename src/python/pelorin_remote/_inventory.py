"""The systems of a fleet: System, and the inventory file that lists them.

    [defaults]                    # optional: applies to every system
    token_env = "PELORIN_TOKEN"   # or token_file = "path" (relative to the inventory)
    open_timeout = 5.0            # and any other option of connect()

    [[system]]
    name = "stage-a"              # unique
    url = "wss://10.0.4.11:8443"
    tags = ["north", "stage"]     # optional

Every fault is an InventoryError naming the file, the line where one is
known, and the system; none shows a token.
"""

from __future__ import annotations

import math
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Mapping, NoReturn, Optional, Union

from . import _native

# The options of connect(), as its native table declares them: name -> its type's text. All but
# `name`: a system's name is its own key, and its connection is opened under it.
CONNECT_OPTIONS: dict[str, str] = {
    option: annotation for option, annotation, _default, _doc in _native._connect_options if option != "name"}
TOKEN_SOURCES = ("token_env", "token_file")
SYSTEM_KEYS = ("name", "url", "tags")
# Where TOML says a decoding error is, in its text.
_WHERE = re.compile(r"\(at line (\d+), column \d+\)")
_SYSTEM_HEADER = re.compile(r"^\s*\[\[\s*system\s*\]\]")


class InventoryError(ValueError):
    """An inventory that can't be used: its text names the file, the line
    where one is known, the system, and what is wrong (never a token)."""


@dataclass(frozen=True)
class System:
    """One system of a fleet: its unique name, its gateway's URL, the token
    its requests carry (kept out of repr), its tags, and the options its
    connection is opened with (those of connect())."""

    name: str
    url: str
    token: str = field(repr=False)
    tags: frozenset[str] = frozenset()
    options: Mapping[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        unknown = sorted(set(self.options) - set(CONNECT_OPTIONS))
        if unknown:
            raise TypeError(f"system {self.name!r}: connect() has no option {unknown[0]!r}")
        object.__setattr__(self, "tags", frozenset(self.tags))
        object.__setattr__(self, "options", dict(self.options))


def load_inventory(path: Union[str, os.PathLike[str]]) -> list[System]:
    """The systems an inventory file lists, in its order; InventoryError for any fault in it."""
    # Imported here: the package imports without it (tomli before 3.11).
    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib

    path = Path(path)
    try:
        raw = path.read_bytes()
    except OSError as error:
        raise InventoryError(f"{path}: cannot read the inventory: {error.strerror or error}") from None
    try:
        document = tomllib.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise InventoryError(f"{path}: the inventory is not UTF-8 text") from None
    except tomllib.TOMLDecodeError as error:
        where = _WHERE.search(str(error))
        line = f":{where.group(1)}" if where else ""
        raise InventoryError(f"{path}{line}: not valid TOML: {_WHERE.sub('', str(error)).strip()}") from None
    return _Reader(path, raw.decode("utf-8")).systems(document)


class _Reader:
    """Checks an inventory's entries, each fault said with where it is."""

    def __init__(self, path: Path, text: str) -> None:
        self._path = path
        self._base = path.parent
        # The line of each [[system]] header; unknown when the systems are written otherwise.
        self._headers = [number for number, line in enumerate(text.splitlines(), 1) if _SYSTEM_HEADER.match(line)]

    def systems(self, document: Mapping[str, Any]) -> list[System]:
        unknown = sorted(set(document) - {"defaults", "system"})
        if unknown:
            self._fail(None, None, f"unknown table {unknown[0]!r} (an inventory has [defaults] and [[system]])")
        defaults = document.get("defaults", {})
        if not isinstance(defaults, dict):
            self._fail(None, None, "[defaults] must be a table")
        self._check_keys(defaults, None, None, allowed=(*TOKEN_SOURCES, *CONNECT_OPTIONS), where="[defaults]")
        entries = document.get("system", [])
        if not isinstance(entries, list) or not entries:
            self._fail(None, None, "no systems: list each as a [[system]] table")
        line_of = (lambda index: self._headers[index]) if len(self._headers) == len(entries) else (lambda index: None)
        systems: list[System] = []
        seen: dict[str, int] = {}
        for index, entry in enumerate(entries):
            line = line_of(index)
            if not isinstance(entry, dict):
                self._fail(line, f"#{index + 1}", "each system must be a table")
            system = self._system(entry, defaults, index, line)
            if system.name in seen:
                self._fail(line, repr(system.name), f"the name is taken by system #{seen[system.name] + 1}")
            seen[system.name] = index
            systems.append(system)
        return systems

    def _system(self, entry: Mapping[str, Any], defaults: Mapping[str, Any], index: int,
                line: Optional[int]) -> System:
        name = entry.get("name")
        if not isinstance(name, str) or not name.strip():
            self._fail(line, f"#{index + 1}", "needs a name: a non-empty string")
        label = repr(name)
        self._check_keys(entry, line, label, allowed=(*SYSTEM_KEYS, *TOKEN_SOURCES, *CONNECT_OPTIONS))
        url = entry.get("url")
        if not isinstance(url, str) or not url:
            self._fail(line, label, "needs a url: a string, ws://HOST:PORT or wss://HOST:PORT")
        tags = entry.get("tags", [])
        if not isinstance(tags, list) or not all(isinstance(tag, str) for tag in tags):
            self._fail(line, label, "tags must be a list of strings")
        # The system's token source replaces the defaults' one; options merge.
        source = {key: entry[key] for key in TOKEN_SOURCES if key in entry} or \
            {key: defaults[key] for key in TOKEN_SOURCES if key in defaults}
        options = {key: value for key, value in [*defaults.items(), *entry.items()] if key in CONNECT_OPTIONS}
        for option, value in options.items():
            problem = _option_problem(option, value)
            if problem:
                self._fail(line, label, f"{option}: {problem}")
        if isinstance(options.get("verify"), str):
            options["verify"] = str(self._base / options["verify"])
        token = self._token(source, line, label)
        return System(name, url, token, frozenset(tags), options)

    def _token(self, source: Mapping[str, Any], line: Optional[int], label: str) -> str:
        if len(source) != 1:
            self._fail(line, label, "needs one of token_env and token_file (here or in [defaults])"
                       if not source else "gives both token_env and token_file: keep one")
        [(key, value)] = source.items()
        if not isinstance(value, str) or not value:
            self._fail(line, label, f"{key} must be a non-empty string")
        if key == "token_env":
            token = os.environ.get(value, "").strip()
            if not token:
                self._fail(line, label, f"the environment variable {value} (token_env) is not set or empty")
            return token
        token_path = self._base / value
        try:
            token = token_path.read_text(encoding="utf-8").strip()
        except (OSError, UnicodeDecodeError) as error:
            reason = error.strerror if isinstance(error, OSError) and error.strerror else "not UTF-8 text"
            self._fail(line, label, f"cannot read the token file {token_path}: {reason}")
        if not token:
            self._fail(line, label, f"no token in the token file {token_path}")
        return token

    def _check_keys(self, table: Mapping[str, Any], line: Optional[int], label: Optional[str],
                    allowed: Iterable[str], where: Optional[str] = None) -> None:
        for key in table:
            if key in allowed:
                continue
            if key in ("token", "auth_token"):
                problem = f"{key}: a token is not written in the inventory; use token_env or token_file"
            else:
                problem = f"unknown key {key!r} (neither a field of a system nor an option of connect())"
            self._fail(line, label, problem, where)

    def _fail(self, line: Optional[int], label: Optional[str], problem: str, where: Optional[str] = None) -> NoReturn:
        place = f"{self._path}:{line}" if line is not None else str(self._path)
        subject = where or (f"system {label}" if label is not None else None)
        raise InventoryError(f"{place}: {subject}: {problem}" if subject else f"{place}: {problem}")


def _option_problem(option: str, value: Any) -> Optional[str]:
    """What is wrong with a connect option's value from TOML, as connect() would refuse it; None if nothing."""
    annotation = CONNECT_OPTIONS[option]
    if annotation.startswith("bool"):  # verify: true, false or a CA file
        return None if isinstance(value, (bool, str)) else "must be true, false or the path of a CA file"
    numeric = int if annotation == "int" else float
    kinds = (int,) if numeric is int else (int, float)
    if isinstance(value, bool) or not isinstance(value, kinds):
        return f"must be {'an integer' if numeric is int else 'a number'}, not {type(value).__name__}"
    if not math.isfinite(value) or value <= 0:
        return f"must be greater than 0, not {value!r}"
    return None
