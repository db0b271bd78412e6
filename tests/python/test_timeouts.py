"""Time limits on a single call (`timeout=`) and on closing (`close_timeout`),
against the simulated gateway."""

import asyncio
import math
import time

import pytest

CALLS = [
    ("query_system_info", ()),
    ("start_script", ("scripts/intro",)),
    ("stop_script", ("scripts/intro",)),
    ("play_sequence", ("projects/show",)),
]


SERIAL = "SIM-0001"  # the simulated system's by default
pytestmark = pytest.mark.pelorin_gateway(scripts={"scripts/intro": "LOADED"}, projects=["projects/show"])


async def test_a_call_past_its_timeout_raises_timeout_error_and_the_connection_goes_on(
        pelorin_remote, pelorin_gateway, loop_kind):
    async with await pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
        pelorin_gateway.set_latency(0.5)
        started = time.monotonic()
        with pytest.raises(TimeoutError) as raised:
            await system.query_system_info(timeout=0.1)
        assert time.monotonic() - started < 0.45
        assert str(raised.value) == "the call did not complete within 0.1 s"
        assert type(raised.value) is TimeoutError
        # Abandoned as a cancelled call is: its late answer is dropped and
        # the next call gets its own.
        pelorin_gateway.set_latency(0)
        info = await system.query_system_info(timeout=5)
        assert info.serial == SERIAL
        await asyncio.sleep(0.6)  # the late answer has come and gone
        assert (await system.query_system_info()).serial == SERIAL
        assert not system.closed


@pytest.mark.parametrize("name, texts", CALLS)
async def test_every_operation_takes_a_timeout(pelorin_remote, pelorin_gateway, name,
                                                                       texts):
    async with await pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
        method = getattr(system, name)
        for call in (lambda: method(*texts, timeout=5), lambda: method(*texts, timeout=5.0),
                     lambda: method(*texts, timeout=None), lambda: method(*texts)):
            assert type(await call()).__name__ in {"PelorinSystemInfo", "Script", "PlayingSequence"}
        pelorin_gateway.set_latency(0.5)
        with pytest.raises(TimeoutError):
            await method(*texts, timeout=0.05)


async def test_a_call_done_in_time_is_left_alone(pelorin_remote, pelorin_gateway):
    loop = asyncio.get_running_loop()
    errors = []
    loop.set_exception_handler(lambda _, context: errors.append(context))
    async with await pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
        futures = [system.query_system_info(timeout=0.2) for _ in range(20)]
        results = await asyncio.gather(*futures)
        assert {r.serial for r in results} == {SERIAL}
        await asyncio.sleep(0.4)  # past every limit
        assert all(f.done() and f.exception() is None for f in futures)
    assert errors == []


async def test_a_cancelled_call_with_a_timeout_stays_cancelled(pelorin_remote, pelorin_gateway):
    async with await pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
        pelorin_gateway.set_latency(0.3)
        future = system.query_system_info(timeout=0.1)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        await asyncio.sleep(0.2)
        assert future.cancelled()
        pelorin_gateway.set_latency(0)
        assert (await system.query_system_info(timeout=5)).serial == SERIAL


@pytest.mark.parametrize("timeout, error", [
    (None, None),
    (10**12, None),  # as good as none
    ("1", TypeError),
    (0, ValueError),
    (-1, ValueError),
    (math.nan, ValueError),
    (math.inf, ValueError),
])
async def test_what_a_timeout_may_be(pelorin_remote, pelorin_gateway, timeout, error):
    async with await pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
        if error is None:
            assert (await system.query_system_info(timeout=timeout)).serial == SERIAL
            return
        with pytest.raises(error) as raised:
            system.query_system_info(timeout=timeout)
        # The same check, and text, as the blocking API's.
        with pytest.raises(error) as blocking:
            system._query_system_info_blocking(timeout)
        assert str(raised.value) == str(blocking.value)


async def test_timeout_is_keyword_only(pelorin_remote, pelorin_gateway):
    async with await pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
        with pytest.raises(TypeError) as raised:
            system.start_script("a", 1)
        assert str(raised.value) == "Pelorin.start_script() takes 1 positional arguments but 2 were given"
        with pytest.raises(TypeError, match=r"unexpected keyword argument 'time_out'"):
            system.start_script("a", time_out=1)
        with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'script_path'"):
            system.start_script(timeout=1)


async def test_close_timeout_bounds_the_wait_for_a_silent_gateways_close_frame(pelorin_remote, pelorin_gateway,
                                                                                loop_kind):
    system = await pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token(), close_timeout=0.3)
    async with system:
        await system.query_system_info()
        pelorin_gateway.go_silent()
        started = time.monotonic()
    assert 0.25 <= time.monotonic() - started < 2.5
    assert system.closed


def test_close_timeout_in_the_blocking_api(pelorin_remote, pelorin_gateway):
    from pelorin_remote import sync

    with sync.connect(pelorin_gateway.url, pelorin_gateway.token(), close_timeout=0.3) as system:
        system.query_system_info(timeout=5)
        pelorin_gateway.go_silent()
        started = time.monotonic()
    assert 0.25 <= time.monotonic() - started < 2.5


@pytest.mark.parametrize("value, error", [("1", TypeError), (0, ValueError), (-1.0, ValueError)])
async def test_what_close_timeout_may_be(pelorin_remote, pelorin_gateway, value, error):
    with pytest.raises(error, match="close_timeout"):
        await pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token(), close_timeout=value)
    async with await pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token(), close_timeout=None):
        pass


async def test_a_future_the_program_completes_itself_abandons_its_call(pelorin_remote, pelorin_gateway):
    loop = asyncio.get_running_loop()
    errors = []
    loop.set_exception_handler(lambda _, context: errors.append(context))
    async with await pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
        pelorin_gateway.set_latency(0.2)
        future = system.query_system_info()
        future.set_result("mine")
        await asyncio.sleep(0.4)  # its answer has come and was dropped
        assert future.result() == "mine"
        pelorin_gateway.set_latency(0)
        assert (await system.query_system_info(timeout=5)).serial == SERIAL
    assert errors == []
