"""The awaitable bridge, driven by the test-only probe extension: outcomes,
cancellation, delivery through the caller's loop, and the GIL."""

from __future__ import annotations

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings
import weakref

import pytest

from conftest import PROBE_DIR, new_loop, wait_until


def test_no_running_loop_raises_at_once(probe):
    with pytest.raises(RuntimeError, match="no running event loop"):
        probe.echo(0, "x")


def test_no_running_loop_does_not_create_the_runtime(module_env):
    # Threads of this process: only the main one until an operation starts.
    script = textwrap.dedent(
        """
        import asyncio, os, pelorin_remote
        threads = lambda: len(os.listdir("/proc/self/task"))
        before = threads()
        try:
            pelorin_remote.connect("ws://127.0.0.1:9", "t")
        except RuntimeError as error:
            print("raised:", error)
        print(before, threads())
        async def main():
            try:
                await pelorin_remote.connect("ws://127.0.0.1:9", "t")
            except pelorin_remote.PelorinError:
                pass
        asyncio.run(main())
        print(threads() > before)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    raised, counts, started = done.stdout.splitlines()
    assert raised == "raised: no running event loop"
    before, after = counts.split()
    assert before == after
    assert started == "True"


async def test_future_belongs_to_the_running_loop(probe, loop_kind):
    loop = asyncio.get_running_loop()
    future = probe.echo(0, "value")
    assert isinstance(future, asyncio.Future)
    assert future.get_loop() is loop
    # The one done-callback: the forwarder of cancellations to the worker.
    [(callback, _)] = future._callbacks
    assert type(callback).__name__ == "CancelForwarder"
    assert await future == "value"


async def test_outcomes(probe, loop_kind):
    classes = probe.classes()
    assert await probe.echo(0, "now") == "now"
    assert await probe.echo(0.01, "later") == "later"
    assert await probe.echo(0, "é€😀") == "é€😀"

    with pytest.raises(classes["PelorinError"]) as failed:
        await probe.fail(0.01, "Communication error: IO error: refused")
    assert failed.value.args == ("Communication error: IO error: refused",)

    OperationCrashError = classes["OperationCrashError"]
    assert OperationCrashError.__bases__ == (Exception,)
    assert OperationCrashError.__doc__ is None
    with pytest.raises(OperationCrashError, match="^The background operation failed unexpectedly: boom$"):
        await probe.crash(0.01, "boom")
    with pytest.raises(OperationCrashError) as unconverted:
        await probe.unconvertible()
    assert "failed unexpectedly" in str(unconverted.value)
    assert type(unconverted.value.__cause__) is ValueError

    # Still usable after the crashes.
    assert await asyncio.gather(*(probe.echo(0, str(i)) for i in range(100))) == [str(i) for i in range(100)]


async def test_operations_run_without_the_gil(probe, loop_kind):
    assert await probe.gil_held() is False


async def test_cancellation_abandons_the_operation(probe, loop_kind):
    before = probe.stats()
    abandoned = before["abandoned"]
    future = probe.echo(30, "never")
    assert await asyncio.to_thread(wait_until, lambda: probe.stats()["started"] == before["started"] + 1)
    started = time.monotonic()
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    assert time.monotonic() - started < 0.5
    await asyncio.sleep(0)  # the forwarder runs
    assert await asyncio.to_thread(wait_until, lambda: probe.stats()["abandoned"] == abandoned + 1)


async def test_cancelled_at_once_never_finishes(probe, loop_kind):
    # Cancelled before a runtime thread got to start them, or right after.
    # The operations wait far longer than any test runs, so that a slow
    # machine can't let one finish before its cancellation arrives: every
    # one that started must be abandoned, and soon.
    before = probe.stats()
    for _ in range(5):
        futures = [probe.echo(60, "never") for _ in range(200)]
        for future in futures:
            future.cancel()
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)

    def all_started_abandoned() -> bool:
        now = probe.stats()
        return now["started"] - before["started"] == now["abandoned"] - before["abandoned"]

    assert await asyncio.to_thread(wait_until, all_started_abandoned)
    assert probe.stats()["finished"] == before["finished"]
    assert await probe.echo(0, "after") == "after"


async def test_outcome_of_a_cancelled_future_is_dropped_unconverted(probe, loop_kind):
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context))
    before = probe.stats()
    futures = [probe.echo(0, str(i)) for i in range(20)]
    # The operations finish and their drain is scheduled, but the loop is
    # blocked: the futures are cancelled before the drain runs.
    assert wait_until(lambda: probe.stats()["finished"] >= before["finished"] + 20)
    time.sleep(0.05)
    for future in futures:
        future.cancel()
    for future in futures:
        with pytest.raises(asyncio.CancelledError):
            await future
    await asyncio.sleep(0.01)
    after = probe.stats()
    assert after["converted"] == before["converted"]
    assert after["dropped"] == before["dropped"] + 20
    assert reported == []  # set_result was never tried on a cancelled future


async def test_a_cancelled_future_is_let_go_of_at_once(probe):
    # Not when its worker has unwound on a runtime thread, nor at the next
    # call into the module.
    before = probe.stats()
    future = probe.echo(30, "never")
    watch = weakref.ref(future)
    assert await asyncio.to_thread(wait_until, lambda: probe.stats()["started"] == before["started"] + 1)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    await asyncio.sleep(0)  # the forwarder runs
    del future
    gc.collect()
    assert watch() is None
    assert wait_until(lambda: probe.stats()["abandoned"] == before["abandoned"] + 1)


def test_stopped_loop_completes_the_future_when_run_again(probe, loop_kind):
    loop = new_loop(loop_kind)
    try:
        async def start():
            return probe.echo(0.05, "after the stop")

        future = loop.run_until_complete(start())
        time.sleep(0.2)  # finished meanwhile; the loop isn't running
        assert not future.done()
        assert loop.run_until_complete(future) == "after the stop"
    finally:
        loop.close()


@pytest.mark.parametrize("kind", ["asyncio", "uvloop"])
def test_closed_loop_prints_the_delivery_failure(module_env, kind):
    env = dict(module_env, PYTHONPATH=f"{PROBE_DIR}:{module_env['PYTHONPATH']}")
    script = textwrap.dedent(
        f"""
        import asyncio, time, uvloop, pelorin_bridge_probe as probe
        loop = {"uvloop.new_event_loop()" if kind == "uvloop" else "asyncio.new_event_loop()"}
        async def start():
            # One call delivered, so that the loop already watches for outcomes.
            await probe.echo(0, "first")
            return probe.echo(0.1, "too late")
        future = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.5)
        print("still pending:", not future.done())
        """
    )
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "still pending: True\n"
    assert done.stderr.count("Traceback") == 1, done.stderr
    lines = done.stderr.strip().splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1] == "RuntimeError: Event loop is closed"


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that can't watch file descriptors, as some loops can't."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def test_loop_that_cannot_watch_descriptors_still_gets_every_outcome(probe):
    loop = LoopWithoutReaders()
    try:
        async def main():
            first = await probe.echo(0, "first")
            rest = await asyncio.gather(*(probe.echo(0.001 * (i % 3), str(i)) for i in range(300)))
            return first, rest

        first, rest = loop.run_until_complete(main())
        assert first == "first"
        assert rest == [str(i) for i in range(300)]
    finally:
        loop.close()


class LoopShortOfMemoryOnce(LoopWithoutReaders):
    """Its first call_soon_threadsafe() finds no memory."""

    refusals = 1

    def call_soon_threadsafe(self, callback, *args, context=None):
        if self.refusals:
            self.refusals -= 1
            raise MemoryError("no memory for a callback")
        return super().call_soon_threadsafe(callback, *args, context=context)


def test_an_outcome_waits_out_a_loop_short_of_memory(probe):
    loop = LoopShortOfMemoryOnce()
    try:
        async def main():
            first = probe.echo(0, "first")
            await asyncio.sleep(0.1)  # its drain could not be scheduled
            assert not first.done()
            # The next outcome for the loop schedules a drain for both.
            second = await probe.echo(0, "second")
            return await asyncio.wait_for(first, 5), second

        assert loop.run_until_complete(main()) == ("first", "second")
        assert loop.refusals == 0
    finally:
        loop.close()


@pytest.mark.parametrize("kind", ["asyncio", "uvloop"])
def test_many_loops_leave_no_descriptors_behind(probe, kind):
    def descriptors() -> int:
        return len(os.listdir("/proc/self/fd"))

    async def main():
        return await asyncio.gather(*(probe.echo(0.001, "x") for _ in range(5)))

    def one_loop(close: bool) -> None:
        loop = new_loop(kind)
        assert loop.run_until_complete(main()) == ["x"] * 5
        if close:
            loop.close()

    one_loop(close=True)
    gc.collect()
    before = descriptors()
    # Under asyncio half of the loops are dropped without closing (uvloop
    # itself keeps the descriptors of those). The warning that asyncio gives
    # for them would keep them alive in pytest's records.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        for i in range(100):
            one_loop(close=kind == "uvloop" or i % 2 == 0)
        gc.collect()
    assert descriptors() <= before


def test_loops_in_two_threads_complete_their_own_futures(probe, loop_kind):
    results = {}

    def run(name: str) -> None:
        async def main():
            me = threading.get_ident()
            loop = asyncio.get_running_loop()
            done_on = []
            futures = []
            for i in range(300):
                future = probe.echo(0.001 * (i % 7), f"{name}-{i}")
                assert future.get_loop() is loop
                future.add_done_callback(lambda _: done_on.append(threading.get_ident()))
                futures.append(future)
            values = await asyncio.gather(*futures)
            return values, set(done_on) == {me}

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
    for name in ("a", "b"):
        values, on_own_thread = results[name]
        assert values == [f"{name}-{i}" for i in range(300)]
        assert on_own_thread


async def test_many_calls_in_flight_with_cancellations(probe, loop_kind):
    futures = [probe.echo(0.001 * (i % 5), str(i)) for i in range(2000)]
    for future in futures[::3]:
        future.cancel()
    outcomes = await asyncio.gather(*futures, return_exceptions=True)
    for i, outcome in enumerate(outcomes):
        if i % 3 == 0:
            assert isinstance(outcome, asyncio.CancelledError)
        else:
            assert outcome == str(i)


class FussyFuture(asyncio.Future):
    def set_result(self, result):
        if result == "refused":
            raise ValueError("this future refuses that value")
        super().set_result(result)


class FussyLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return FussyFuture(loop=self)


def test_a_failed_completion_is_reported_and_the_rest_still_complete(probe):
    loop = FussyLoop()
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context.get("exception")))

    async def main():
        futures = [probe.echo(0, "refused" if i % 10 == 0 else str(i)) for i in range(50)]
        await asyncio.sleep(0.2)
        return futures

    try:
        futures = loop.run_until_complete(main())
    finally:
        loop.close()
    assert len(reported) == 5 and all(isinstance(e, ValueError) for e in reported)
    for i, future in enumerate(futures):
        if i % 10 == 0:
            assert not future.done()
        else:
            assert future.result() == str(i)


FORK_WHILE_BUSY = """
import asyncio, os, threading, pelorin_bridge_probe as probe

async def child():
    return await asyncio.gather(*(probe.echo(0.0005 * (i % 4), "child") for i in range(200)))

def in_child():
    # The parent's loop is not usable here: a loop of its own, on a thread.
    results = []
    runner = threading.Thread(target=lambda: results.append(asyncio.run(child())))
    runner.start()
    runner.join(10)
    os._exit(0 if results == [["child"] * 200] else 1)

async def main():
    statuses = []
    for _ in range(10):
        futures = [probe.echo(0.0002 * (i % 10), "parent") for i in range(1000)]
        await asyncio.sleep(0.001)
        pid = os.fork()
        if pid == 0:
            in_child()
        assert await asyncio.gather(*futures) == ["parent"] * 1000
        statuses.append(os.waitpid(pid, 0)[1])
    return statuses

print(asyncio.run(main()))
"""


def test_forked_child_uses_the_bridge_while_the_parent_is_busy(module_env):
    env = dict(module_env, PYTHONPATH=f"{PROBE_DIR}:{module_env['PYTHONPATH']}")
    done = subprocess.run([sys.executable, "-c", FORK_WHILE_BUSY], env=env, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"


class LoopThatCannotMakeFutures(asyncio.SelectorEventLoop):
    """create_future() fails; add_reader() is counted."""

    readers = 0

    def create_future(self):
        raise MemoryError("no futures today")

    def add_reader(self, fd, callback, *args):
        self.readers += 1
        return super().add_reader(fd, callback, *args)


def test_a_failed_create_future_leaves_no_reader_on_the_loop(probe):
    loop = LoopThatCannotMakeFutures()
    try:
        async def main():
            with pytest.raises(MemoryError, match="no futures today"):
                probe.echo(0, "x")

        loop.run_until_complete(main())
        assert loop.readers == 0
    finally:
        loop.close()


def test_a_delivery_that_throws_is_reported_and_the_rest_of_its_batch_completes(probe, pelorin_remote):
    # As a step that runs out of memory would: its future fails as for a
    # crash instead of staying pending.
    loop = asyncio.new_event_loop()
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context.get("exception")))

    async def main():
        futures = probe.three_deliveries_one_throwing()
        done, pending = await asyncio.wait(futures, timeout=5)
        return (*futures, pending)

    try:
        first, throwing, last, pending = loop.run_until_complete(main())
    finally:
        loop.close()
    assert not pending
    assert (first.result(), last.result()) == (0, 2)
    crash = throwing.exception()
    assert isinstance(crash, probe.classes()["OperationCrashError"])
    assert str(crash) == "The background operation failed unexpectedly: its outcome could not be delivered"
    assert str(crash.__cause__) == "injected failure while converting"
    assert len(reported) == 1
    assert str(reported[0]) == "injected failure while converting"
