"""What a blocking call costs beside an awaited one: sequential
query_system_info() calls on one connection to the benchmark gateway (a
process of its own, on loopback), side by side in one process, three ways:

  async      `await system.query_system_info()` in a loop on asyncio's loop
  blocking   pelorin_remote.sync: the calling thread waits on a futex, the
             GIL released, and the native runtime does the work
  loop+fwd   the alternative design: an asyncio loop in a helper thread and
             asyncio.run_coroutine_threadsafe(...).result() per call

    python bench/sync_cost.py [--calls 20000] [--runs 3] [--pin]
        [--module-dir build/python] [--gateway build-bench/native/gateway]

Runs are interleaved (async, blocking, loop+fwd, async, ...), each on a new
connection after 500 warm-up calls; the figures are the medians of the runs:
wall-clock µs per call, calls per second, and the process's CPU µs per call
(every thread: caller, runtime, helper loop). --pin puts this process on CPU 0
and the gateway on CPU 1, as bench/run.py pins clients and gateway. Builds
nothing: the module from `bash tools/build.sh`, the gateway from
`cmake -S bench -B build-bench/native && cmake --build build-bench/native`.
Loopback only."""

from __future__ import annotations

import argparse
import asyncio
import os
import platform
import resource
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parents[1]
TOKEN = "bench-token"
WARM_UP = 500


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed(call: Callable[[], object], calls: int) -> tuple[float, float]:
    """Wall-clock and CPU seconds of `calls` calls."""
    cpu, started = cpu_seconds(), time.perf_counter()
    for _ in range(calls):
        call()
    return time.perf_counter() - started, cpu_seconds() - cpu


def run_async(pelorin_remote, url: str, calls: int) -> tuple[float, float]:
    async def main() -> tuple[float, float]:
        system = await pelorin_remote.connect(url, TOKEN)
        for _ in range(WARM_UP):
            await system.query_system_info()
        cpu, started = cpu_seconds(), time.perf_counter()
        for _ in range(calls):
            await system.query_system_info()
        figures = time.perf_counter() - started, cpu_seconds() - cpu
        await system.close()
        return figures

    return asyncio.run(main())


def run_blocking(sync, url: str, calls: int) -> tuple[float, float]:
    with sync.connect(url, TOKEN) as system:
        timed(system.query_system_info, WARM_UP)
        return timed(system.query_system_info, calls)


def run_loop_in_thread(pelorin_remote, url: str, calls: int) -> tuple[float, float]:
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="helper-loop")
    thread.start()
    try:
        async def connect():
            return await pelorin_remote.connect(url, TOKEN)

        system = asyncio.run_coroutine_threadsafe(connect(), loop).result()

        async def query():
            return await system.query_system_info()

        async def close():
            await system.close()

        def call() -> object:
            return asyncio.run_coroutine_threadsafe(query(), loop).result()

        timed(call, WARM_UP)
        figures = timed(call, calls)
        asyncio.run_coroutine_threadsafe(close(), loop).result()
        return figures
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        loop.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pin", action="store_true", help="this process on CPU 0, the gateway on CPU 1")
    parser.add_argument("--module-dir", type=Path, default=ROOT / "build" / "python")
    parser.add_argument("--gateway", type=Path, default=ROOT / "build-bench" / "native" / "gateway")
    args = parser.parse_args()

    command = [str(args.gateway), "--port", "0", "--threads", "1"]
    if args.pin:
        # Before the module's runtime exists: it sizes itself to this mask.
        os.sched_setaffinity(0, {0})
        command += ["--cpus", "1"]
    sys.path.insert(0, str(args.module_dir))
    import pelorin_remote
    from pelorin_remote import sync

    gateway = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        _, host, port, *_ = gateway.stdout.readline().split()
        url = f"ws://{host}:{port}"
        cases = {
            "async (await in a loop)": lambda: run_async(pelorin_remote, url, args.calls),
            "blocking (pelorin_remote.sync)": lambda: run_blocking(sync, url, args.calls),
            "loop in a helper thread + run_coroutine_threadsafe": lambda: run_loop_in_thread(
                pelorin_remote, url, args.calls),
        }
        runs: dict = {name: [] for name in cases}
        for _ in range(args.runs):
            for name, case in cases.items():
                runs[name].append(case())
    finally:
        gateway.terminate()
        gateway.wait()

    print(f"{args.calls:,} sequential query_system_info() calls on one connection, median of {args.runs} "
          f"interleaved runs; {'pinned: this process on CPU 0, gateway on CPU 1' if args.pin else 'not pinned'}; "
          f"Python {platform.python_version()}, {os.cpu_count()} CPUs\n")
    print("| way | µs per call | calls/s | CPU µs per call | runs (µs per call) |")
    print("|---|---:|---:|---:|---|")
    for name, figures in runs.items():
        per_call = [wall / args.calls * 1e6 for wall, _ in figures]
        cpu = [used / args.calls * 1e6 for _, used in figures]
        median = statistics.median(per_call)
        print(f"| {name} | {median:.1f} | {1e6 / median:,.0f} | {statistics.median(cpu):.1f} | "
              f"{', '.join(f'{v:.1f}' for v in per_call)} |")


if __name__ == "__main__":
    main()
