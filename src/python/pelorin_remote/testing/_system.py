"""The simulated system's state: its identity, its scripts and its projects."""

from __future__ import annotations

import enum
import itertools
from dataclasses import dataclass, field


class ScriptStatus(str, enum.Enum):
    LOADED = "LOADED"
    RUNNING = "RUNNING"
    ERROR = "ERROR"


class ScriptAction(str, enum.Enum):
    START = "START"
    STOP = "STOP"


class UnknownPath(LookupError):
    """A script or project path the system does not know; its text is shown to the client."""

    def __str__(self) -> str:
        return str(self.args[0])


@dataclass(frozen=True)
class SystemIdentity:
    serial: str
    version: str
    name: str | None


@dataclass
class SimulatedSystem:
    identity: SystemIdentity
    scripts: dict[str, ScriptStatus] = field(default_factory=dict)
    projects: frozenset[str] = frozenset()
    _sequence_ids: itertools.count[int] = field(default_factory=lambda: itertools.count(1))

    def trigger_script(self, path: str, action: ScriptAction) -> ScriptStatus:
        """Starts or stops a script and gives its new status.

        A script in ERROR cannot run: starting or stopping it leaves it in
        ERROR, as a broken script on a real system stays broken until it is
        fixed and reloaded. Starting a running script or stopping a loaded
        one changes nothing.
        """
        status = self.scripts.get(path)
        if status is None:
            raise UnknownPath(f'unknown script "{path}"')
        if status is not ScriptStatus.ERROR:
            status = ScriptStatus.RUNNING if action is ScriptAction.START else ScriptStatus.LOADED
            self.scripts[path] = status
        return status

    def play_sequence(self, project_path: str) -> str:
        """Starts a play of a project's sequence and gives the play's new id."""
        if project_path not in self.projects:
            raise UnknownPath(f'unknown project "{project_path}"')
        return str(next(self._sequence_ids))
