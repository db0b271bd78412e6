"""Runs one GraphQL document against the simulated system."""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import Any, Sequence, Union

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


# Clients send the same few documents again and again: each is parsed and
# validated once (a parsed document is only read by execution), so that a
# simulated fleet of thousands answers at the pace of its network, not of the parser.
_DOCUMENTS_KEPT = 256


@functools.lru_cache(maxsize=_DOCUMENTS_KEPT)
def _parsed(document: str) -> Union[DocumentNode, GraphQLError]:
    try:
        return parse(document)
    except GraphQLError as error:
        return error


@functools.lru_cache(maxsize=_DOCUMENTS_KEPT)
def _validated(schema: GraphQLSchema, document: str) -> Sequence[GraphQLError]:
    """The errors of a document that parses (by its text: a parsed one hashes slowly)."""
    ast = _parsed(document)
    assert not isinstance(ast, GraphQLError)
    return tuple(validate(schema, ast))


def operation_name(document: str) -> str | None:
    """The name of the document's operation, or None when it has no name or does not parse."""
    ast = _parsed(document)
    if isinstance(ast, GraphQLError):
        return None
    names = [d.name.value for d in ast.definitions if isinstance(d, OperationDefinitionNode) and d.name]
    return ",".join(names) or None


def run_document(
    schema: GraphQLSchema, system: SimulatedSystem, document: str, variables: dict[str, Any]
) -> Outcome:
    ast = _parsed(document)
    if isinstance(ast, GraphQLError):
        return Outcome(dict(ExecutionResult(None, [ast]).formatted), "-")
    operation = _operation_label(ast)
    errors = _validated(schema, document)
    if errors:
        return Outcome(dict(ExecutionResult(None, list(errors)).formatted), operation)
    result = execute_sync(schema, ast, variable_values=variables, context_value=system)
    return Outcome(dict(result.formatted), operation)
