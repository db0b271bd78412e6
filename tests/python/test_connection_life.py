"""The life of a connection on a real network: connect's keyword-only
options, the open timeout, keep-alive, close(), `async with`, why a
connection ended (the __cause__ of a failed call), ports out of range and
objects inherited through fork()."""

from __future__ import annotations

import asyncio
import json
import math
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from gateway import Close, Drop, Gateway, graphql_response

NO_RESPONSE = "unknown: no response"
GONE = "message sending error, reason: send failed because receiver is gone"
APPLICATION_CLOSE = "the connection was closed by the application"
INFO = {"system": {"serial": "SN-1", "name": "Hall", "version": "1.0"}}


def answer_info(request, connection):
    return graphql_response(request, data=INFO)


async def failure_of(awaitable):
    """The PelorinError an awaitable fails with (the test fails otherwise)."""
    import pelorin_remote

    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await awaitable
    return caught.value


# -- connect's options


@pytest.mark.parametrize(
    "options, error, text",
    [
        ({"open_timeout": "1"}, TypeError, "open_timeout must be an int, a float or None, not 'str'"),
        ({"ping_interval": True}, TypeError, "ping_interval must be an int, a float or None, not 'bool'"),
        ({"ping_timeout": 0}, ValueError, "ping_timeout must be a finite number greater than 0 or None, not 0"),
        ({"open_timeout": -1.5}, ValueError, "open_timeout must be a finite number greater than 0 or None, not -1.5"),
        ({"open_timeout": math.inf}, ValueError, "open_timeout must be a finite number greater than 0 or None, not inf"),
        ({"ping_interval": math.nan}, ValueError, "ping_interval must be a finite number greater than 0 or None, not nan"),
        ({"ping_interval": -(10**400)}, ValueError, "ping_interval must be a finite number greater than 0 or None"),
        ({"pong_timeout": 1}, TypeError, "connect() got an unexpected keyword argument 'pong_timeout'"),
        ({"verify": 1}, TypeError, "verify must be True, False or a path (str), not 'int'"),
        ({"verify": None}, TypeError, "verify must be True, False or a path (str), not 'NoneType'"),
        ({"verify": b"/ca.pem"}, TypeError, "verify must be True, False or a path (str), not 'bytes'"),
        ({"verify": "ca\0.pem"}, ValueError, "verify: embedded null character in path"),
        ({"max_message_size": 1024.0}, TypeError, "max_message_size must be an int, not 'float'"),
        ({"max_message_size": True}, TypeError, "max_message_size must be an int, not 'bool'"),
        ({"max_message_size": None}, TypeError, "max_message_size must be an int, not 'NoneType'"),
        ({"max_message_size": "1024"}, TypeError, "max_message_size must be an int, not 'str'"),
        ({"max_message_size": 0}, ValueError, "max_message_size must be an int greater than 0, not 0"),
        ({"max_message_size": -(10**400)}, ValueError, "max_message_size must be an int greater than 0, not -1000"),
        # The waits of `async for`, which never wait for ever.
        ({"reconnect_wait": None}, TypeError, "reconnect_wait must be an int or a float, not 'NoneType'"),
        ({"max_reconnect_wait": "60"}, TypeError, "max_reconnect_wait must be an int or a float, not 'str'"),
        ({"reconnect_wait": True}, TypeError, "reconnect_wait must be an int or a float, not 'bool'"),
        ({"reconnect_wait": 0}, ValueError, "reconnect_wait must be a finite number greater than 0, not 0"),
        ({"max_reconnect_wait": math.inf}, ValueError, "max_reconnect_wait must be a finite number greater than 0, not inf"),
        ({"max_reconnect_wait": -0.5}, ValueError, "max_reconnect_wait must be a finite number greater than 0, not -0.5"),
        ({"name": 1}, TypeError, "name must be a str or None, not 'int'"),
        ({"name": b"hall"}, TypeError, "name must be a str or None, not 'bytes'"),
        ({"name": ""}, ValueError, "name must not be empty"),
    ],
)
async def test_bad_options_raise_at_the_call(pelorin_remote, options, error, text):
    with pytest.raises(error) as caught:
        pelorin_remote.connect("ws://127.0.0.1:1", "token", **options)
    assert str(caught.value).startswith(text)


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (("ws://x", "t", 1.0), {}, "connect() takes 2 positional arguments but 3 were given"),
        (("ws://x", "t", 1.0), {"open_timeout": 1.0}, "connect() takes 2 positional arguments but 3 were given"),
        ((), {"open_timeout": 1.0}, "connect() missing 2 required positional arguments: 'url' and 'auth_token'"),
        (("ws://x",), {"ping_interval": None}, "connect() missing 1 required positional argument: 'auth_token'"),
        (("ws://x",), {"url": "ws://y", "ping_timeout": 1}, "connect() got multiple values for argument 'url'"),
    ],
)
async def test_argument_errors_keep_their_wording_beside_options(pelorin_remote, args, kwargs, text):
    with pytest.raises(TypeError) as caught:
        pelorin_remote.connect(*args, **kwargs)
    assert str(caught.value) == text


async def test_large_and_integer_bounds_are_accepted(pelorin_remote, gateway):
    gateway.respond = answer_info
    system = await pelorin_remote.connect(gateway.url, "t", open_timeout=10**400, ping_interval=1, ping_timeout=None)
    assert (await system.query_system_info()).serial == "SN-1"


async def test_a_message_over_max_message_size_ends_the_connection(pelorin_remote, gateway, loop_kind):
    padded = {"system": {**INFO["system"], "padding": "x" * 1000}}
    answer = json.dumps(graphql_response({"request_id": 0}, data=padded))
    limit = len(answer.encode())
    # The request ids count from 0, so every answer has the same size.
    gateway.respond = lambda request, connection: answer.replace('"request_id": 0', f'"request_id": {request["request_id"]}')
    within = await pelorin_remote.connect(gateway.url, "t", max_message_size=limit)
    assert (await within.query_system_info()).serial == "SN-1"
    await within.close()

    system = await pelorin_remote.connect(gateway.url, "t", max_message_size=limit - 1)
    error = await failure_of(system.query_system_info())
    cause = "the connection failed: The WebSocket message exceeded the locally configured limit"
    assert (str(error), str(error.__cause__)) == (NO_RESPONSE, cause)
    later = await failure_of(system.query_system_info())
    assert (str(later), str(later.__cause__)) == (GONE, cause)
    assert system.closed
    [_, connection] = await asyncio.to_thread(gateway.wait_connections, 2)
    assert await asyncio.to_thread(connection.wait_closed, 5)
    assert connection.close_code_received == 1009  # "message too big"


async def test_a_huge_max_message_size_is_no_limit_in_practice(pelorin_remote, gateway):
    gateway.respond = answer_info
    system = await pelorin_remote.connect(gateway.url, "t", max_message_size=10**400)
    assert (await system.query_system_info()).serial == "SN-1"


# -- open timeout


async def test_open_timeout_ends_an_unanswered_handshake(pelorin_remote, loop_kind):
    with Gateway(handshake="never") as gateway:
        started = time.monotonic()
        error = await failure_of(pelorin_remote.connect(gateway.url, "t", open_timeout=0.2))
        elapsed = time.monotonic() - started
        assert str(error) == "Communication error: open timeout: the connection was not opened within 0.2 s"
        assert 0.2 <= elapsed < 2
        # The attempt's socket is closed.
        [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
        assert await asyncio.to_thread(connection.wait_closed, 5)


async def test_without_open_timeout_connect_waits(pelorin_remote):
    with Gateway(handshake="never") as gateway:
        attempt = pelorin_remote.connect(gateway.url, "t", open_timeout=None)
        done, _ = await asyncio.wait([attempt], timeout=0.5)
        assert not done
        attempt.cancel()


async def test_a_slow_handshake_within_the_bound_connects(pelorin_remote):
    with Gateway(handshake_delay=0.2, respond=answer_info) as gateway:
        system = await pelorin_remote.connect(gateway.url, "t", open_timeout=5)
        assert (await system.query_system_info()).serial == "SN-1"


# -- keep-alive


async def test_keep_alive_ends_a_connection_whose_gateway_hangs(pelorin_remote, gateway, loop_kind):
    system = await pelorin_remote.connect(gateway.url, "t", ping_interval=0.1, ping_timeout=0.2)
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    waiting = system.query_system_info()
    await asyncio.to_thread(connection.wait_requests, 1)
    connection.freeze()
    started = time.monotonic()
    error = await failure_of(waiting)
    assert str(error) == NO_RESPONSE
    assert type(error.__cause__) is pelorin_remote.PelorinError
    assert str(error.__cause__) == "keep-alive timeout: no pong within 0.2 s"
    assert time.monotonic() - started < 2
    assert system.closed
    # Later calls fail at once, with the same cause.
    later = await asyncio.wait_for(failure_of(system.query_system_info()), 1)
    assert str(later) == GONE
    assert str(later.__cause__) == "keep-alive timeout: no pong within 0.2 s"


async def test_keep_alive_leaves_a_live_gateway_alone(pelorin_remote, gateway):
    gateway.respond = answer_info
    system = await pelorin_remote.connect(gateway.url, "t", ping_interval=0.05, ping_timeout=0.5)
    await asyncio.sleep(0.6)
    assert not system.closed
    assert (await system.query_system_info()).serial == "SN-1"


async def test_without_ping_timeout_a_hung_gateway_is_waited_for(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "t", ping_interval=0.05, ping_timeout=None)
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    connection.freeze()
    waiting = system.query_system_info()
    done, _ = await asyncio.wait([waiting], timeout=0.5)
    assert not done and not system.closed
    waiting.cancel()


# -- close() and async with


async def test_close_fails_waiting_and_queued_calls_and_sends_a_close_frame(pelorin_remote, gateway, loop_kind):
    system = await pelorin_remote.connect(gateway.url, "t")
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    waiting = system.query_system_info()
    queued = [system.start_script("s"), system.play_sequence("p")]
    await asyncio.to_thread(connection.wait_requests, 1)
    assert not system.closed

    await asyncio.wait_for(system.close(), 5)
    assert system.closed
    first = await failure_of(waiting)
    assert (str(first), str(first.__cause__)) == (NO_RESPONSE, APPLICATION_CLOSE)
    for call in queued:
        error = await failure_of(call)
        assert (str(error), str(error.__cause__)) == (GONE, APPLICATION_CLOSE)
    later = await failure_of(system.stop_script("s"))
    assert (str(later), str(later.__cause__)) == (GONE, APPLICATION_CLOSE)

    assert await asyncio.to_thread(connection.wait_closed, 5)
    assert connection.close_code_received == 1000
    # Only the first request ever reached the gateway.
    assert len(connection.requests) == 1
    # Again: harmless.
    assert await system.close() is None


async def test_close_waits_a_bounded_time_for_a_hung_gateway(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "t")
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    connection.freeze()
    started = time.monotonic()
    await asyncio.wait_for(system.close(), 10)
    assert 4 < time.monotonic() - started < 7
    # The socket is closed: the gateway, reading again, finds its end.
    connection.thaw()
    assert await asyncio.to_thread(connection.wait_closed, 5)


async def test_close_after_the_gateway_ended_the_connection(pelorin_remote, gateway):
    gateway.respond = lambda request, connection: Close(1001, "restart")
    system = await pelorin_remote.connect(gateway.url, "t")
    error = await failure_of(system.query_system_info())
    assert str(error.__cause__) == 'the gateway closed the connection with code 1001 and reason "restart"'
    assert system.closed
    await asyncio.wait_for(system.close(), 1)
    # The first reason stays.
    later = await failure_of(system.query_system_info())
    assert str(later.__cause__) == 'the gateway closed the connection with code 1001 and reason "restart"'


async def test_async_with_closes_on_exit_and_lets_exceptions_through(pelorin_remote, gateway, loop_kind):
    gateway.respond = answer_info
    async with await pelorin_remote.connect(gateway.url, "t") as system:
        assert type(system) is pelorin_remote.Pelorin
        assert (await system.query_system_info()).serial == "SN-1"
    assert system.closed
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    assert await asyncio.to_thread(connection.wait_closed, 5)

    with pytest.raises(KeyError):
        async with await pelorin_remote.connect(gateway.url, "t") as second:
            raise KeyError("mine")
    assert second.closed


async def test_closed_is_read_only_and_close_takes_no_arguments(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "t")
    with pytest.raises(AttributeError):
        system.closed = True
    with pytest.raises(TypeError, match=r"^Pelorin.close\(\) takes 0 positional arguments but 1 was given$"):
        system.close(1)


# -- why a connection ended


@pytest.mark.parametrize(
    "reply, first, cause",
    [
        (Close(4000, "maintenance"), NO_RESPONSE, 'the gateway closed the connection with code 4000 and reason "maintenance"'),
        (Close(1000, ""), NO_RESPONSE, "the gateway closed the connection with code 1000"),
        (Drop(), NO_RESPONSE, "the connection failed: "),
        ({"type": "graphql_response", "request_id": 99, "data": {"data": None}}, NO_RESPONSE,
         "message decode error, reason: Received message for unknown request"),
        ("not json", NO_RESPONSE, "message decode error, reason: "),
    ],
)
async def test_a_failed_call_says_why_the_connection_ended(pelorin_remote, gateway, reply, first, cause):
    gateway.respond = lambda request, connection: reply
    system = await pelorin_remote.connect(gateway.url, "t")
    error = await failure_of(system.query_system_info())
    assert str(error) == first
    assert type(error.__cause__) is pelorin_remote.PelorinError
    assert str(error.__cause__).startswith(cause)
    assert system.closed


async def test_errors_of_a_live_connection_have_no_cause(pelorin_remote, gateway):
    gateway.respond = lambda request, connection: {"type": "graphql_response", "request_id": request["request_id"]}
    system = await pelorin_remote.connect(gateway.url, "t")
    error = await failure_of(system.query_system_info())
    assert str(error) == NO_RESPONSE and error.__cause__ is None
    assert not system.closed


# -- abandoned requests


async def test_late_answers_to_abandoned_calls_are_dropped_and_the_connection_lives(pelorin_remote, gateway):
    from gateway import Delay

    # Requests 0 to 4 are answered too late for their callers; the rest at once.
    gateway.respond = lambda request, connection: (
        Delay(0.3, answer_info(request, connection)) if request["request_id"] < 5 else answer_info(request, connection))
    system = await pelorin_remote.connect(gateway.url, "t")
    for _ in range(5):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(system.query_system_info(), 0.02)
    await asyncio.sleep(0.5)  # every late answer has arrived
    assert not system.closed
    assert (await system.query_system_info()).serial == "SN-1"


# -- ports


@pytest.mark.parametrize("port", ["103845", "65536", "99999999999999999999"])
async def test_a_port_out_of_range_fails_before_connecting(pelorin_remote, port):
    # The port 103845 would wrap to (103845 % 65536): nothing may arrive there.
    wrapped = int(port) % 65536
    listener = socket.socket()
    try:
        listener.bind(("127.0.0.1", wrapped))
        listener.listen()
        listener.setblocking(False)
    except OSError:
        listener.close()
        listener = None
    try:
        error = await failure_of(pelorin_remote.connect(f"ws://127.0.0.1:{port}/x", "secret"))
        assert str(error) == f"Communication error: URL error: invalid port number {port} (0 to 65535)"
        if listener is not None:
            with pytest.raises(BlockingIOError):
                listener.accept()
    finally:
        if listener is not None:
            listener.close()


@pytest.mark.parametrize(
    "answer, text",
    [
        (b"garbage here\r\n\r\n", "Communication error: WebSocket protocol error: "),
        (b"HTTP/1.1 101 Switching Protocols\r\nbad header line\r\n\r\n",
         "Communication error: WebSocket protocol error: "),
    ],
)
async def test_a_handshake_answer_that_is_not_http_is_a_protocol_error(pelorin_remote, answer, text):
    async def answer_badly(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        writer.write(answer)
        await writer.drain()
        await reader.read()
        writer.close()

    server = await asyncio.start_server(answer_badly, "127.0.0.1", 0)
    async with server:
        port = server.sockets[0].getsockname()[1]
        error = await failure_of(pelorin_remote.connect(f"ws://127.0.0.1:{port}/", "t", open_timeout=5))
    assert str(error).startswith(text) and len(str(error)) > len(text), str(error)


async def test_an_empty_port_means_port_80(pelorin_remote):
    accepted = asyncio.get_running_loop().create_future()

    def note(reader, writer):
        if not accepted.done():
            accepted.set_result(True)
        writer.close()

    try:
        server = await asyncio.start_server(note, "127.0.0.1", 80)
    except OSError:
        pytest.skip("port 80 can't be listened on here")
    async with server:
        attempt = asyncio.ensure_future(pelorin_remote.connect("ws://127.0.0.1:/", "t", open_timeout=2))
        assert await asyncio.wait_for(accepted, 2)
        with pytest.raises(pelorin_remote.PelorinError):
            await attempt


# -- fork


def test_an_object_inherited_through_fork_fails_at_once(module_env):
    script = textwrap.dedent(
        """
        import asyncio, os, sys
        sys.path[:0] = os.environ["PYTHONPATH"].split(os.pathsep)
        import pelorin_remote
        from gateway import Gateway, graphql_response

        INFO = {"system": {"serial": "SN-1", "name": None, "version": "1"}}

        async def connect(url):
            return await pelorin_remote.connect(url, "t")

        with Gateway(respond=lambda r, c: graphql_response(r, data=INFO)) as gateway:
            system = asyncio.run(connect(gateway.url))
            pid = os.fork()
            if pid == 0:
                async def child():
                    try:
                        await asyncio.wait_for(system.query_system_info(), 5)
                    except pelorin_remote.PelorinError as error:
                        print("child:", error)
                    await asyncio.wait_for(system.close(), 5)
                    print("child closed:", system.closed)
                asyncio.run(child())
                sys.stdout.flush()
                os._exit(0)
            _, status = os.waitpid(pid, 0)

            async def parent():
                info = await system.query_system_info()
                print("parent:", info.serial, system.closed)
            asyncio.run(parent())
            print("child status:", status)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "child: the connection belongs to the process that opened it: this object was inherited through fork()",
        "child closed: True",
        "parent: SN-1 False",
        "child status: 0",
    ]
