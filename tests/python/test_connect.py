"""connect() against a gateway on loopback: success, failures, cancellation,
the life of the connection, and the loops it is awaited from."""

from __future__ import annotations

import asyncio
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import new_loop, wait_until
from gateway import Gateway, refused_url


async def test_connect_gives_a_pelorin_with_a_live_connection(pelorin_remote, gateway, loop_kind):
    system = await pelorin_remote.connect(gateway.url, "token")
    assert type(system) is pelorin_remote.Pelorin
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    assert not connection.closed.is_set()
    # The token travels in requests only, never in the handshake.
    assert "token" not in str(connection.request_headers)


async def test_arguments_by_keyword(pelorin_remote, gateway):
    system = await pelorin_remote.connect(auth_token="token", url=gateway.url)
    assert type(system) is pelorin_remote.Pelorin


async def test_refused_port_raises_communication_error(pelorin_remote, loop_kind):
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await pelorin_remote.connect(refused_url(), "token")
    assert len(caught.value.args) == 1
    assert caught.value.args[0].startswith("Communication error: IO error: ")
    assert str(caught.value) == caught.value.args[0]


async def test_rejected_handshake_raises_http_error(pelorin_remote):
    with Gateway(handshake=401) as gateway:
        # The text, whole: pytest's match would search the note as well.
        with pytest.raises(pelorin_remote.PelorinError) as caught:
            await pelorin_remote.connect(gateway.url, "token")
    assert str(caught.value) == "Communication error: HTTP error: 401 Unauthorized"


async def test_two_connects_give_two_connections(pelorin_remote, gateway):
    first, second = await asyncio.gather(pelorin_remote.connect(gateway.url, "t"),
                                         pelorin_remote.connect(gateway.url, "t"))
    assert first is not second
    connections = await asyncio.to_thread(gateway.wait_connections, 2)
    assert len(connections) == 2
    del first
    await asyncio.sleep(0)
    assert await asyncio.to_thread(wait_until, lambda: gateway.open_connections() == 1)
    await asyncio.sleep(0.1)
    assert gateway.open_connections() == 1  # the other one stays up
    del second


async def test_dropping_the_last_reference_closes_the_socket(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "token")
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    del system
    await asyncio.sleep(0)  # the loop lets go of the finished future and its result
    assert await asyncio.to_thread(connection.wait_closed)
    assert not connection.close_frame_received


async def test_no_running_loop_starts_nothing(pelorin_remote, gateway):
    def call_without_loop():
        with pytest.raises(RuntimeError, match="no running event loop"):
            pelorin_remote.connect(gateway.url, "token")

    await asyncio.to_thread(call_without_loop)
    await asyncio.sleep(0.2)
    assert gateway.connections == []


async def test_cancelling_a_connect_abandons_the_attempt(pelorin_remote, loop_kind):
    with Gateway(handshake="never") as gateway:
        futures = [pelorin_remote.connect(gateway.url, "token") for _ in range(3)]
        connections = await asyncio.to_thread(gateway.wait_connections, 3)
        started = time.monotonic()
        for future in futures:
            future.cancel()
        for future in futures:
            with pytest.raises(asyncio.CancelledError):
                await future
        assert time.monotonic() - started < 0.5
        # The worker gives up its connection attempt: the gateway sees the
        # sockets close, and no Pelorin is made.
        for connection in connections:
            assert await asyncio.to_thread(connection.wait_closed)


def test_stopped_loop_completes_the_connect_when_run_again(pelorin_remote, gateway):
    loop = new_loop("asyncio")
    try:
        async def start():
            return pelorin_remote.connect(gateway.url, "token")

        future = loop.run_until_complete(start())
        gateway.wait_connections(1)
        time.sleep(0.2)
        assert not future.done()
        assert type(loop.run_until_complete(future)) is pelorin_remote.Pelorin
    finally:
        loop.close()


def test_closing_the_loop_while_a_connect_runs(module_env):
    script = textwrap.dedent(
        """
        import asyncio, time, pelorin_remote
        from gateway import Gateway
        with Gateway(handshake_delay=0.3) as gateway:
            loop = asyncio.new_event_loop()
            async def start():
                return pelorin_remote.connect(gateway.url, "token")
            future = loop.run_until_complete(start())
            loop.close()
            gateway.wait_connections(1)
            time.sleep(0.3)
            print("pending:", not future.done())
        """
    )
    done = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "pending: True\n"
    assert done.stderr.count("Traceback") == 1, done.stderr
    lines = done.stderr.strip().splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1] == "RuntimeError: Event loop is closed"


def test_loops_in_two_threads_connect_concurrently(pelorin_remote, gateway, loop_kind):
    results = {}

    def run(name: str) -> None:
        async def main():
            loop = asyncio.get_running_loop()
            futures = [pelorin_remote.connect(gateway.url, name) for _ in range(5)]
            assert all(f.get_loop() is loop for f in futures)
            done_on = set()
            for future in futures:
                future.add_done_callback(lambda _: done_on.add(threading.get_ident()))
            systems = await asyncio.gather(*futures)
            return len({id(s) for s in systems}), done_on == {threading.get_ident()}

        loop = new_loop(loop_kind)
        try:
            results[name] = loop.run_until_complete(main())
        finally:
            loop.close()

    threads = [threading.Thread(target=run, args=(name,)) for name in ("a", "b")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert results == {"a": (5, True), "b": (5, True)}
    assert len(gateway.wait_connections(10)) == 10
