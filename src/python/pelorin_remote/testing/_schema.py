"""The GraphQL schema of the simulated system and its resolvers.

The resolvers are found from the module's catalogue of operations: each root
field an operation's document selects is resolved by the function of this
module named after it (manuallyTriggerScript: resolve_manually_trigger_script),
so that serving a new operation takes its types in SDL and that one function.
Resolvers find the system in the execution context; errors they raise become
GraphQL errors (message, locations, path) the way graphql-core reports them.
"""

from __future__ import annotations

import re
from typing import TYPE_CHECKING, Any, Iterable

from graphql import (
    FieldNode,
    GraphQLError,
    GraphQLObjectType,
    GraphQLResolveInfo,
    GraphQLSchema,
    OperationDefinitionNode,
    build_schema,
    parse,
    validate,
)

from .._catalogue import OPERATIONS, Operation
from ._system import ScriptAction, SimulatedSystem

SDL = """
type Query {
  system: System!
}

type System {
  serial: String!
  version: String!
  name: String
}

enum ScriptTriggerAction {
  START
  STOP
}

enum ScriptStatus {
  LOADED
  RUNNING
  ERROR
}

input ScriptTriggerInput {
  action: ScriptTriggerAction!
  path: String!
}

type Script {
  path: String!
  status: ScriptStatus
}

type ScriptTriggerPayload {
  script: Script
}

input PlaySequenceInput {
  projectPath: String!
}

type PlayingSequence {
  id: ID!
  projectPath: String!
}

type Mutation {
  manuallyTriggerScript(input: ScriptTriggerInput!): ScriptTriggerPayload!
  playSequence(input: PlaySequenceInput!): PlayingSequence!
}
"""


if TYPE_CHECKING:  # generic only for type checkers before Python 3.11
    Info = GraphQLResolveInfo[SimulatedSystem]


def resolve_system(_root: Any, info: Info) -> dict[str, Any]:
    identity = info.context.identity
    return {"serial": identity.serial, "version": identity.version, "name": identity.name}


def resolve_manually_trigger_script(_root: Any, info: Info, input: dict[str, str]) -> dict[str, Any]:
    path = input["path"]
    status = info.context.trigger_script(path, ScriptAction(input["action"]))
    return {"script": {"path": path, "status": status.value}}


def resolve_play_sequence(_root: Any, info: Info, input: dict[str, str]) -> dict[str, Any]:
    project_path = input["projectPath"]
    return {"id": info.context.play_sequence(project_path), "projectPath": project_path}


class CatalogueMismatch(RuntimeError):
    """The simulated gateway can't serve an operation of the module's catalogue."""


def resolver_name(field: str) -> str:
    return "resolve_" + re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", field).lower()


def _root_fields(schema: GraphQLSchema, operation: Operation) -> list[tuple[GraphQLObjectType, str]]:
    """The root type and field of each field the operation's document selects at its top."""
    try:
        document = parse(operation.document)
    except GraphQLError as error:
        raise CatalogueMismatch(f"{operation.name}: its document does not parse: {error.message}") from None
    errors = validate(schema, document)
    if errors:
        raise CatalogueMismatch(f"{operation.name}: its document does not validate against the simulated "
                                f"gateway's schema: {'; '.join(error.message for error in errors)}")
    fields = []
    for definition in document.definitions:
        if isinstance(definition, OperationDefinitionNode):
            root = schema.get_root_type(definition.operation)
            assert root is not None  # validated
            fields += [(root, selection.name.value) for selection in definition.selection_set.selections
                       if isinstance(selection, FieldNode)]
    return fields


def build_gateway_schema(operations: Iterable[Operation] = OPERATIONS, sdl: str = SDL) -> GraphQLSchema:
    """The schema with a resolver on each root field that the operations use;
    CatalogueMismatch when an operation's document does not validate or a
    field it uses has no resolver."""
    schema = build_schema(sdl)
    resolvers = globals()
    for operation in operations:
        for root, field in _root_fields(schema, operation):
            name = resolver_name(field)
            if not callable(resolvers.get(name)):
                raise CatalogueMismatch(f"{operation.name}: the simulated gateway has no resolver for "
                                        f"{root.name}.{field}: define {name}() in {__name__}")
            root.fields[field].resolve = resolvers[name]
    return schema
