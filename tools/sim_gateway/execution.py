"""Runs one GraphQL document against the simulated system."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from graphql import (
    ExecutionResult,
    GraphQLError,
    GraphQLSchema,
    OperationDefinitionNode,
    execute_sync,
    parse,
    validate,
)

from .system import SimulatedSystem


@dataclass(frozen=True)
class Outcome:
    """The response object to send, and the operation's name for the log."""

    response: dict[str, Any]
    operation: str


def run_document(
    schema: GraphQLSchema, system: SimulatedSystem, document: str, variables: dict[str, Any]
) -> Outcome:
    try:
        ast = parse(document)
    except GraphQLError as error:
        return Outcome(dict(ExecutionResult(None, [error]).formatted), "-")
    operations = [d for d in ast.definitions if isinstance(d, OperationDefinitionNode)]
    operation = ",".join(op.name.value if op.name else "(anonymous)" for op in operations) or "-"
    errors = validate(schema, ast)
    if errors:
        return Outcome(dict(ExecutionResult(None, errors).formatted), operation)
    result = execute_sync(schema, ast, variable_values=variables, context_value=system)
    return Outcome(dict(result.formatted), operation)
