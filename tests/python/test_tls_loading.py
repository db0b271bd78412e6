"""Loading what wss:// trusts, when the loading blocks: a CA file that is a
FIFO blocks open() until someone writes to it, as a hung network mount
blocks stat() and open(). Such a connect waits for it only until its open
timeout, and nothing else waits at all: not the interpreter, not calls on
other connections, not other connects. The system's store is loaded once,
by one load that concurrent first connects share.
"""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Iterator

import pytest

from certificates import Certificates
from gateway import Gateway, graphql_response

INFO = {"system": {"serial": "SN-CA", "name": "Hall", "version": "1.0"}}


def open_timeout(seconds: float) -> str:
    return f"Communication error: open timeout: the connection was not opened within {seconds:g} s"


def answer_info(request, connection):
    return graphql_response(request, data=INFO)


async def failure_of(awaitable) -> str:
    import pelorin_remote

    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await awaitable
    return str(caught.value)


class Ticker:
    """A plain Python thread that sleeps 5 ms at a time and notes the longest
    gap between its wake-ups: how long the interpreter stood still."""

    def __init__(self) -> None:
        self.longest = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        last = time.monotonic()
        while not self._stop.wait(0.005):
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now

    def __enter__(self) -> "Ticker":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()


def release(fifo: Path) -> None:
    """Ends a reader's open() that waits for a writer: the reader then reads
    an empty file. Does not block (fails when nobody reads)."""
    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))


@pytest.fixture
def fifo(tmp_path) -> Iterator[Path]:
    path = tmp_path / "ca.fifo"
    os.mkfifo(path)
    # Should the interpreter freeze while a read of the FIFO holds it, a
    # process of its own ends that read after a while (opened for reading
    # and writing, a FIFO blocks nobody), so that the test fails instead of
    # hanging.
    rescue = subprocess.Popen(["sh", "-c", 'sleep 10; exec 3<>"$0"', str(path)], start_new_session=True)
    yield path
    os.killpg(rescue.pid, signal.SIGKILL)  # its sleep too
    rescue.wait()
    # A loader still stuck in its open() is let go.
    try:
        release(path)
    except OSError:
        pass
    path.unlink()


async def test_a_ca_file_that_blocks_holds_up_only_the_connects_that_read_it(pelorin_remote, certs, fifo, loop_kind):
    tls = Certificates.server_context(certs.trusted)
    with Gateway(answer_info) as plain, Gateway(answer_info, tls=tls) as gateway, \
            Gateway(handshake="never") as silent, Ticker() as ticker:
        healthy = await pelorin_remote.connect(plain.url, "token")
        async def bounded_connect():
            started = time.monotonic()
            text = await failure_of(pelorin_remote.connect(gateway.url, "token", verify=str(fifo), open_timeout=1))
            return text, time.monotonic() - started

        bounded = asyncio.ensure_future(bounded_connect())
        unbounded = asyncio.ensure_future(
            failure_of(pelorin_remote.connect(gateway.url, "token", verify=str(fifo), open_timeout=None)))
        cancelled = asyncio.ensure_future(
            pelorin_remote.connect(gateway.url, "token", verify=str(fifo), open_timeout=None))
        await asyncio.sleep(0.1)

        # Meanwhile: a call on another connection, a connect with another CA
        # file, ones with another CA file or the system's store that time out
        # for a reason of their own, and one more that wants the blocked file
        # and keeps its own bound.
        assert (await asyncio.wait_for(healthy.query_system_info(), 0.5)).serial == "SN-CA"
        other = await asyncio.wait_for(pelorin_remote.connect(gateway.url, "token", verify=str(certs.ca)), 2)
        assert (await other.query_system_info()).serial == "SN-CA"
        await other.close()
        silent_url = silent.url.replace("ws://", "wss://")
        for url, verify in ((silent_url, str(certs.ca)), (silent_url, True), (gateway.url, str(fifo))):
            attempt = time.monotonic()
            assert await failure_of(pelorin_remote.connect(url, "token", verify=verify, open_timeout=0.3)) == (
                open_timeout(0.3))
            assert 0.3 <= time.monotonic() - attempt < 1

        # Cancelled, a connect without a bound ends at once.
        cancelled.cancel()
        attempt = time.monotonic()
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        assert time.monotonic() - attempt < 0.1

        text, took = await bounded
        assert text == open_timeout(1)
        assert 1 <= took < 1.5
        # Without a bound, a connect waits for the read, however long it takes.
        await asyncio.sleep(0.2)
        assert not unbounded.done()
        release(fifo)
        assert await asyncio.wait_for(unbounded, 2) == (
            f'Communication error: TLS error: cannot load CA file "{fifo}": no PEM certificate in it')
        await healthy.close()
    assert ticker.longest < 0.5, f"the interpreter stood still for {ticker.longest:.3f} s"


def test_the_system_store_is_loaded_once_by_concurrent_first_connects(module_env, certs, tmp_path):
    # In a process of its own, whose system store is a FIFO (SSL_CERT_FILE):
    # it gives its content once. A connect that times out waiting for it
    # leaves the load going; the connects that then wait for it all share
    # that one read, and later ones find the store loaded.
    store = tmp_path / "store.fifo"
    os.mkfifo(store)
    script = textwrap.dedent(
        f"""
        import asyncio, ssl, threading, pelorin_remote
        from gateway import Gateway, graphql_response

        info = {{"system": {{"serial": "S", "name": None, "version": "1"}}}}

        def feed():
            with open({str(store)!r}, "wb") as fifo:
                fifo.write(open({str(certs.ca)!r}, "rb").read())

        async def main():
            server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            server.load_cert_chain({str(certs.trusted.cert)!r}, {str(certs.trusted.key)!r})
            with Gateway(lambda request, connection: graphql_response(request, data=info), tls=server) as gateway:
                try:
                    await pelorin_remote.connect(gateway.url, "token", open_timeout=0.2)
                except pelorin_remote.PelorinError as e:
                    print(e)
                first = [asyncio.ensure_future(pelorin_remote.connect(gateway.url, "token", open_timeout=5))
                         for _ in range(4)]
                await asyncio.sleep(0.1)
                threading.Thread(target=feed, daemon=True).start()
                for system in await asyncio.gather(*first):
                    await system.close()
                # Nobody writes to the FIFO any more: this one must not read it.
                system = await pelorin_remote.connect(gateway.url, "token", open_timeout=1)
                print((await system.query_system_info()).serial)
                await system.close()

        asyncio.run(main())
        """
    )
    env = dict(module_env, SSL_CERT_FILE=str(store))
    env.pop("SSL_CERT_DIR", None)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, open_timeout(0.2) + "\nS\n"), done.stderr


def test_a_forked_child_loads_on_its_own_while_the_parents_load_blocks(module_env, certs, fifo):
    # The parent's load of the FIFO has no thread in the child: the child's
    # connects neither wait for it nor find anything of it held.
    script = textwrap.dedent(
        f"""
        import asyncio, os, ssl, sys, threading, time
        import pelorin_remote
        from gateway import Gateway, graphql_response

        info = {{"system": {{"serial": "S", "name": None, "version": "1"}}}}
        server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.load_cert_chain({str(certs.trusted.cert)!r}, {str(certs.trusted.key)!r})
        fifo, ca = {str(fifo)!r}, {str(certs.ca)!r}

        with Gateway(lambda request, connection: graphql_response(request, data=info), tls=server) as gateway:
            async def connect(verify, open_timeout):
                try:
                    system = await pelorin_remote.connect(gateway.url, "token", verify=verify,
                                                          open_timeout=open_timeout)
                except pelorin_remote.PelorinError as error:
                    return str(error)
                serial = (await system.query_system_info()).serial
                await system.close()
                return serial

            loop = asyncio.new_event_loop()
            threading.Thread(target=loop.run_forever, daemon=True).start()
            pending = asyncio.run_coroutine_threadsafe(connect(fifo, None), loop)
            time.sleep(0.2)
            pid = os.fork()
            if pid == 0:
                async def child():
                    print("child:", await connect(fifo, 0.3))
                    print("child:", await connect(ca, 2))
                asyncio.run(child())
                sys.stdout.flush()
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            print("parent:", pending.result(5))
            print("child status:", status)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"child: {open_timeout(0.3)}",
        "child: S",
        f'parent: Communication error: TLS error: cannot load CA file "{fifo}": no PEM certificate in it',
        "child status: 0",
    ]


def test_the_interpreter_exits_while_a_load_blocks(module_env, certs, fifo):
    # The loader stuck in open() is never joined: exit neither waits for it
    # nor trips over it, whether its connect timed out or was still waiting.
    script = textwrap.dedent(
        f"""
        import asyncio, pelorin_remote

        async def main():
            url = "wss://127.0.0.1:9/"
            try:
                await pelorin_remote.connect(url, "token", verify={str(fifo)!r}, open_timeout=0.2)
            except pelorin_remote.PelorinError as error:
                print(error)
            asyncio.ensure_future(pelorin_remote.connect(url, "token", verify={str(fifo)!r}, open_timeout=None))
            await asyncio.sleep(0.1)

        asyncio.run(main())
        """
    )
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, open_timeout(0.2) + "\n", "")
    assert time.monotonic() - started < 5
