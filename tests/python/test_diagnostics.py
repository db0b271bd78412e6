"""What helps a user see what the client does: log lines in Python's
logging, the text form of a connected object, picklable errors, the
version, and the token kept out of every text."""

from __future__ import annotations

import asyncio
import logging
import pickle
import re
import subprocess
import sys
import textwrap
import traceback
from pathlib import Path

import pytest

from gateway import Close, Gateway, gateway_error, graphql_response
from log_records import Collected

ROOT = Path(__file__).resolve().parents[2]
TOKEN = "tok-3e1f9c"


@pytest.fixture
def collected():
    logger = logging.getLogger("pelorin_remote")
    handler = Collected()
    level = logger.level
    logger.addHandler(handler)
    yield logger, handler
    logger.removeHandler(handler)
    logger.setLevel(level)


async def wait_for_record(handler, predicate, timeout=2.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not any(predicate(r) for r in handler.records):
        assert asyncio.get_running_loop().time() < deadline, [r.getMessage() for r in handler.records]
        await asyncio.sleep(0.01)


# -- logging


async def test_log_lines_reach_pythons_logging_with_their_levels(pelorin_remote, gateway, collected):
    logger, handler = collected
    logger.setLevel(5)
    assert logging.getLevelName(5) == "TRACE"
    gateway.respond = lambda request, connection: Close(4000, "maintenance")
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    with pytest.raises(pelorin_remote.PelorinError):
        await system.query_system_info()
    await wait_for_record(handler, lambda r: r.levelno == logging.WARNING)
    await wait_for_record(handler, lambda r: r.levelname == "TRACE" and "Sending message" in r.getMessage())
    assert all(r.name == "pelorin_remote" for r in handler.records)
    warning = next(r for r in handler.records if r.levelno == logging.WARNING)
    assert 'ended: the gateway closed the connection with code 4000 and reason "maintenance"' in warning.getMessage()
    # The token never shows, trace included.
    assert not [r for r in handler.records if TOKEN in r.getMessage()]
    assert any("<redacted>" in r.getMessage() for r in handler.records)


async def test_levels_the_logger_is_not_enabled_for_are_not_forwarded(pelorin_remote, gateway, collected):
    logger, handler = collected
    logger.setLevel(logging.WARNING)
    gateway.respond = lambda request, connection: graphql_response(
        request, data={"system": {"serial": "s", "name": None, "version": "v"}})
    system = await pelorin_remote.connect(gateway.url, TOKEN)  # takes the level snapshot
    await system.query_system_info()
    gateway.respond = lambda request, connection: Close(4000, "maintenance")
    with pytest.raises(pelorin_remote.PelorinError):
        await system.query_system_info()
    await wait_for_record(handler, lambda r: r.levelno == logging.WARNING)
    assert not [r for r in handler.records if r.levelno < logging.WARNING]


def test_nothing_is_printed_unless_logging_is_configured(module_env):
    script = textwrap.dedent(
        """
        import asyncio, pelorin_remote
        from gateway import Close, Gateway

        async def main():
            with Gateway(respond=lambda r, c: Close(4000, "maintenance")) as gateway:
                system = await pelorin_remote.connect(gateway.url, "t")
                try:
                    await system.query_system_info()
                except pelorin_remote.PelorinError:
                    pass
                await asyncio.sleep(0.3)  # time enough for a line to be forwarded
        asyncio.run(main())
        print("done")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert (done.stdout, done.stderr) == ("done\n", "")


def test_log_forwarding_starts_at_a_later_connect_when_its_first_start_failed(module_env):
    # The forwarding thread can't be started at the first connect (which
    # succeeds all the same, the failure reported as unraisable); the next
    # connect starts it, and lines reach the logger.
    script = textwrap.dedent(
        """
        import asyncio, logging, sys, threading, pelorin_remote
        from gateway import Close, Gateway

        records = []
        class Collect(logging.Handler):
            def emit(self, record):
                records.append(record)
        logger = logging.getLogger("pelorin_remote")
        logger.addHandler(Collect())
        logger.setLevel(logging.WARNING)
        unraisable = []
        sys.unraisablehook = lambda report: unraisable.append(str(report.exc_value))

        def failing_start(self):
            raise RuntimeError("can't start new thread")

        async def main():
            with Gateway(respond=lambda r, c: Close(4000, "maintenance")) as gateway:
                real_start, threading.Thread.start = threading.Thread.start, failing_start
                try:
                    await pelorin_remote.connect(gateway.url, "t")
                finally:
                    threading.Thread.start = real_start
                assert unraisable == ["can't start new thread"], unraisable
                system = await pelorin_remote.connect(gateway.url, "t")
                try:
                    await system.query_system_info()
                except pelorin_remote.PelorinError:
                    pass
                deadline = asyncio.get_running_loop().time() + 5
                while not any(r.levelno == logging.WARNING for r in records):
                    assert asyncio.get_running_loop().time() < deadline, "no line was forwarded"
                    await asyncio.sleep(0.01)
        asyncio.run(main())
        print("forwarded")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "forwarded\n"


def test_a_forked_child_forwards_its_own_log_lines(module_env):
    # The parent's forwarding (its thread, its queue, the core's sink into
    # that queue) stays behind in a child; the child's first connect starts
    # its own, and the child's lines reach its logger.
    script = textwrap.dedent(
        """
        import asyncio, logging, os, pelorin_remote
        from gateway import Close, Gateway

        records = []
        class Collect(logging.Handler):
            def emit(self, record):
                records.append(record)
        logger = logging.getLogger("pelorin_remote")
        logger.addHandler(Collect())
        logger.setLevel(logging.WARNING)

        async def warned():
            with Gateway(respond=lambda r, c: Close(4000, "maintenance")) as gateway:
                system = await pelorin_remote.connect(gateway.url, "t")
                try:
                    await system.query_system_info()
                except pelorin_remote.PelorinError:
                    pass
                deadline = asyncio.get_running_loop().time() + 5
                while not any(r.levelno == logging.WARNING for r in records):
                    if asyncio.get_running_loop().time() > deadline:
                        return False
                    await asyncio.sleep(0.01)
                return True

        assert asyncio.run(warned()), "no line was forwarded in the parent"
        pid = os.fork()
        if pid == 0:
            records.clear()
            os._exit(0 if asyncio.run(warned()) else 1)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "child 0\n", done.stderr


# -- text forms, version


async def test_repr_of_a_connected_object(pelorin_remote, gateway):
    url = gateway.url.replace("ws://", f"ws://user:{TOKEN}@") + f"/gw/path?key={TOKEN}#frag"
    system = await pelorin_remote.connect(url, TOKEN)
    assert repr(system) == f"<Pelorin ws://127.0.0.1:{gateway.port}/gw/path open>"
    await system.close()
    assert repr(system) == f"<Pelorin ws://127.0.0.1:{gateway.port}/gw/path closed>"
    other = await pelorin_remote.connect(f"{gateway.url}/{TOKEN}/x", TOKEN)
    assert repr(other) == f"<Pelorin ws://127.0.0.1:{gateway.port}/[redacted]/x open>"


def test_version_is_the_packages(pelorin_remote):
    text = (ROOT / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"', text, re.MULTILINE).group(1)
    assert pelorin_remote.__version__ == version


# -- pickling


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pelorin_error_survives_pickle(pelorin_remote, protocol):
    for args in [("unknown: no response",), (), ("a", 2, None)]:
        error = pelorin_remote.PelorinError(*args)
        back = pickle.loads(pickle.dumps(error, protocol))
        assert type(back) is pelorin_remote.PelorinError and back.args == args
    assert pelorin_remote.PelorinError.__module__ == "pelorin"


async def test_a_failed_calls_error_crosses_process_pools(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    gateway.respond = lambda request, connection: gateway_error(request, "denied")
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await system.query_system_info()
    back = pickle.loads(pickle.dumps(caught.value))
    assert str(back) == "denied"


# -- the token in the gateway's texts


@pytest.mark.parametrize(
    "reply, text",
    [
        (lambda r: gateway_error(r, f"token {TOKEN} expired"), "token [redacted] expired"),
        (lambda r: graphql_response(r, errors=[{"message": f"bad {TOKEN}!"}]),
         'GraphQL errors: [Error { message: "bad [redacted]!", locations: None, path: None, extensions: None }]'),
    ],
)
async def test_the_token_never_shows_in_an_error_text(pelorin_remote, gateway, reply, text):
    gateway.respond = lambda request, connection: reply(request)
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await system.query_system_info()
    assert str(caught.value) == text


@pytest.mark.parametrize("reply, call, text, cause", [
    (lambda r: graphql_response(r, data=None), "query_system_info", "GraphQL response contained no data", None),
    (lambda r: graphql_response(r, data={"manuallyTriggerScript": {}}), "start_script",
     "GraphQL response contained no script object", None),
    (lambda r: Close(4000, "no response"), "query_system_info", "unknown: no response",
     'the gateway closed the connection with code 4000 and reason "no [redacted]"'),
], ids=["no data", "no script object", "closed"])
async def test_a_token_among_the_modules_own_words_leaves_them_whole(pelorin_remote, gateway, reply, call, text, cause):
    # Only what came from outside is redacted: the gateway's close reason,
    # not the module's fixed texts.
    gateway.respond = lambda request, connection: reply(request)
    system = await pelorin_remote.connect(gateway.url, "response")
    operation = getattr(system, call)
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await (operation("scripts/x") if call == "start_script" else operation())
    assert str(caught.value) == text
    assert (str(caught.value.__cause__) if cause else caught.value.__cause__) == cause


async def test_a_token_among_the_words_of_a_timeout_or_a_refusal_leaves_them_whole(pelorin_remote, gateway):
    with Gateway(handshake="never") as silent:
        with pytest.raises(pelorin_remote.OpenTimeout) as caught:
            await pelorin_remote.connect(silent.url, "connection", open_timeout=0.2)
    assert str(caught.value) == "Communication error: open timeout: the connection was not opened within 0.2 s"

    system = await pelorin_remote.connect(gateway.url, "receiver")
    await system.close()
    with pytest.raises(pelorin_remote.ConnectionClosed) as caught:
        await system.query_system_info()
    assert str(caught.value) == "message sending error, reason: send failed because receiver is gone"


def failure_texts(error: BaseException) -> list:
    """Every text a failure shows: its own, its arguments', its cause's, and
    the traceback that prints them all."""
    texts = [str(error), repr(error), repr(error.args), "".join(traceback.format_exception(error))]
    if error.__cause__ is not None:
        texts += [str(error.__cause__), repr(error.__cause__), repr(error.__cause__.args)]
    return texts


def graphql_errors(*errors: dict):
    return lambda request: graphql_response(request, errors=list(errors))


# Wherever a gateway puts the token: what the failure (its text, or the
# text of its __cause__, why the connection ended) shows instead.
TOKEN_PLACEMENTS = [
    ("graphql path", {}, graphql_errors({"message": "m", "path": ["system", TOKEN, 2]}), "text",
     'GraphQL errors: [Error { message: "m", locations: None, '
     'path: Some([Key("system"), Key("[redacted]"), Index(2)]), extensions: None }]'),
    ("extensions key", {}, graphql_errors({"message": "m", "extensions": {TOKEN: 1, f"{TOKEN}!": "k"}}), "text",
     'GraphQL errors: [Error { message: "m", locations: None, path: None, '
     'extensions: Some({"[redacted]": Number(1), "[redacted]!": String("k")}) }]'),
    ("extensions value", {}, graphql_errors({"message": "m", "extensions": {"why": ["x", {"deep": f"a{TOKEN}b"}]}}),
     "text",
     'GraphQL errors: [Error { message: "m", locations: None, path: None, '
     'extensions: Some({"why": Array [String("x"), Object {"deep": String("a[redacted]b")}]}) }]'),
    ("graphql message", {}, graphql_errors({"message": f"no {TOKEN}", "locations": [{"line": 1, "column": 2}]}),
     "text",
     'GraphQL errors: [Error { message: "no [redacted]", locations: Some([Location { line: 1, column: 2 }]), '
     "path: None, extensions: None }]"),
    # Split by escapes on the wire, whole once parsed.
    ("graphql message escaped", {},
     lambda r: '{"type":"graphql_response","request_id":%d,"data":{"data":null,"errors":[{"message":"%s"}]}}'
     % (r["request_id"], "".join(f"\\u{ord(c):04x}" for c in TOKEN)),
     "text", 'GraphQL errors: [Error { message: "[redacted]", locations: None, path: None, extensions: None }]'),
    ("gateway error text", {}, lambda r: gateway_error(r, f"{TOKEN} expired"), "text", "[redacted] expired"),
    ("decoded data", {}, lambda r: graphql_response(r, data={"system": TOKEN}), "text",
     'message decode error, reason: invalid type: string "[redacted]", expected struct '),
    ("close reason", {}, lambda r: Close(4000, f"bye {TOKEN}"), "cause",
     'the gateway closed the connection with code 4000 and reason "bye [redacted]"'),
    ("string request_id", {}, lambda r: {"type": "graphql_response", "request_id": TOKEN, "data": {"data": None}},
     "cause", 'message decode error, reason: message decode error, reason: invalid type: string "[redacted]", '
     "expected u64"),
    ("handshake reason phrase", {"handshake": (401, f"Go away {TOKEN}")}, None, "text",
     "Communication error: HTTP error: 401 Go away [redacted]"),
]


@pytest.mark.parametrize(
    "options, reply, where, shown", [pytest.param(*case[1:], id=case[0]) for case in TOKEN_PLACEMENTS])
async def test_the_token_never_shows_in_a_failure(pelorin_remote, options, reply, where, shown):
    with Gateway(respond=lambda request, connection: reply(request), **options) as gateway:
        with pytest.raises(pelorin_remote.PelorinError) as caught:
            system = await pelorin_remote.connect(gateway.url, TOKEN)
            await system.query_system_info()
    error = caught.value
    assert not [text for text in failure_texts(error) if TOKEN in text]
    text = str(error) if where == "text" else str(error.__cause__)
    assert text.startswith(shown), text
