"""Runs one GraphQL document against the simulated system."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from graphql import (
    DocumentNode,
    ExecutionResult,
    GraphQLError,
    GraphQLSchema,
    OperationDefinitionNode,
    execute_sync,
    parse,
    validate,
)

from ._system import SimulatedSystem


@dataclass(frozen=True)
class Outcome:
    """The response object to send, and the operation's name for the log."""

    response: dict[str, Any]
    operation: str


def _operation_label(ast: DocumentNode) -> str:
    """The names of the document's operations, for the log: "-" when it has none."""
    operations = [d for d in ast.definitions if isinstance(d, OperationDefinitionNode)]
    return ",".join(op.name.value if op.name else "(anonymous)" for op in operations) or "-"


def operation_name(document: str) -> str | None:
    """The name of the document's operation, or None when it has no name or does not parse."""
    try:
        ast = parse(document)
    except GraphQLError:
        return None
    names = [d.name.value for d in ast.definitions if isinstance(d, OperationDefinitionNode) and d.name]
    return ",".join(names) or None


def run_document(
    schema: GraphQLSchema, system: SimulatedSystem, document: str, variables: dict[str, Any]
) -> Outcome:
    try:
        ast = parse(document)
    except GraphQLError as error:
        return Outcome(dict(ExecutionResult(None, [error]).formatted), "-")
    operation = _operation_label(ast)
    errors = validate(schema, ast)
    if errors:
        return Outcome(dict(ExecutionResult(None, errors).formatted), operation)
    result = execute_sync(schema, ast, variable_values=variables, context_value=system)
    return Outcome(dict(result.formatted), operation)
