"""The gateway's JSON messages: reading requests, writing answers."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

MAX_REQUEST_ID = 2**64 - 1


class UnreadableRequest(ValueError):
    """A message that cannot be answered because no request_id can be read from it."""


@dataclass(frozen=True)
class Request:
    """A message with a readable request_id; its other members are not checked yet."""

    request_id: int
    members: dict[str, Any]

    @property
    def auth_token(self) -> object:
        return self.members.get("auth_token")


@dataclass(frozen=True)
class GraphQLRequest:
    document: str
    variables: dict[str, Any]


def read_request(text: str) -> Request:
    try:
        message = json.loads(text)
    except ValueError as error:
        raise UnreadableRequest(f"not JSON: {error}") from None
    if not isinstance(message, dict):
        raise UnreadableRequest("not a JSON object")
    request_id = message.get("request_id")
    # bool is an int in Python, but not a JSON number.
    if isinstance(request_id, bool) or not isinstance(request_id, int):
        raise UnreadableRequest("request_id is missing or not an integer")
    if not 0 <= request_id <= MAX_REQUEST_ID:
        raise UnreadableRequest("request_id is out of range")
    return Request(request_id, message)


def graphql_request(request: Request) -> GraphQLRequest | str:
    """The GraphQL request inside, or the reason it is not a valid one."""
    members = request.members
    if members.get("type") != "graphql":
        return f"unsupported message type {json.dumps(members.get('type'))}"
    document = members.get("document")
    if not isinstance(document, str):
        return "document is missing or not a string"
    variables = members.get("variable_values")
    if variables is None:
        variables = {}
    if not isinstance(variables, dict):
        return "variable_values is not an object"
    return GraphQLRequest(document, variables)


def _encode(message: dict[str, Any]) -> str:
    return json.dumps(message, ensure_ascii=False, separators=(",", ":"))


def data_answer(request_id: int, response: dict[str, Any]) -> str:
    return _encode({"type": "graphql_response", "request_id": request_id, "data": response})


def error_answer(request_id: int, text: str) -> str:
    return _encode({"type": "graphql_response", "request_id": request_id, "error": text})
