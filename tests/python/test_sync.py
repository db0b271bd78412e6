"""pelorin_remote.sync: the blocking API over the native runtime. Its calls
give the async API's results and errors, keep the connection's order of
calls across threads, leave an event loop of another thread running, and
end on their timeout or Ctrl-C as a cancelled awaitable ends."""

from __future__ import annotations

import asyncio
import importlib
import inspect
import math
import os
import pydoc
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from catalogue import PLAY, SYSTEM_INFO, TRIGGER, path_of, succeed
from conftest import wait_until
from gateway import Close, Delay, Gateway, gateway_error, graphql_response, refused_url

TOKEN = "tok-5a1c"


@pytest.fixture(scope="session")
def sync(pelorin_remote):
    return importlib.import_module("pelorin_remote.sync")


def test_the_calls_return_the_result_classes_and_with_closes(pelorin_remote, sync, gateway):
    gateway.respond = succeed
    with sync.connect(gateway.url, TOKEN) as system:
        assert isinstance(system, sync.Pelorin) and not system.closed
        info = system.query_system_info()
        started = system.start_script("s/a", timeout=5)
        stopped = system.stop_script("s/a", 2.5)
        sequence = system.play_sequence("p/b")
    assert system.closed
    assert (type(info), info.serial, info.name) == (pelorin_remote.PelorinSystemInfo, "X100", "Stage")
    assert (type(started), started.status) == (pelorin_remote.Script, "RUNNING")
    assert type(stopped) is pelorin_remote.Script
    assert (type(sequence), sequence.id) == (pelorin_remote.PlayingSequence, "7")
    requests = gateway.connections[0].requests
    assert [(r["document"], path_of(r), r["auth_token"]) for r in requests] == [
        (SYSTEM_INFO, "", TOKEN), (TRIGGER, "s/a", TOKEN), (TRIGGER, "s/a", TOKEN), (PLAY, "p/b", TOKEN)]
    assert gateway.connections[0].wait_closed()
    assert gateway.connections[0].close_frame_received
    system.close()  # again: harmless


def test_set_auth_token_applies_to_the_next_call(sync, gateway):
    gateway.respond = succeed
    with sync.connect(gateway.url, TOKEN) as system:
        system.set_auth_token("tok-next")
        system.query_system_info()
    assert gateway.connections[0].requests[0]["auth_token"] == "tok-next"


def test_connect_takes_the_async_connects_parameters(pelorin_remote, sync):
    # All but those of reconnecting: it never reconnects.
    native = inspect.signature(pelorin_remote._native.connect).parameters
    blocking = inspect.signature(sync.connect).parameters
    assert [(p.name, p.kind, p.default) for p in blocking.values()] == [
        (p.name, p.kind, p.default) for p in native.values() if p.name not in pelorin_remote._native._reconnect_options]


def test_help_shows_no_private_names(pelorin_remote, sync):
    for cls in (sync.Pelorin, pelorin_remote.Pelorin):
        text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
        assert "_blocking" not in text


# -- the same errors as the async API


def failure(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001  (the test compares what comes)
        return error
    raise AssertionError("no exception")


def async_failure(coroutine_function):
    async def run():
        try:
            await coroutine_function()
        except Exception as error:  # noqa: BLE001
            return error
        raise AssertionError("no exception")
    return asyncio.run(run())


def described(error):
    details = {name: getattr(error, name) for name in ("reason", "code", "sent", "message", "errors")
               if hasattr(error, name)}
    cause = error.__cause__
    return type(error), str(error), details, (type(cause), str(cause)) if cause else None


CALL_FAILURES = {
    "gateway error": lambda request, connection: gateway_error(request, "token expired"),
    "graphql errors": lambda request, connection: graphql_response(
        request, data=None, errors=[{"message": "no such script", "path": ["script"]}]),
    "closed by the gateway": lambda request, connection: Close(4000, "maintenance"),
}


@pytest.mark.parametrize("respond", CALL_FAILURES.values(), ids=CALL_FAILURES.keys())
def test_a_failed_call_raises_what_the_awaitable_raises(pelorin_remote, sync, respond):
    with Gateway(respond=respond) as gateway:
        async def awaited():
            system = await pelorin_remote.connect(gateway.url, TOKEN)
            try:
                await system.start_script("s")
            finally:
                await system.close()

        expected = async_failure(awaited)
        with sync.connect(gateway.url, TOKEN) as system:
            error = failure(lambda: system.start_script("s"))
            # After the gateway's close frame, so does a later call.
            later = failure(lambda: system.query_system_info()) if system.closed else None
    assert isinstance(error, pelorin_remote.PelorinError)
    assert described(error) == described(expected)
    if later is not None:
        assert type(later) is pelorin_remote.ConnectionClosed and later.sent is False


CONNECT_FAILURES = {
    "invalid URL": ("http://127.0.0.1/", {}),
    "refused": (None, {}),
    "open timeout": ("never", {"open_timeout": 0.2}),
}


@pytest.mark.parametrize("target, options", CONNECT_FAILURES.values(), ids=CONNECT_FAILURES.keys())
def test_a_failed_connect_raises_what_the_async_connect_raises(pelorin_remote, sync, target, options):
    with Gateway(handshake="never") as silent:
        url = {None: refused_url(), "never": silent.url}.get(target, target)
        expected = async_failure(lambda: pelorin_remote.connect(url, TOKEN, **options))
        error = failure(lambda: sync.connect(url, TOKEN, **options))
    assert isinstance(error, pelorin_remote.ConnectError)
    assert described(error) == described(expected)


def test_argument_errors_are_the_async_apis(pelorin_remote, sync, gateway):
    gateway.respond = succeed
    expected = failure(lambda: pelorin_remote.connect(gateway.url, TOKEN, ping_interval=True))
    assert described(failure(lambda: sync.connect(gateway.url, TOKEN, ping_interval=True))) == described(expected)
    with sync.connect(gateway.url, TOKEN) as system:
        error = failure(lambda: system.start_script(7))  # type: ignore[arg-type]
        assert (type(error), str(error)) == (TypeError, "argument 'script_path': 'int' object cannot be converted to 'str'")


TIMEOUT_ERRORS = [
    (True, TypeError, "timeout must be an int, a float or None, not 'bool'"),
    ("1", TypeError, "timeout must be an int, a float or None, not 'str'"),
    (0, ValueError, "timeout must be a finite number greater than 0 or None, not 0"),
    (-1.5, ValueError, "timeout must be a finite number greater than 0 or None, not -1.5"),
    (math.nan, ValueError, "timeout must be a finite number greater than 0 or None, not nan"),
    (math.inf, ValueError, "timeout must be a finite number greater than 0 or None, not inf"),
]


def test_a_wrong_timeout_is_refused_before_anything_is_sent(sync, gateway):
    gateway.respond = succeed
    with sync.connect(gateway.url, TOKEN) as system:
        for timeout, error_class, text in TIMEOUT_ERRORS:
            for call in (lambda: system.query_system_info(timeout), lambda: system.play_sequence("p", timeout),
                         lambda: system.close(timeout)):
                with pytest.raises(error_class) as raised:
                    call()
                assert str(raised.value) == text
        assert not system.closed
        assert system.query_system_info(timeout=10**400).serial == "X100"  # an int beyond a float: no limit
    assert len(gateway.connections[0].requests) == 1


def test_an_object_inherited_through_fork_fails_as_the_async_one(module_env):
    script = textwrap.dedent(
        """
        import os, sys
        sys.path[:0] = os.environ["PYTHONPATH"].split(os.pathsep)
        import pelorin_remote
        from pelorin_remote import sync
        from catalogue import succeed
        from gateway import Gateway

        with Gateway(respond=succeed) as gateway:
            system = sync.connect(gateway.url, "t")
            pid = os.fork()
            if pid == 0:
                try:
                    system.query_system_info(timeout=5)
                except pelorin_remote.ConnectionClosed as error:
                    print("child:", error, error.sent)
                system.close(timeout=5)
                print("child closed:", system.closed)
                sys.stdout.flush()
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            print("parent:", system.query_system_info().serial, system.closed, status)
            system.close()
        """
    )
    result = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "child: the connection belongs to the process that opened it: this object was inherited through fork() False",
        "child closed: True",
        "parent: X100 False 0",
    ]


# -- order, threads, an event loop beside


class AnsweredLate:
    """A `respond` that answers each request after `delay` seconds from a
    thread of its own, and records the most requests outstanding at once."""

    def __init__(self, delay: float) -> None:
        self.delay = delay
        self.lock = threading.Lock()
        self.outstanding = 0
        self.most = 0

    def __call__(self, request, connection):
        with self.lock:
            self.outstanding += 1
            self.most = max(self.most, self.outstanding)
        timer = threading.Timer(self.delay, self._answer, (request, connection))
        timer.daemon = True
        timer.start()

    def _answer(self, request, connection):
        with self.lock:
            self.outstanding -= 1
        connection.send(succeed(request))


def test_calls_from_many_threads_reach_the_gateway_in_the_order_they_were_made(pelorin_remote, sync, gateway):
    respond = AnsweredLate(0.01)
    gateway.respond = respond
    system = sync.connect(gateway.url, TOKEN)
    methods = [system.start_script, system.stop_script, system.play_sequence]
    results: dict = {}

    def call(index):
        results[index] = methods[index % 3](f"op{index}")

    # The order of the calls is that of the threads' starts: with no forced
    # switch of the GIL, a started thread runs until its call waits (its
    # place taken), and only then does the next one start.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    try:
        threads = [threading.Thread(target=call, args=(i,)) for i in range(24)]
        for thread in threads:
            thread.start()
    finally:
        sys.setswitchinterval(interval)
    for thread in threads:
        thread.join(30)
    system.close()
    assert [path_of(r) for r in gateway.connections[0].requests] == [f"op{i}" for i in range(24)]
    assert respond.most == 1
    assert [type(results[i]).__name__ for i in range(24)] == ["Script", "Script", "PlayingSequence"] * 8


def test_close_from_another_thread_fails_the_waiting_call(pelorin_remote, sync, gateway):
    system = sync.connect(gateway.url, TOKEN)  # the gateway answers nothing
    outcome: list = []
    waiting = threading.Thread(target=lambda: outcome.append(failure(system.query_system_info)))
    waiting.start()
    gateway.wait_connections(1)[0].wait_requests(1)
    system.close(timeout=10)
    waiting.join(10)
    assert system.closed
    [error] = outcome
    assert (type(error), str(error), error.sent) == (pelorin_remote.ConnectionClosed, "unknown: no response", True)
    assert str(error.__cause__) == "the connection was closed by the application"


def test_an_event_loop_in_another_thread_runs_while_a_call_waits(pelorin_remote, sync, gateway):
    gateway.respond = lambda request, connection: Delay(0.5, succeed(request))
    ticks: list = []
    stop = threading.Event()
    awaited: list = []
    opened: list = []

    async def beside():
        system = await pelorin_remote.connect(gateway.url, TOKEN)
        opened.append(system)
        call = asyncio.ensure_future(system.play_sequence("async"))
        while not stop.is_set():
            ticks.append((time.monotonic(), len(os.listdir("/proc/self/task"))))
            await asyncio.sleep(0.01)
        awaited.append(await call)
        await system.close()

    loop_thread = threading.Thread(target=asyncio.run, args=(beside(),))
    loop_thread.start()
    try:
        assert wait_until(lambda: len(ticks) > 0)
        with sync.connect(gateway.url, TOKEN) as system:
            started = time.monotonic()
            info = system.query_system_info()
            waited = (started, time.monotonic())
        # The loop's connection, called from this thread: after the loop's call.
        shared = sync.Pelorin(opened[0]).stop_script("blocking")
    finally:
        stop.set()
        loop_thread.join(10)
    assert info.serial == "X100" and awaited[0].id == "7" and shared.status == "RUNNING"
    assert [path_of(r) for r in gateway.connections[0].requests] == ["async", "blocking"]
    assert waited[1] - waited[0] >= 0.5
    # The loop went on ticking throughout the wait, and the call started no thread.
    assert sum(waited[0] <= t <= waited[1] for t, _ in ticks) >= 10
    threads_before = max(count for t, count in ticks if t < waited[0])
    assert max(count for t, count in ticks if waited[0] <= t <= waited[1]) <= threads_before


# -- abandoned calls: timeout and Ctrl-C


def test_a_timeout_abandons_the_call_as_a_cancellation_does(pelorin_remote, sync, gateway):
    held: list = []

    def respond(request, connection):
        if path_of(request) in ("held", "late"):
            held.append(request)
            return None
        return succeed(request)

    gateway.respond = respond
    with sync.connect(gateway.url, TOKEN) as system:
        [connection] = gateway.wait_connections(1)
        # Sent, then abandoned: its late answer is dropped, the next call runs.
        started = time.monotonic()
        with pytest.raises(TimeoutError, match=r"^the call did not complete within 0\.2 s$"):
            system.start_script("late", timeout=0.2)
        assert 0.2 <= time.monotonic() - started < 2
        connection.send(succeed(held[0]))
        assert system.stop_script("next", timeout=5).status == "RUNNING"

        # Abandoned while waiting for its turn: it gives up its place, never sent.
        holder_result: list = []
        holder = threading.Thread(target=lambda: holder_result.append(system.start_script("held")))
        holder.start()
        assert wait_until(lambda: len(held) == 2)
        with pytest.raises(TimeoutError):
            system.play_sequence("never sent", timeout=0.2)
        connection.send(succeed(held[1]))
        holder.join(5)
        assert holder_result[0].status == "RUNNING"
        assert system.query_system_info(timeout=5).serial == "X100"
    assert [path_of(r) for r in connection.requests] == ["late", "next", "held", ""]
    assert not gateway.errors


def test_ctrl_c_ends_a_waiting_connect_or_call_at_once_and_the_connection_goes_on(module_env):
    script = textwrap.dedent(
        """
        import os, sys, time
        sys.path[:0] = os.environ["PYTHONPATH"].split(os.pathsep)
        from pelorin_remote import sync
        from catalogue import succeed
        from gateway import Gateway

        def respond(request, connection):
            # The first request is never answered.
            return succeed(request) if request["request_id"] > 0 else None

        def interrupted(call):
            try:
                call()
            except KeyboardInterrupt:
                print("KeyboardInterrupt", time.monotonic(), flush=True)

        with Gateway(handshake="never") as silent, Gateway(respond=respond) as gateway:
            print("connecting", flush=True)
            interrupted(lambda: sync.connect(silent.url, "t", open_timeout=None))
            print("abandoned:", silent.wait_connections(1)[0].wait_closed(), flush=True)
            system = sync.connect(gateway.url, "t")
            print("calling", flush=True)
            interrupted(system.query_system_info)
            print(system.play_sequence("p", timeout=5).id, flush=True)
            system.close()
            print([r["request_id"] for r in gateway.connections[0].requests], flush=True)
        """
    )
    child = subprocess.Popen([sys.executable, "-c", script], env=module_env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(60, child.kill)  # a hung child must not hang the reads below
    watchdog.start()

    def interrupt_after(line):
        assert child.stdout.readline() == line
        time.sleep(0.3)  # the connect or the call waits by now
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        word, when = child.stdout.readline().split()
        assert word == "KeyboardInterrupt"
        return float(when) - sent

    try:
        delays = [interrupt_after("connecting\n")]
        assert child.stdout.readline() == "abandoned: True\n"
        delays.append(interrupt_after("calling\n"))
        # What readline() has buffered stays with the file, not communicate().
        out = child.stdout.read()
        child.wait(30)
    finally:
        watchdog.cancel()
        child.kill()
    assert child.returncode == 0, child.stderr.read()
    assert max(delays) < 1.0
    # The abandoned request's turn was let go of; the next call was answered.
    assert out.splitlines() == ["7", "[0, 1]"]


@pytest.mark.parametrize("timeout", [0.005, 0.01, 0.02])
def test_a_daemon_thread_waiting_at_interpreter_exit_lets_the_process_exit(module_env, timeout):
    # Its timeout ends the wait while the interpreter exits: the thread must
    # not take the GIL back then (which ends it with an unwind that aborts).
    script = textwrap.dedent(
        f"""
        import os, sys, threading
        sys.path[:0] = os.environ["PYTHONPATH"].split(os.pathsep)
        from pelorin_remote import sync
        from gateway import Gateway

        gateway = Gateway()  # answers nothing
        system = sync.connect(gateway.url, "t")
        threading.Thread(target=system.query_system_info, args=({timeout},), daemon=True).start()
        """
    )
    result = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
