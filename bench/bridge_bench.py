"""Completions per second through the awaitable bridge, with 1, 64 and 256
calls in flight, on asyncio's loop and on uvloop, with the module's batched
delivery and with one delivery per outcome as the baseline.

    .venv/bin/python bench/bridge_bench.py [--build-dir build] [--seconds 2]

Workloads:
  echo      the bridge alone: an operation that finishes at once
            (pelorin_bridge_probe.echo)
  refused   pelorin_remote.connect to a local port where nothing listens:
            the module end to end, failing at once

Delivery:
  batched      as the module works: a runtime thread wakes the loop (an
               eventfd the loop watches, written without the GIL) only when
               its loop's delivery queue goes from empty to non-empty, and one
               drain completes all the futures queued by then
  per-outcome  the baseline, a bridge without batching: a runtime thread
               takes the GIL and calls call_soon_threadsafe for every outcome
               (pelorin_bridge_probe.echo_per_outcome)

Each in-flight slot starts its next call from the done-callback of the
previous one (no task per call), so the figure is the bridge's and the
loop's, not asyncio's task machinery. The probe extension is built with the
tests (tools/build.sh).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def refused_url() -> str:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"ws://127.0.0.1:{probe.getsockname()[1]}"


async def completions_per_second(make, in_flight: int, seconds: float) -> float:
    loop = asyncio.get_running_loop()
    finished = loop.create_future()
    count = 0
    running = in_flight
    end = time.perf_counter() + seconds

    def on_done(future: asyncio.Future) -> None:
        nonlocal count, running
        if not future.cancelled():
            future.exception()  # retrieved: failures count as completions too
        count += 1
        if time.perf_counter() < end:
            make().add_done_callback(on_done)
            return
        running -= 1
        if running == 0:
            finished.set_result(None)

    started = time.perf_counter()
    for _ in range(in_flight):
        make().add_done_callback(on_done)
    await finished
    return count / (time.perf_counter() - started)


def new_loop(kind: str) -> asyncio.AbstractEventLoop:
    if kind == "uvloop":
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.environ.get("PELORIN_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--in-flight", type=int, nargs="+", default=[1, 64, 256])
    parser.add_argument("--workloads", nargs="+", default=["echo", "refused"])
    parser.add_argument("--loops", nargs="+", default=["asyncio", "uvloop"])
    args = parser.parse_args()

    build = Path(args.build_dir).resolve()
    sys.path[:0] = [str(build / "python"), str(build / "python_tests")]
    import pelorin_bridge_probe as probe
    import pelorin_remote

    url = refused_url()
    workloads = {
        "echo": {"batched": lambda: probe.echo(0, "x"), "per-outcome": lambda: probe.echo_per_outcome("x")},
        "refused": {"batched": lambda: pelorin_remote.connect(url, "token")},
    }

    print(f"CPUs: {os.cpu_count()}, {args.seconds} s per figure, completions per second")
    print(f"{'workload':<10}{'delivery':<13}{'loop':<9}" + "".join(f"{n:>10}" for n in args.in_flight))
    for name in args.workloads:
        for delivery, make in workloads[name].items():
            for kind in args.loops:
                loop = new_loop(kind)
                try:
                    # Warm up: the runtime's threads, the loop's delivery queue.
                    loop.run_until_complete(completions_per_second(make, 8, 0.2))
                    figures = [loop.run_until_complete(completions_per_second(make, n, args.seconds))
                               for n in args.in_flight]
                finally:
                    loop.close()
                print(f"{name:<10}{delivery:<13}{kind:<9}" + "".join(f"{f:>10,.0f}" for f in figures),
                      flush=True)


if __name__ == "__main__":
    main()
