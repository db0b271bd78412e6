"""What every pure-Python client of the gateway needs, whatever its WebSocket
library: the three documents, the request text, the routing of answers to
waiting futures by request id, and the decoding of the answers into records.

It is the code a competent asyncio user would write once and share between
the clients: one dict of pending futures, one reader that resolves them.
"""

from __future__ import annotations

import asyncio
import json
from typing import Awaitable, Callable, Optional

SYSTEM_INFO_DOCUMENT = (
    "query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n"
)
TRIGGER_SCRIPT_DOCUMENT = (
    "mutation ManuallyTriggerScript($input: ScriptTriggerInput!) {\n"
    "    manuallyTriggerScript(input: $input) {\n        script {\n            status\n        }\n    }\n}\n"
)
PLAY_SEQUENCE_DOCUMENT = (
    "mutation PlaySequence($input: PlaySequenceInput!) {\n    playSequence(input: $input) {\n        id\n    }\n}\n"
)


class GatewayError(Exception):
    """The gateway refused a request, or the connection is gone."""


class SystemInfo:
    __slots__ = ("serial", "name", "version")

    def __init__(self, serial: str, name: Optional[str], version: str) -> None:
        self.serial = serial
        self.name = name
        self.version = version


class Script:
    __slots__ = ("status",)

    def __init__(self, status: Optional[str]) -> None:
        self.status = status


class PlayingSequence:
    __slots__ = ("id",)

    def __init__(self, id: str) -> None:
        self.id = id


class GatewaySession:
    """Request ids, pending futures and the operations over one connection.

    A subclass supplies `_send_text` (a coroutine function, or a plain one
    where the library writes without waiting), feeds every received text to
    `_on_text`, and calls `_on_closed` when the connection ends.
    """

    def __init__(self, token: str) -> None:
        self._token = token
        self._next_id = 0
        self._pending: dict[int, asyncio.Future] = {}
        self._closed: Optional[Exception] = None

    _send_text: Callable[[str], Optional[Awaitable[None]]]

    async def _request(self, document: str, variables: dict) -> dict:
        if self._closed is not None:
            raise GatewayError(f"connection closed: {self._closed}")
        request_id = self._next_id
        self._next_id += 1
        future = asyncio.get_running_loop().create_future()
        self._pending[request_id] = future
        message = {
            "type": "graphql",
            "auth_token": self._token,
            "request_id": request_id,
            "document": document,
            "variable_values": variables,
        }
        try:
            sent = self._send_text(json.dumps(message))
            if sent is not None:
                await sent
            response = await future
        finally:
            self._pending.pop(request_id, None)
        if response.get("errors"):
            raise GatewayError(json.dumps(response["errors"]))
        return response["data"]

    def _on_text(self, text: str | bytes) -> None:
        message = json.loads(text)
        if message.get("type") != "graphql_response":
            return
        future = self._pending.pop(message["request_id"], None)
        if future is None or future.done():
            return
        error = message.get("error")
        if error is not None:
            future.set_exception(GatewayError(error))
        else:
            future.set_result(message.get("data") or {})

    def _on_closed(self, reason: Exception) -> None:
        self._closed = reason
        pending, self._pending = self._pending, {}
        for future in pending.values():
            if not future.done():
                future.set_exception(GatewayError(f"connection closed: {reason}"))

    async def query_system_info(self) -> SystemInfo:
        data = await self._request(SYSTEM_INFO_DOCUMENT, {})
        system = data["system"]
        return SystemInfo(system["serial"], system.get("name"), system["version"])

    async def _trigger_script(self, action: str, script_path: str) -> Script:
        variables = {"input": {"action": action, "path": script_path}}
        data = await self._request(TRIGGER_SCRIPT_DOCUMENT, variables)
        script = data["manuallyTriggerScript"].get("script") or {}
        return Script(script.get("status"))

    async def start_script(self, script_path: str) -> Script:
        return await self._trigger_script("START", script_path)

    async def stop_script(self, script_path: str) -> Script:
        return await self._trigger_script("STOP", script_path)

    async def play_sequence(self, project_path: str) -> PlayingSequence:
        data = await self._request(PLAY_SEQUENCE_DOCUMENT, {"input": {"projectPath": project_path}})
        return PlayingSequence(data["playSequence"]["id"])
