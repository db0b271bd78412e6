"""The simulated gateway as a process (python -m pelorin_remote.testing), driven over a plain
WebSocket client on loopback."""

from __future__ import annotations

import asyncio
import json
import os
import secrets
import ssl
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Iterator

import jwt
import pytest
from sim_gateway_process import AUDIENCE, MODULE_DIR, ROOT, SECRET, GatewayProcess, token
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

SYSTEM_INFO = "query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n"
TRIGGER = (
    "mutation ManuallyTriggerScript($input: ScriptTriggerInput!) {\n"
    "    manuallyTriggerScript(input: $input) {\n        script {\n            status\n        }\n    }\n}\n"
)
PLAY = "mutation PlaySequence($input: PlaySequenceInput!) {\n    playSequence(input: $input) {\n        id\n    }\n}\n"
GOOD_TOKEN = token()


@pytest.fixture(scope="module")
def sim(tmp_path_factory: pytest.TempPathFactory) -> Iterator[GatewayProcess]:
    process = GatewayProcess(
        tmp_path_factory.mktemp("gateway"),
        "--serial", "X100", "--version", "2.5", "--name", "Stage left",
        "--script", "scripts/a", "--script", "scripts/b", "--script", "scripts/broken=ERROR",
        "--script", "scripts/on=RUNNING", "--project", "projects/show", "--project", "projects/other",
    )
    with process:
        yield process


def request(request_id: int, document: str, variables: Any = None, auth_token: Any = GOOD_TOKEN) -> str:
    message: dict[str, Any] = {"type": "graphql", "auth_token": auth_token, "request_id": request_id,
                               "document": document, "variable_values": variables or {}}
    if auth_token is ...:
        del message["auth_token"]
    return json.dumps(message)


def exchange(url: str, *messages: str, tls: ssl.SSLContext | None = None) -> list[dict[str, Any]]:
    """Sends the messages on one connection and gives the answers, in the order sent."""
    async def run() -> list[dict[str, Any]]:
        async with connect(url, ssl=tls) as ws:
            answers = []
            for message in messages:
                await ws.send(message)
                answers.append(json.loads(await asyncio.wait_for(ws.recv(), 10)))
            return answers
    return asyncio.run(run())


def trigger(action: str, path: str) -> dict[str, Any]:
    return {"input": {"action": action, "path": path}}


def test_system_identity(sim: GatewayProcess) -> None:
    [answer] = exchange(sim.url, request(0, SYSTEM_INFO))
    assert answer == {"type": "graphql_response", "request_id": 0,
                      "data": {"data": {"system": {"serial": "X100", "version": "2.5", "name": "Stage left"}}}}


def test_system_without_name(tmp_path: Path) -> None:
    with GatewayProcess(tmp_path, "--no-name") as process:
        [answer] = exchange(process.url, request(0, SYSTEM_INFO))
    assert answer["data"]["data"]["system"]["name"] is None


def test_script_state_follows_start_and_stop(sim: GatewayProcess) -> None:
    steps = [  # action, script, status afterwards
        ("START", "scripts/a", "RUNNING"),
        ("START", "scripts/a", "RUNNING"),
        ("STOP", "scripts/a", "LOADED"),
        ("STOP", "scripts/a", "LOADED"),
        ("STOP", "scripts/on", "LOADED"),
        ("START", "scripts/broken", "ERROR"),
        ("STOP", "scripts/broken", "ERROR"),
    ]
    answers = exchange(sim.url, *(request(i, TRIGGER, trigger(a, s)) for i, (a, s, _) in enumerate(steps)))
    assert [a["data"] for a in answers] == [
        {"data": {"manuallyTriggerScript": {"script": {"status": status}}}} for _, _, status in steps
    ]


def test_each_play_gets_a_new_string_id(sim: GatewayProcess) -> None:
    plays = [request(i, PLAY, {"input": {"projectPath": p}})
             for i, p in enumerate(["projects/show", "projects/show", "projects/other"])]
    ids = [a["data"]["data"]["playSequence"]["id"] for a in exchange(sim.url, *plays)]
    assert all(isinstance(i, str) for i in ids)
    assert len(set(ids)) == 3


# What graphql-core says is its own wording; what matters is which error it is,
# where it points and whether it names a path (only execution errors do).
@pytest.mark.parametrize("document, variables, message, location, path", [
    pytest.param(TRIGGER, trigger("START", "scripts/none"), 'unknown script "scripts/none"', (2, 5),
                 ["manuallyTriggerScript"], id="unknown-script"),
    pytest.param(PLAY, {"input": {"projectPath": "projects/none"}}, 'unknown project "projects/none"', (2, 5),
                 ["playSequence"], id="unknown-project"),
    pytest.param(TRIGGER, trigger("PAUSE", "scripts/a"), "Value 'PAUSE' does not exist in 'ScriptTriggerAction'",
                 (1, 32), None, id="invalid-enum"),
    pytest.param(TRIGGER, {"input": {"action": "START"}}, "include required field 'path'", (1, 32), None,
                 id="missing-input-field"),
    pytest.param(TRIGGER, {}, "non-null type 'ScriptTriggerInput!' to be provided", (1, 32), None,
                 id="missing-variable"),
    pytest.param(PLAY, {"input": {"projectPath": 7}}, "String cannot represent a non string value: 7", (1, 23),
                 None, id="wrong-type"),
    pytest.param("query { system { serial colour } }", {}, "Cannot query field 'colour' on type 'System'.",
                 (1, 25), None, id="unknown-field"),
    pytest.param("query { system { serial ", {}, "Syntax Error: Expected Name, found <EOF>.", (1, 25), None,
                 id="syntax-error"),
])
def test_graphql_errors(sim: GatewayProcess, document: str, variables: Any, message: str,
                        location: tuple[int, int], path: list[str] | None) -> None:
    [answer] = exchange(sim.url, request(5, document, variables))
    assert answer["request_id"] == 5 and "error" not in answer
    assert answer["data"]["data"] is None
    [error] = answer["data"]["errors"]
    assert message in error["message"]
    assert error["locations"] == [{"line": location[0], "column": location[1]}]
    assert error.get("path") == path


def test_unknown_script_changes_nothing(sim: GatewayProcess) -> None:
    answers = exchange(sim.url, request(0, TRIGGER, trigger("STOP", "scripts/zzz")),
                       request(1, SYSTEM_INFO))
    assert answers[0]["data"]["errors"] and answers[1]["data"]["data"]["system"]["serial"] == "X100"


@pytest.mark.parametrize("auth_token, reason", [
    pytest.param(..., "missing token", id="absent"),
    pytest.param(None, "missing token", id="null"),
    pytest.param("", "missing token", id="empty"),
    pytest.param(17, "missing token", id="number"),
    pytest.param("not-a-jwt", "Not enough segments", id="garbage"),
    pytest.param(token(secret=secrets.token_hex(32)), "Signature verification failed", id="wrong-secret"),
    pytest.param(token(exp=int(time.time()) - 60), "Signature has expired", id="expired"),
    pytest.param(token(exp=None), 'Token is missing the "exp" claim', id="no-expiry"),
    pytest.param(token(aud="someone-else"), "Audience doesn't match", id="wrong-audience"),
    pytest.param(token(aud=None), 'Token is missing the "aud" claim', id="no-audience"),
    pytest.param(token(algorithm="HS512"), "The specified alg value is not allowed", id="hs512"),
    pytest.param(jwt.encode({"exp": int(time.time()) + 60, "aud": AUDIENCE}, None, algorithm="none"),
                 "The specified alg value is not allowed", id="alg-none"),
])
def test_bad_tokens_get_an_error_never_data(sim: GatewayProcess, auth_token: Any, reason: str) -> None:
    [answer] = exchange(sim.url, request(3, SYSTEM_INFO, auth_token=auth_token))
    assert answer == {"type": "graphql_response", "request_id": 3, "error": f"unauthorized: {reason}"}


def test_a_token_is_checked_on_every_request(sim: GatewayProcess) -> None:
    answers = exchange(sim.url, request(0, SYSTEM_INFO), request(1, SYSTEM_INFO, auth_token="x.y.z"),
                       request(2, SYSTEM_INFO))
    assert ["data" in a for a in answers] == [True, False, True]


@pytest.mark.parametrize("message, error", [
    pytest.param({"type": "subscribe"}, 'bad request: unsupported message type "subscribe"', id="type"),
    pytest.param({"type": None}, "bad request: unsupported message type null", id="no-type"),
    pytest.param({"document": None}, "bad request: document is missing or not a string", id="no-document"),
    pytest.param({"variable_values": [1]}, "bad request: variable_values is not an object", id="variables"),
])
def test_malformed_requests_with_an_id_get_an_error(sim: GatewayProcess, message: Any, error: str) -> None:
    bad = {**json.loads(request(9, SYSTEM_INFO)), **message}
    answers = exchange(sim.url, json.dumps(bad), request(10, SYSTEM_INFO))
    assert answers[0] == {"type": "graphql_response", "request_id": 9, "error": error}
    assert "data" in answers[1], "the connection stays usable"


def test_null_variables_mean_none(sim: GatewayProcess) -> None:
    message = {**json.loads(request(0, SYSTEM_INFO)), "variable_values": None}
    [answer] = exchange(sim.url, json.dumps(message))
    assert answer["data"]["data"]["system"]["serial"] == "X100"


@pytest.mark.parametrize("message, code", [
    pytest.param("{not json", 1008, id="not-json"),
    pytest.param("[1, 2]", 1008, id="array"),
    pytest.param(json.dumps({"type": "graphql", "document": SYSTEM_INFO}), 1008, id="no-id"),
    pytest.param(json.dumps({"request_id": -1}), 1008, id="negative-id"),
    pytest.param(json.dumps({"request_id": 2**64}), 1008, id="id-too-large"),
    pytest.param(json.dumps({"request_id": 1.0}), 1008, id="fraction-id"),
    pytest.param(json.dumps({"request_id": True}), 1008, id="boolean-id"),
    pytest.param(b'{"request_id": 1}', 1003, id="binary"),
])
def test_unanswerable_messages_close_the_connection(sim: GatewayProcess, message: Any, code: int) -> None:
    async def run() -> int | None:
        async with connect(sim.url) as ws:
            await ws.send(message)
            with pytest.raises(ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)
            assert ws.close_reason
            return ws.close_code
    assert asyncio.run(run()) == code


def test_largest_request_id_is_answered(sim: GatewayProcess) -> None:
    [answer] = exchange(sim.url, request(2**64 - 1, SYSTEM_INFO))
    assert answer["request_id"] == 2**64 - 1 and "data" in answer


def test_answers_are_routed_by_id_across_connections(tmp_path: Path) -> None:
    latency = 1.0
    waits: list[float] = []

    async def one_client(url: str, ids: list[int]) -> list[int]:
        async with connect(url) as ws:
            sent = time.monotonic()
            for i in ids:  # all sent before the first answer comes
                await ws.send(request(i, PLAY, {"input": {"projectPath": "p"}}))
            answered = sorted([json.loads(await asyncio.wait_for(ws.recv(), 10))["request_id"] for _ in ids])
            waits.append(time.monotonic() - sent)
            return answered

    async def run(url: str) -> list[list[int]]:
        return list(await asyncio.gather(one_client(url, [7, 3, 5]), one_client(url, [0, 1]),
                                         one_client(url, [0])))

    with GatewayProcess(tmp_path, "--latency", str(latency), "--project", "p") as process:
        assert asyncio.run(run(process.url)) == [[3, 5, 7], [0, 1], [0]]
    # Answered concurrently: each connection's answers all come about one
    # latency after its requests (one by one, the first would wait three),
    # however slowly the connections were opened.
    assert max(waits) < 2.5 * latency, f"requests are answered concurrently: {waits}"


def test_one_log_line_per_request_without_the_token(tmp_path: Path) -> None:
    secret_token = token()
    with GatewayProcess(tmp_path, "--script", "s") as process:
        exchange(process.url, request(0, SYSTEM_INFO, auth_token=secret_token),
                 request(1, TRIGGER, trigger("START", "nope"), auth_token=secret_token),
                 request(2, SYSTEM_INFO, auth_token=secret_token + "x"),
                 request(3, "query {", auth_token=secret_token))
        lines = process.log_lines(at_least=4)
    request_lines = [line for line in lines if "request_id=" in line]
    assert [line.split("request_id=")[1].split()[0] for line in request_lines] == ["0", "1", "2", "3"]
    assert "operation=BasicSystemInfo ok" in request_lines[0]
    assert 'operation=ManuallyTriggerScript graphql errors: ["unknown script \\"nope\\""]' in request_lines[1]
    assert "unauthorized: Signature verification failed" in request_lines[2]
    assert "Syntax Error" in request_lines[3]
    log = process.log_path.read_text()
    assert secret_token not in log and secret_token.split(".")[2] not in log and SECRET not in log


@pytest.mark.parametrize("env_secret, args, message", [
    pytest.param(None, [], "no signing secret: set PELORIN_SIM_SECRET or pass --secret-file", id="none"),
    pytest.param("short", [], "the signing secret is 5 bytes long", id="short"),
    pytest.param(SECRET, ["--script", "x=PAUSED"], "script state must be one of LOADED, RUNNING, ERROR",
                 id="script-state"),
    pytest.param(None, ["--secret-file", "/nonexistent/secret"], "cannot read the secret file", id="file"),
    pytest.param(SECRET, ["--tls-cert", "cert.pem"], "--tls-cert and --tls-key go together", id="tls-half"),
    pytest.param(SECRET, ["--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem"],
                 "cannot load the TLS certificate and key: ", id="tls-missing"),
])
def test_bad_options_are_refused(env_secret: str | None, args: list[str], message: str) -> None:
    env = {k: v for k, v in os.environ.items() if k != "PELORIN_SIM_SECRET"}
    env["PYTHONPATH"] = str(MODULE_DIR)
    if env_secret is not None:
        env["PELORIN_SIM_SECRET"] = env_secret
    result = subprocess.run([sys.executable, "-m", "pelorin_remote.testing", *args], cwd=ROOT, env=env,
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 2 and result.stdout == ""
    assert message in result.stderr


def test_serves_wss_with_the_given_certificate(tmp_path: Path, certs: Any) -> None:
    with GatewayProcess(tmp_path, "--tls-cert", str(certs.trusted.cert), "--tls-key", str(certs.trusted.key)) as process:
        assert process.url.startswith("wss://127.0.0.1:")
        trusting = ssl.create_default_context(cafile=certs.ca)
        [answer] = exchange(process.url, request(0, SYSTEM_INFO), tls=trusting)
    assert answer["data"]["data"]["system"]["serial"] == "SIM-0001"


def test_secret_from_a_file(tmp_path: Path) -> None:
    secret_file = tmp_path / "secret"
    other = secrets.token_hex(32)
    secret_file.write_text(other + "\n")
    with GatewayProcess(tmp_path, "--secret-file", str(secret_file)) as process:
        answers = exchange(process.url, request(0, SYSTEM_INFO, auth_token=token(secret=other)),
                           request(1, SYSTEM_INFO))
    assert "data" in answers[0] and answers[1]["error"] == "unauthorized: Signature verification failed"


def test_a_request_whose_client_left_is_still_logged(tmp_path: Path) -> None:
    async def send_and_leave(url: str) -> None:
        async with connect(url) as ws:
            await ws.send(request(4, SYSTEM_INFO))

    with GatewayProcess(tmp_path, "--latency", "0.3") as process:
        asyncio.run(send_and_leave(process.url))
        [line] = [line for line in process.log_lines(at_least=1) if "request_id=" in line]
    assert "request_id=4 operation=BasicSystemInfo ok (client gone, answer dropped)" in line
