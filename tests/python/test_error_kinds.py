"""The kinds of PelorinError: each failure raises the subclass of its kind,
with its text and __cause__ as before, the kind's attributes and its note in
plain words, redacted like the text, and pickles with them."""

from __future__ import annotations

import asyncio
import json
import pickle
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

from gateway import Close, Drop, Gateway, gateway_error, graphql_response, refused_url

TOKEN = "tok-5b2e77"
NO_RESPONSE = "unknown: no response"
GONE = "message sending error, reason: send failed because receiver is gone"
APPLICATION_CLOSE = "the connection was closed by the application"
SENT = "the request had been sent, so the gateway may have acted on it"
NEVER_SENT = "the request was never sent, so the gateway did not see it"
TRIED_LOOPBACK = "while connecting to host 127.0.0.1, port ..."


async def failure_of(awaitable):
    import pelorin_remote

    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await asyncio.wait_for(awaitable, 10)
    return caught.value


async def call_failure(pelorin_remote, respond, call=lambda system: system.query_system_info()):
    """The failure of one call on a connection to a gateway that answers with `respond`."""
    with Gateway(respond=respond) as gateway:
        system = await pelorin_remote.connect(gateway.url, TOKEN)
        try:
            return await failure_of(call(system))
        finally:
            await system.close()


async def connect_failure(pelorin_remote, url, **options):
    return await failure_of(pelorin_remote.connect(url, TOKEN, **options))


async def after_close(pelorin_remote, waiting: bool):
    """A call that was waiting when close() came, or one made after it."""
    with Gateway() as gateway:
        system = await pelorin_remote.connect(gateway.url, TOKEN)
        [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
        if not waiting:
            await system.close()
            return await failure_of(system.query_system_info())
        call = system.query_system_info()
        await asyncio.to_thread(connection.wait_requests, 1)
        await system.close()
        return await failure_of(call)


async def handshake_refused(pelorin_remote):
    with Gateway(handshake=401) as gateway:
        return await connect_failure(pelorin_remote, gateway.url)


async def handshake_never_answered(pelorin_remote):
    with Gateway(handshake="never") as gateway:
        return await connect_failure(pelorin_remote, gateway.url, open_timeout=0.2)


GRAPHQL_ERRORS = [
    {"message": f"unknown script {TOKEN}", "locations": [{"line": 2, "column": 5}],
     "path": ["manuallyTriggerScript", 0], "extensions": {"code": "NOT_FOUND", TOKEN: [1, {"x": TOKEN}]}},
    {"message": "second"},
]


@dataclass
class Kind:
    name: str  # the class
    fail: Callable[[Any], Any]  # pelorin_remote -> awaitable of the failure
    text: str  # str(error): all of it, or its start when it ends with "..."
    attributes: dict = field(default_factory=dict)
    cause: str | None = None  # the start of str(__cause__)
    note: str | None = None  # its one note, as `text`; None for no __notes__


KINDS = [
    Kind("ConnectError", lambda m: connect_failure(m, refused_url()),
         "Communication error: IO error: Connection refused", {"host": "127.0.0.1"}, note=TRIED_LOOPBACK),
    Kind("ConnectError", handshake_refused, "Communication error: HTTP error: 401 Unauthorized",
         {"host": "127.0.0.1"}, note=TRIED_LOOPBACK),
    # Nothing was tried: no place, no note.
    Kind("InvalidURL", lambda m: connect_failure(m, "ws://127.0.0.1:99999/"),
         "Communication error: URL error: invalid port number 99999 (0 to 65535)", {"host": None, "port": None}),
    Kind("InvalidURL", lambda m: connect_failure(m, "http://127.0.0.1/"),
         "Communication error: URL error: URL scheme not supported", {"host": None, "port": None}),
    Kind("InvalidURL", lambda m: connect_failure(m, "ws://[::1/"), "Communication error: HTTP format error: ...",
         {"host": None, "port": None}),
    Kind("OpenTimeout", handshake_never_answered,
         "Communication error: open timeout: the connection was not opened within 0.2 s", {"host": "127.0.0.1"},
         note=TRIED_LOOPBACK),
    Kind("GatewayError", lambda m: call_failure(m, lambda r, c: gateway_error(r, f"unauthorized: {TOKEN} expired")),
         "unauthorized: [redacted] expired", {"message": "unauthorized: [redacted] expired"}),
    Kind("GraphQLError", lambda m: call_failure(m, lambda r, c: graphql_response(r, errors=GRAPHQL_ERRORS)),
         "GraphQL errors: [Error { message: \"unknown script [redacted]\", ...",
         {"errors": (
             {"message": "unknown script [redacted]", "locations": [{"line": 2, "column": 5}],
              "path": ["manuallyTriggerScript", 0],
              "extensions": {"code": "NOT_FOUND", "[redacted]": [1, {"x": "[redacted]"}]}},
             {"message": "second", "locations": None, "path": None, "extensions": None},
         )}, note="GraphQL errors: unknown script [redacted] (at manuallyTriggerScript[0]); second"),
    # Keys repeated inside the extensions: the last value, once, as json.loads gives it.
    Kind("GraphQLError", lambda m: call_failure(m, lambda r, c: json.dumps(graphql_response(
             r, errors=[{"message": "m", "extensions": {"code": "A", "deep": {"k": 1}}}]))
             .replace('"code": "A"', '"code": "A", "code": "B"').replace('"k": 1', '"k": 1, "k": 2')),
         "GraphQL errors: [Error { message: \"m\", ...",
         {"errors": ({"message": "m", "locations": None, "path": None,
                      "extensions": {"code": "B", "deep": {"k": 2}}},)}, note="GraphQL error: m"),
    Kind("GraphQLError", lambda m: call_failure(m, lambda r, c: graphql_response(r, errors=[])),
         "GraphQL errors: []", {"errors": ()}, note="GraphQL errors: (none given)"),
    Kind("ProtocolError", lambda m: call_failure(m, lambda r, c: graphql_response(r, data=None)),
         "GraphQL response contained no data"),
    Kind("ProtocolError", lambda m: call_failure(m, lambda r, c: graphql_response(r, data={"manuallyTriggerScript": {}}),
                                                 lambda system: system.start_script("s")),
         "GraphQL response contained no script object"),
    Kind("ProtocolError", lambda m: call_failure(m, lambda r, c: graphql_response(r, data={"system": 5})),
         "message decode error, reason: ..."),
    # An answer with neither a result nor an error: the connection goes on.
    Kind("ProtocolError",
         lambda m: call_failure(m, lambda r, c: {"type": "graphql_response", "request_id": r["request_id"]}),
         NO_RESPONSE),
    Kind("ConnectionClosed", lambda m: call_failure(m, lambda r, c: Close(4000, f"maintenance {TOKEN}")), NO_RESPONSE,
         {"reason": 'the gateway closed the connection with code 4000 and reason "maintenance [redacted]"',
          "code": 4000, "sent": True},
         cause='the gateway closed the connection with code 4000 and reason "maintenance [redacted]"',
         note='the connection ended: the gateway closed the connection with code 4000 and reason '
              f'"maintenance [redacted]" (close code 4000: private use); {SENT}'),
    Kind("ConnectionClosed", lambda m: call_failure(m, lambda r, c: Drop()), NO_RESPONSE,
         {"code": None, "sent": True}, cause="the connection failed: ", note="the connection ended: the connection failed: ..."),
    Kind("ConnectionClosed", lambda m: call_failure(m, lambda r, c: "not json"), NO_RESPONSE,
         {"code": None, "sent": True}, cause="message decode error, reason: ",
         note="the connection ended: message decode error, reason: ..."),
    Kind("ConnectionClosed", lambda m: after_close(m, waiting=True), NO_RESPONSE,
         {"reason": APPLICATION_CLOSE, "code": None, "sent": True}, cause=APPLICATION_CLOSE,
         note=f"the connection ended: {APPLICATION_CLOSE}; {SENT}"),
    Kind("ConnectionClosed", lambda m: after_close(m, waiting=False), GONE,
         {"reason": APPLICATION_CLOSE, "code": None, "sent": False}, cause=APPLICATION_CLOSE,
         note=f"the connection ended: {APPLICATION_CLOSE}; {NEVER_SENT}"),
]

BASES = {
    "ConnectError": (ConnectionError,),
    "InvalidURL": (ConnectionError, ValueError),
    "OpenTimeout": (ConnectionError, TimeoutError),
    "ConnectionClosed": (ConnectionError,),
    "GatewayError": (),
    "GraphQLError": (),
    "ProtocolError": (),
}
OTHERS = (ConnectionError, ValueError, TimeoutError)


def matches(text: str, expected: str) -> bool:
    return text.startswith(expected[:-3]) if expected.endswith("...") else text == expected


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: f"{k.name}:{k.text[:40]}")
async def test_each_failure_raises_its_kind(pelorin_remote, kind):
    error = await kind.fail(pelorin_remote)
    cls = getattr(pelorin_remote, kind.name)
    assert type(error) is cls
    assert cls.__module__ == "pelorin_remote" and cls.__name__ == kind.name
    assert isinstance(error, pelorin_remote.PelorinError)
    for base in OTHERS:
        assert isinstance(error, base) == (base in BASES[kind.name]), base
    assert matches(str(error), kind.text), str(error)
    assert error.args == (str(error),)
    assert TOKEN not in repr(vars(error))

    # The cause is a plain PelorinError, as it always was.
    if kind.cause is None:
        assert error.__cause__ is None
    else:
        assert type(error.__cause__) is pelorin_remote.PelorinError
        assert str(error.__cause__).startswith(kind.cause)
    if kind.name == "ConnectionClosed":
        assert error.reason == (str(error.__cause__) if error.__cause__ else None)
    for name, value in kind.attributes.items():
        assert getattr(error, name) == value, name
    # The note adds to the text, args and cause checked above.
    if kind.note is None:
        assert not hasattr(error, "__notes__")
    else:
        [note] = error.__notes__
        assert matches(note, kind.note), note

    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(error, protocol))
        assert type(copy) is cls
        assert (copy.args, str(copy), vars(copy)) == (error.args, str(error), vars(error))


# (URL, class, host, port tried), "{listening}" a gateway's port and "{refused}" one where nothing listens: the
# URL's host as written (not what it resolved to), the port it names or the scheme's. The "http" URL fails only
# once TCP is connected, so it tried a place; a URL that can't be used tried none.
WHERE_TRIED = [
    ("ws://127.0.0.1:{refused}/", "ConnectError", "127.0.0.1", "{refused}"),
    ("ws://localhost:{refused}/", "ConnectError", "localhost", "{refused}"),
    ("ws://[::1]:{refused}/x", "ConnectError", "::1", "{refused}"),
    ("http://127.0.0.1:{listening}/", "InvalidURL", "127.0.0.1", "{listening}"),
    ("wss://127.0.0.1/", "ConnectError", "127.0.0.1", "443"),
    ("ws://127.0.0.1:99999/", "InvalidURL", None, None),
]


async def test_connect_errors_name_where_they_tried(pelorin_remote):
    with Gateway() as gateway:
        ports = {"listening": gateway.url.rsplit(":", 1)[1], "refused": refused_url().rsplit(":", 1)[1]}
        for url, cls, host, port in WHERE_TRIED:
            url = url.format(**ports)
            port = port and int(port.format(**ports))
            error = await connect_failure(pelorin_remote, url, open_timeout=5)
            assert type(error).__name__ == cls, url
            assert (error.host, error.port) == (host, port), url
            if host is None:
                assert not hasattr(error, "__notes__"), url
            else:
                assert error.__notes__ == [f"while connecting to host {host}, port {port}"], url
            copy = pickle.loads(pickle.dumps(error))
            assert (copy.host, copy.port, vars(copy)) == (host, port, vars(error))


async def test_graphql_note_names_each_path(pelorin_remote):
    # Keys joined by dots, indices in brackets, an empty path left out; as the command line prints them.
    errors = [{"message": "a", "path": [0, "name"]}, {"message": "b", "path": []},
              {"message": "c", "path": ["system", 1, 2, "x"]}, {"message": "d", "path": ["", "k"]}]
    error = await call_failure(pelorin_remote, lambda r, c: graphql_response(r, errors=errors))
    assert error.__notes__ == ["GraphQL errors: a (at [0].name); b; c (at system[1][2].x); d (at k)"]


# The close code, its name: the registered ones, and the ranges of the rest.
CLOSE_CODES = [
    (1000, "normal closure"),
    (1001, "going away"),
    (1008, "policy violation"),
    (1011, "internal error"),
    (1013, "try again later"),
    (3003, "forbidden"),
    (3500, "registered for libraries and applications"),
    (4999, "private use"),
]


async def test_a_closed_connection_names_its_close_code(pelorin_remote):
    for code, name in CLOSE_CODES:
        error = await call_failure(pelorin_remote, lambda r, c: Close(code, ""))
        assert error.code == code
        assert error.__notes__ == [f"the connection ended: the gateway closed the connection with code {code} "
                                   f"(close code {code}: {name}); {SENT}"]


def test_classes_and_their_bases(pelorin_remote):
    PelorinError = pelorin_remote.PelorinError
    assert PelorinError.__module__ == "pelorin" and PelorinError.__bases__ == (Exception,)
    ConnectError = pelorin_remote.ConnectError
    expected = {
        "ConnectError": (PelorinError, ConnectionError),
        "InvalidURL": (ConnectError, ValueError),
        "OpenTimeout": (ConnectError, TimeoutError),
        "ConnectionClosed": (PelorinError, ConnectionError),
        "GatewayError": (PelorinError,),
        "GraphQLError": (PelorinError,),
        "ProtocolError": (PelorinError,),
    }
    for name, bases in expected.items():
        cls = getattr(pelorin_remote, name)
        assert cls.__bases__ == bases, name
        assert cls.__doc__, name
        # Made by a program too: the text stays the one argument.
        made = cls("text")
        assert (str(made), made.args) == ("text", ("text",))
        assert type(pickle.loads(pickle.dumps(made))) is cls
    # A plain PelorinError still pickles through the module's function.
    assert pickle.dumps(PelorinError("x")).count(b"_restore_error") == 1
    assert issubclass(pelorin_remote.InternalError, BaseException)
    assert not issubclass(pelorin_remote.InternalError, Exception)
    assert pelorin_remote.OperationCrashError.__bases__ == (Exception,)


def test_a_call_on_an_object_inherited_through_fork_is_connection_closed(module_env):
    script = textwrap.dedent(
        """
        import asyncio, os, sys
        sys.path[:0] = os.environ["PYTHONPATH"].split(os.pathsep)
        import pelorin_remote
        from gateway import Gateway

        async def connect(url):
            return await pelorin_remote.connect(url, "t")

        with Gateway() as gateway:
            system = asyncio.run(connect(gateway.url))
            pid = os.fork()
            if pid == 0:
                async def child():
                    try:
                        await asyncio.wait_for(system.query_system_info(), 5)
                    except pelorin_remote.ConnectionClosed as error:
                        print(type(error).__name__, error.reason, error.code, error.sent, error.__cause__)
                        print(*error.__notes__)
                asyncio.run(child())
                sys.stdout.flush()
                os._exit(0)
            os.waitpid(pid, 0)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["ConnectionClosed None None False None", NEVER_SENT]
