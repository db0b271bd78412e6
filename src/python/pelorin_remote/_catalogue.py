"""The operations of a Pelorin, as the native module's catalogue declares them.

This is the one place the package reads the catalogue from: the command-line
tool, the simulated gateway and tools/generate_operations.py (which writes
sync.py's methods and the stub's declarations) all loop over OPERATIONS, so
that a new operation is an entry of the catalogue, not an edit of each.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from types import GetSetDescriptorType
from typing import Any, Mapping

from . import _native


@dataclass(frozen=True)
class Operation:
    """One operation: a method of Pelorin, a blocking method of sync.Pelorin
    and a subcommand of the command-line tool.

    name: the method's name; parameters: its text arguments in order;
    result: the class of what it returns; summary and returns: the parts of
    its docstrings; document: the GraphQL document it sends; command,
    command_summary, command_description and parameter_help: its
    subcommand, that subcommand's help line and description, and the help of
    each argument."""

    name: str
    parameters: tuple[str, ...]
    result: type[Any]
    summary: str
    returns: str
    document: str
    command: str
    command_summary: str
    command_description: str
    parameter_help: tuple[str, ...]

    @property
    def async_docstring(self) -> str:
        return f"{self.summary}\nReturns an awaitable of {self.returns}."

    @property
    def sync_docstring(self) -> str:
        return f"{self.summary}\nReturns {self.returns}."

    @property
    def blocking_name(self) -> str:
        """The native method that sync.Pelorin calls: the arguments, then the timeout."""
        return f"_{self.name}_blocking"

    @property
    def blocking_docstring(self) -> str:
        return f"{self.name}(), waited for: returns the {self.result.__name__}."

    @property
    def result_fields(self) -> tuple[str, ...]:
        """The result's read-only attributes, in the order the class declares them."""
        return tuple(name for name, value in vars(self.result).items() if isinstance(value, GetSetDescriptorType))


def _operation(entry: Mapping[str, Any]) -> Operation:
    expected = {field.name for field in dataclasses.fields(Operation)}
    if set(entry) != expected:
        raise TypeError(f"a catalogue entry has the keys {sorted(entry)}, not {sorted(expected)}")
    operation = Operation(**entry)
    if len(operation.parameter_help) != len(operation.parameters):
        raise TypeError(f"{operation.name}: one parameter_help per parameter")
    return operation


OPERATIONS: tuple[Operation, ...] = tuple(_operation(entry) for entry in _native._operations)
BY_COMMAND: dict[str, Operation] = {operation.command: operation for operation in OPERATIONS}
if len({operation.name for operation in OPERATIONS}) != len(OPERATIONS) or len(BY_COMMAND) != len(OPERATIONS):
    raise TypeError("two operations of the catalogue share a name or a command")
