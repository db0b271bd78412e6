"""The four operation methods of Pelorin against the scripted gateway: the
requests as sent, the results they give, the errors that reach Python, and
their argument errors."""

from __future__ import annotations

import asyncio
import json

import pytest

from catalogue import DATA, PLAY, SYSTEM_INFO, TRIGGER, succeed
from gateway import Drop, gateway_error, graphql_response

TOKEN = "header.payload.signature"


class Text(str):
    pass


# (call, document, variable_values as sent, the result's class name)
REQUESTS = [
    (lambda p: p.query_system_info(), SYSTEM_INFO, {}, "PelorinSystemInfo"),
    (lambda p: p.start_script("scripts/show.py"), TRIGGER,
     {"input": {"action": "START", "path": "scripts/show.py"}}, "Script"),
    (lambda p: p.stop_script(script_path="scripts/show.py"), TRIGGER,
     {"input": {"action": "STOP", "path": "scripts/show.py"}}, "Script"),
    (lambda p: p.play_sequence("projects/main"), PLAY, {"input": {"projectPath": "projects/main"}},
     "PlayingSequence"),
    (lambda p: p.play_sequence(project_path="projects/main"), PLAY,
     {"input": {"projectPath": "projects/main"}}, "PlayingSequence"),
    # Empty paths are sent as empty texts.
    (lambda p: p.start_script(""), TRIGGER, {"input": {"action": "START", "path": ""}}, "Script"),
    (lambda p: p.play_sequence(""), PLAY, {"input": {"projectPath": ""}}, "PlayingSequence"),
    # A str subclass is sent as its text; any text goes through unchanged.
    (lambda p: p.stop_script(Text("sub/class")), TRIGGER,
     {"input": {"action": "STOP", "path": "sub/class"}}, "Script"),
    (lambda p: p.play_sequence('é€😀 "q" \\ \n\t\x00'), PLAY,
     {"input": {"projectPath": 'é€😀 "q" \\ \n\t\x00'}}, "PlayingSequence"),
]


async def test_requests_of_changing_sizes_arrive_intact(pelorin_remote, gateway):
    # Small and large requests in turn on one connection, each larger or far
    # smaller than the one before (a large one spans many writes).
    gateway.respond = succeed
    paths = ["a", "b" * 70_000, "c" * 300, "d" * 5_000, "é" * (1 << 20), "f", "g" * 1_000, "h"]
    async with await pelorin_remote.connect(gateway.url, TOKEN) as system:
        for path in paths:
            await system.start_script(path)
    [connection] = gateway.connections
    sent = [json.loads(raw)["variable_values"]["input"]["path"] for raw in connection.raw]
    assert sent == paths


@pytest.mark.parametrize("call, document, variables, class_name", REQUESTS)
async def test_requests_as_sent(pelorin_remote, gateway, call, document, variables, class_name):
    gateway.respond = succeed
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    result = await call(system)
    assert type(result).__name__ == class_name
    [connection] = gateway.connections
    [raw] = connection.raw
    # Members in order, as the gateway receives them.
    message = json.loads(raw, object_pairs_hook=lambda pairs: pairs)
    assert [name for name, _ in message] == ["type", "auth_token", "request_id", "document", "variable_values"]
    request = json.loads(raw)
    assert request == {"type": "graphql", "auth_token": TOKEN, "request_id": 0, "document": document,
                       "variable_values": variables}
    if document == TRIGGER:
        # "action" comes before "path".
        assert [name for name, _ in dict(message)["variable_values"][0][1]] == ["action", "path"]


async def test_every_method_returns_an_awaitable_at_once(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    calls = [system.query_system_info(), system.start_script("a"), system.stop_script("a"),
             system.play_sequence("a")]
    for awaitable in calls:
        assert isinstance(awaitable, asyncio.Future) and not awaitable.done()
    # Nothing answers; the operations are abandoned with the test's loop.
    for awaitable in calls:
        awaitable.cancel()


def system(serial="X100", version="1.0", **name):
    return {"system": {"serial": serial, "version": version, **name}}


def script(**status):
    return {"manuallyTriggerScript": {"script": {**status}}}


# (call, data answered, the result's attributes)
RESULTS = [
    (lambda p: p.query_system_info(), system(name="Stage"), {"serial": "X100", "name": "Stage", "version": "1.0"}),
    # A missing or null name is None; serial and version are passed on exactly.
    (lambda p: p.query_system_info(), system(), {"serial": "X100", "name": None, "version": "1.0"}),
    (lambda p: p.query_system_info(), system(name=None), {"serial": "X100", "name": None, "version": "1.0"}),
    (lambda p: p.query_system_info(), system("", "", name=""), {"serial": "", "name": "", "version": ""}),
    (lambda p: p.query_system_info(), system(" é€😀 ", "v\n2", name="n\x00", extra=1),
     {"serial": " é€😀 ", "name": "n\x00", "version": "v\n2"}),
    # The status as the system names it; anything it does not know is ERROR.
    (lambda p: p.start_script("s"), script(status="LOADED"), {"status": "LOADED"}),
    (lambda p: p.start_script("s"), script(status="RUNNING"), {"status": "RUNNING"}),
    (lambda p: p.stop_script("s"), script(status="ERROR"), {"status": "ERROR"}),
    (lambda p: p.stop_script("s"), script(status="running"), {"status": "ERROR"}),
    (lambda p: p.start_script("s"), script(status="PAUSED"), {"status": "ERROR"}),
    (lambda p: p.start_script("s"), script(status=None), {"status": None}),
    (lambda p: p.stop_script("s"), script(), {"status": None}),
    (lambda p: p.play_sequence("p"), {"playSequence": {"id": "42"}}, {"id": "42"}),
    (lambda p: p.play_sequence("p"), {"playSequence": {"id": ""}, "more": []}, {"id": ""}),
]


@pytest.mark.parametrize("call, data, attributes", RESULTS)
async def test_results(pelorin_remote, gateway, call, data, attributes):
    gateway.respond = lambda request, connection: graphql_response(request, data=data)
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    result = await call(system)
    for name, value in attributes.items():
        assert getattr(result, name) == value
        assert value is None or type(getattr(result, name)) is str


def one_error(request):
    return [{"message": "invalid args", "locations": [{"line": 2, "column": 5}],
             "path": ["manuallyTriggerScript", 0]}]


ONE_ERROR_TEXT = ('GraphQL errors: [Error { message: "invalid args", locations: Some([Location { line: 2, '
                  'column: 5 }]), path: Some([Key("manuallyTriggerScript"), Index(0)]), extensions: None }]')
NO_DATA = "GraphQL response contained no data"
NO_SCRIPT = "GraphQL response contained no script object"

# (call, the gateway's answer, the PelorinError's text)
ERRORS = [
    # GraphQL errors first: even an empty list, even next to data.
    (lambda p: p.query_system_info(), lambda r: graphql_response(r, data=DATA[SYSTEM_INFO], errors=[]),
     "GraphQL errors: []"),
    (lambda p: p.start_script("s"), lambda r: graphql_response(r, errors=one_error(r)), ONE_ERROR_TEXT),
    # Then the data.
    (lambda p: p.query_system_info(), lambda r: graphql_response(r), NO_DATA),
    (lambda p: p.stop_script("s"), lambda r: {"type": "graphql_response", "request_id": r["request_id"],
                                              "data": {}}, NO_DATA),
    (lambda p: p.play_sequence("p"), lambda r: graphql_response(r), NO_DATA),
    (lambda p: p.start_script("s"), lambda r: graphql_response(r, data={"manuallyTriggerScript": {"script": None}}),
     NO_SCRIPT),
    (lambda p: p.stop_script("s"), lambda r: graphql_response(r, data={"manuallyTriggerScript": {}}), NO_SCRIPT),
    # Data that does not fit its operation.
    (lambda p: p.query_system_info(), lambda r: graphql_response(r, data={}),
     "message decode error, reason: missing field `system`"),
    (lambda p: p.query_system_info(), lambda r: graphql_response(r, data=system(serial=7)),
     "message decode error, reason: invalid type: integer `7`, expected a string"),
    (lambda p: p.start_script("s"), lambda r: graphql_response(r, data={"manuallyTriggerScript": None}),
     "message decode error, reason: invalid type: null, expected struct ManuallyTriggerScriptManuallyTriggerScript"),
    (lambda p: p.play_sequence("p"), lambda r: graphql_response(r, data={"playSequence": {"id": 42}}),
     "message decode error, reason: invalid type: integer `42`, expected a string"),
    # The gateway's own error text, and a lost connection.
    (lambda p: p.play_sequence("p"), lambda r: gateway_error(r, "not allowed"), "not allowed"),
    (lambda p: p.start_script("s"), lambda r: Drop(), "unknown: no response"),
]


@pytest.mark.parametrize("call, answer, text", ERRORS)
async def test_errors_reach_python_as_pelorin_error_texts(pelorin_remote, gateway, call, answer, text):
    gateway.respond = lambda request, connection: answer(request)
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await call(system)
    assert caught.value.args == (text,)


async def test_a_failed_operation_leaves_the_next_one_untouched(pelorin_remote, gateway):
    answers = iter([lambda r: graphql_response(r, errors=[]), succeed])
    gateway.respond = lambda request, connection: next(answers)(request)
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    # The text, whole (pytest's match would search the note as well).
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await system.query_system_info()
    assert str(caught.value) == "GraphQL errors: []"
    info = await system.query_system_info()
    assert info.serial == "X100"
    assert [r["request_id"] for r in gateway.connections[0].requests] == [0, 1]


async def test_a_lost_connection_fails_later_operations_at_once(pelorin_remote, gateway):
    gateway.respond = lambda request, connection: Drop()
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    # The texts, whole (pytest's match would search the notes as well).
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await system.query_system_info()
    assert str(caught.value) == "unknown: no response"
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await system.play_sequence("p")
    assert str(caught.value) == "message sending error, reason: send failed because receiver is gone"


def conversion(type_name):
    return f"'{type_name}' object cannot be converted to 'str'"


# (call, TypeError's text)
ARGUMENT_ERRORS = [
    (lambda p: p.query_system_info(1), "Pelorin.query_system_info() takes 0 positional arguments but 1 was given"),
    (lambda p: p.query_system_info(script_path="a"),
     "Pelorin.query_system_info() got an unexpected keyword argument 'script_path'"),
    (lambda p: p.start_script(), "Pelorin.start_script() missing 1 required positional argument: 'script_path'"),
    (lambda p: p.start_script("a", "b"), "Pelorin.start_script() takes 1 positional arguments but 2 were given"),
    (lambda p: p.start_script("a", script_path="b"),
     "Pelorin.start_script() got multiple values for argument 'script_path'"),
    (lambda p: p.start_script(project_path="a"),
     "Pelorin.start_script() got an unexpected keyword argument 'project_path'"),
    (lambda p: p.stop_script(), "Pelorin.stop_script() missing 1 required positional argument: 'script_path'"),
    (lambda p: p.stop_script("a", "b", "c"), "Pelorin.stop_script() takes 1 positional arguments but 3 were given"),
    (lambda p: p.stop_script(path="a"), "Pelorin.stop_script() got an unexpected keyword argument 'path'"),
    (lambda p: p.play_sequence(), "Pelorin.play_sequence() missing 1 required positional argument: 'project_path'"),
    (lambda p: p.play_sequence(script_path="a"),
     "Pelorin.play_sequence() got an unexpected keyword argument 'script_path'"),
    (lambda p: p.play_sequence("a", project_path="a"),
     "Pelorin.play_sequence() got multiple values for argument 'project_path'"),
    # Paths must be str.
    (lambda p: p.start_script(None), "argument 'script_path': " + conversion("NoneType")),
    (lambda p: p.stop_script(script_path=b"a"), "argument 'script_path': " + conversion("bytes")),
    (lambda p: p.play_sequence(3), "argument 'project_path': " + conversion("int")),
    (lambda p: p.play_sequence(project_path=Text), "argument 'project_path': " + conversion("type")),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
async def test_argument_errors_are_raised_by_the_call(pelorin_remote, gateway, call, message):
    gateway.respond = succeed
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    with pytest.raises(TypeError) as caught:
        call(system)
    assert str(caught.value) == message
    # Nothing was started: the next operation is the connection's first request.
    await system.query_system_info()
    assert [r["request_id"] for r in gateway.connections[0].requests] == [0]


async def test_a_lone_surrogate_raises_the_interpreters_encode_error(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    for call in (lambda: system.start_script("\udc80"), lambda: system.play_sequence(project_path="a\ud800")):
        with pytest.raises(UnicodeEncodeError):
            call()


async def test_methods_need_a_running_loop(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, TOKEN)

    def call_without_loop():
        with pytest.raises(RuntimeError, match="no running event loop"):
            system.start_script("s")

    await asyncio.to_thread(call_without_loop)
    await asyncio.sleep(0.1)
    assert gateway.connections[0].requests == []
    # The call that never started holds nothing up.
    gateway.respond = succeed
    assert (await system.stop_script("s")).status == "RUNNING"
    assert [r["request_id"] for r in gateway.connections[0].requests] == [0]
