"""Pelorin.set_auth_token(): later calls carry the new token, also with calls
in flight across the switch; its argument errors; every token the object has
carried kept out of failures, log lines and repr(); closed and inherited
objects."""

from __future__ import annotations

import asyncio
import logging
import subprocess
import sys
import textwrap
import traceback

import pytest

from catalogue import succeed
from gateway import Close, Delay, gateway_error, graphql_response
from log_records import Collected

OLD = "eyJhbGciOi.old-payload.c2ln"
NEW = "eyJhbGciOi.new-payload.c2ln"


class Text(str):
    pass


def tokens_sent(gateway) -> list:
    return [request["auth_token"] for request in gateway.connections[0].requests]


async def test_later_calls_carry_each_new_token(pelorin_remote, gateway):
    gateway.respond = succeed
    system = await pelorin_remote.connect(gateway.url, OLD)
    await system.query_system_info()
    # Any str goes as it is, as connect() takes its token.
    replacements = [NEW, Text("sub-class"), 'é€😀 "q" \\ \n\x00', "", NEW]
    for token in replacements[:-1]:
        assert system.set_auth_token(token) is None
        await system.start_script("s")
    system.set_auth_token(token=replacements[-1])
    await system.play_sequence("p")
    assert tokens_sent(gateway) == [OLD, *replacements]
    assert len(gateway.connections) == 1


async def test_calls_in_flight_across_the_switches_complete_and_later_ones_carry_the_new_token(
        pelorin_remote, gateway):
    # The answers come late, so that calls wait for their turn while the
    # token changes.
    gateway.respond = lambda request, connection: Delay(0.01, succeed(request))
    tokens = [f"{OLD}-{k}" for k in range(6)]
    system = await pelorin_remote.connect(gateway.url, tokens[0])
    calls, current_at_call = [], []
    for k in range(1, len(tokens)):
        for _ in range(3):
            calls.append(system.query_system_info())
            current_at_call.append(k - 1)
        await asyncio.sleep(0.005)
        system.set_auth_token(tokens[k])
    calls.append(system.query_system_info())
    current_at_call.append(len(tokens) - 1)
    results = await asyncio.wait_for(asyncio.gather(*calls), 10)
    assert all(info.serial for info in results)
    # Requests go in the order of the calls: each carries the token of its
    # call's time or a later one, never an earlier one.
    carried = [tokens.index(token) for token in tokens_sent(gateway)]
    assert len(carried) == len(calls)
    assert all(used >= at_call for used, at_call in zip(carried, current_at_call)), carried
    assert carried == sorted(carried)
    assert carried[-1] == len(tokens) - 1


def conversion(type_name):
    return f"argument 'token': '{type_name}' object cannot be converted to 'str'"


# (call, exception class, its text or None), as every method binds its arguments.
ARGUMENT_ERRORS = [
    (lambda p: p.set_auth_token(), TypeError, "Pelorin.set_auth_token() missing 1 required positional argument: 'token'"),
    (lambda p: p.set_auth_token("a", "b"), TypeError,
     "Pelorin.set_auth_token() takes 1 positional arguments but 2 were given"),
    (lambda p: p.set_auth_token(auth_token="a"), TypeError,
     "Pelorin.set_auth_token() got an unexpected keyword argument 'auth_token'"),
    (lambda p: p.set_auth_token("a", token="b"), TypeError,
     "Pelorin.set_auth_token() got multiple values for argument 'token'"),
    (lambda p: p.set_auth_token(None), TypeError, conversion("NoneType")),
    (lambda p: p.set_auth_token(b"token"), TypeError, conversion("bytes")),
    (lambda p: p.set_auth_token(token=7), TypeError, conversion("int")),
    (lambda p: p.set_auth_token("a\udc80"), UnicodeEncodeError, None),
]


@pytest.mark.parametrize("call, error_class, text", ARGUMENT_ERRORS)
async def test_argument_errors_change_nothing(pelorin_remote, gateway, call, error_class, text):
    gateway.respond = succeed
    system = await pelorin_remote.connect(gateway.url, OLD)
    with pytest.raises(error_class) as caught:
        call(system)
    if text is not None:
        assert str(caught.value) == text
    await system.query_system_info()
    assert tokens_sent(gateway) == [OLD]


def failure_texts(error: BaseException) -> list:
    """Every text a failure shows: its own, its cause's, and its traceback's."""
    texts = [str(error), repr(error), repr(error.args), "".join(traceback.format_exception(error))]
    if error.__cause__ is not None:
        texts += [str(error.__cause__), repr(error.__cause__)]
    return texts


# The gateway, after the switch, echoes the old token (and the new one).
ECHOES = [
    (lambda r: gateway_error(r, f"{OLD} expired, now {NEW}"), "text", "[redacted] expired, now [redacted]"),
    (lambda r: graphql_response(r, errors=[{"message": f"not {OLD}", "path": [NEW]}]), "text",
     'GraphQL errors: [Error { message: "not [redacted]", locations: None, path: Some([Key("[redacted]")]), '
     "extensions: None }]"),
    (lambda r: Close(4000, f"{OLD}!{NEW}"), "cause",
     'the gateway closed the connection with code 4000 and reason "[redacted]![redacted]"'),
]


@pytest.mark.parametrize("reply, where, shown", ECHOES)
async def test_no_failure_shows_the_old_or_the_new_token(pelorin_remote, gateway, reply, where, shown):
    system = await pelorin_remote.connect(gateway.url, OLD)
    system.set_auth_token(NEW)
    gateway.respond = lambda request, connection: reply(request)
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await system.query_system_info()
    assert tokens_sent(gateway) == [NEW]
    error = caught.value
    assert not [text for text in failure_texts(error) if OLD in text or NEW in text]
    assert (str(error) if where == "text" else str(error.__cause__)) == shown


async def test_no_log_line_shows_the_old_or_the_new_token(pelorin_remote, gateway):
    logger = logging.getLogger("pelorin_remote")
    handler, level = Collected(), logger.level
    logger.addHandler(handler)
    logger.setLevel(5)  # trace: every message sent and received
    try:
        # The gateway echoes each request's token, and the old one too.
        gateway.respond = lambda request, connection: gateway_error(request, f"{request['auth_token']} after {OLD}")
        system = await pelorin_remote.connect(gateway.url, OLD)
        with pytest.raises(pelorin_remote.GatewayError):
            await system.query_system_info()
        system.set_auth_token(NEW)
        with pytest.raises(pelorin_remote.GatewayError):
            await system.query_system_info()
        assert tokens_sent(gateway) == [OLD, NEW]
        deadline = asyncio.get_running_loop().time() + 2
        received = lambda: [r for r in handler.records if "Received message" in r.getMessage()]  # noqa: E731
        while len(received()) < 2 and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.01)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    lines = [r.getMessage() for r in handler.records]
    assert len(received()) == 2, lines
    assert len([line for line in lines if "Sending message" in line and "<redacted>" in line]) == 2, lines
    assert not [line for line in lines if "payload" in line]


async def test_repr_hides_every_token(pelorin_remote, gateway):
    system = await pelorin_remote.connect(f"{gateway.url}/{OLD}/{NEW}", OLD)
    assert repr(system) == f"<Pelorin ws://127.0.0.1:{gateway.port}/[redacted]/{NEW} open>"
    system.set_auth_token(NEW)
    assert repr(system) == f"<Pelorin ws://127.0.0.1:{gateway.port}/[redacted]/[redacted] open>"


async def test_a_closed_object_takes_a_token_and_its_calls_fail_when_awaited(pelorin_remote, gateway):
    gateway.respond = succeed
    system = await pelorin_remote.connect(gateway.url, OLD)
    await system.close()
    assert system.set_auth_token(NEW) is None
    call = system.query_system_info()
    with pytest.raises(pelorin_remote.ConnectionClosed) as caught:
        await call
    assert caught.value.sent is False
    assert gateway.connections[0].requests == []


def test_an_inherited_object_takes_a_token_and_changes_nothing(module_env):
    script = textwrap.dedent(
        """
        import asyncio, os, sys
        sys.path[:0] = os.environ["PYTHONPATH"].split(os.pathsep)
        import pelorin_remote
        from catalogue import succeed
        from gateway import Gateway

        async def connect(url):
            return await pelorin_remote.connect(url, "parent-token")

        with Gateway(respond=succeed) as gateway:
            system = asyncio.run(connect(gateway.url))
            pid = os.fork()
            if pid == 0:
                async def child():
                    print("child:", system.set_auth_token("child-token"))
                    try:
                        await asyncio.wait_for(system.query_system_info(), 5)
                    except pelorin_remote.ConnectionClosed as error:
                        print("child call:", type(error).__name__)
                asyncio.run(child())
                sys.stdout.flush()
                os._exit(0)
            _, status = os.waitpid(pid, 0)

            async def parent():
                await system.query_system_info()
            asyncio.run(parent())
            print("parent:", [r["auth_token"] for r in gateway.connections[0].requests], status)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "child: None",
        "child call: ConnectionClosed",
        "parent: ['parent-token'] 0",
    ]
