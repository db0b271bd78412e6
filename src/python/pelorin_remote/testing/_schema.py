"""The GraphQL schema of the simulated system and its resolvers.

Resolvers find the system in the execution context; errors they raise become
GraphQL errors (message, locations, path) the way graphql-core reports them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from graphql import GraphQLResolveInfo, GraphQLSchema, build_schema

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


def build_gateway_schema() -> GraphQLSchema:
    schema = build_schema(SDL)
    assert schema.query_type is not None and schema.mutation_type is not None
    schema.query_type.fields["system"].resolve = resolve_system
    mutations = schema.mutation_type.fields
    mutations["manuallyTriggerScript"].resolve = resolve_manually_trigger_script
    mutations["playSequence"].resolve = resolve_play_sequence
    return schema
