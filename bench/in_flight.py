"""What max_in_flight buys on one connection: 64 callers gathered on one
connected object, against the scripted test gateway (tests/python/gateway.py)
answering each request 2 ms after it came, the requests answered
concurrently. Prints calls per second for each max_in_flight, the median of
a few rounds taken in turn (the machine may be shared), and the CPU time
per call of the client's process and of the gateway's.

    python bench/in_flight.py [--calls 2000] [--rounds 3] [--limits 1,8,64] [--delay 0.002]

The gateway runs in a process of its own (its Python does not share the
client's interpreter). A limit of 1 is the default and is not passed, so
that `--limits 1` also measures a build without the option
(PELORIN_BUILD_DIR). Loopback only."""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(os.environ.get("PELORIN_BUILD_DIR", ROOT / "build")) / "python"))

import pelorin_remote  # noqa: E402

CALLERS = 64

# The scripted gateway, answering every request `delay` seconds (argv[1])
# after it came; it prints its URL and serves until its standard input
# closes.
GATEWAY = textwrap.dedent(
    f"""
    import sys
    sys.path.insert(0, {str(ROOT / "tests" / "python")!r})
    from catalogue import succeed
    from gateway import Delay, Gateway

    delay = float(sys.argv[1])
    with Gateway(lambda request, connection: Delay(delay, succeed(request))) as gateway:
        print(gateway.url, flush=True)
        sys.stdin.read()
    """
)


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@dataclass
class Figures:
    calls_per_second: float
    client_cpu_us: float  # per call, this process
    gateway_cpu_us: float  # per call, the gateway's process


async def measure(url: str, gateway_pid: int, max_in_flight: int, calls: int) -> Figures:
    options = {} if max_in_flight == 1 else {"max_in_flight": max_in_flight}
    system = await pelorin_remote.connect(url, "token", **options)
    try:
        await system.play_sequence("warm-up")

        async def caller(count: int) -> None:
            for _ in range(count):
                await system.play_sequence("projects/show")

        shares = [calls // CALLERS + (1 if i < calls % CALLERS else 0) for i in range(CALLERS)]
        started, client, gateway = time.perf_counter(), time.process_time(), cpu_seconds(gateway_pid)
        await asyncio.gather(*(caller(share) for share in shares))
        elapsed = time.perf_counter() - started
        return Figures(calls / elapsed, (time.process_time() - client) / calls * 1e6,
                       (cpu_seconds(gateway_pid) - gateway) / calls * 1e6)
    finally:
        await system.close()


async def main(calls: int, rounds: int, limits: list, delay: float) -> None:
    gateway = subprocess.Popen([sys.executable, "-c", GATEWAY, str(delay)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    try:
        url = gateway.stdout.readline().strip()
        figures: dict = {limit: [] for limit in limits}
        for _ in range(rounds):
            for limit in limits:
                figures[limit].append(await measure(url, gateway.pid, limit, calls))
        print(f"{CALLERS} callers gathered on one connection, {calls:,} calls, "
              f"answers {delay * 1000:g} ms after each request, median of {rounds} rounds")
        print("| max_in_flight | calls/s (median) | lowest | highest | vs the first | client CPU/call | gateway CPU/call |")
        print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        base = statistics.median(f.calls_per_second for f in figures[limits[0]])
        for limit in limits:
            rates = [f.calls_per_second for f in figures[limit]]
            median = statistics.median(rates)
            client = statistics.median(f.client_cpu_us for f in figures[limit])
            served = statistics.median(f.gateway_cpu_us for f in figures[limit])
            print(f"| {limit} | {median:,.0f} | {min(rates):,.0f} | {max(rates):,.0f} | {median / base:.1f}x "
                  f"| {client:.0f} µs | {served:.0f} µs |")
    finally:
        gateway.stdin.close()
        try:
            gateway.wait(10)
        except subprocess.TimeoutExpired:
            gateway.kill()
            gateway.wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--limits", default="1,8,64", help="max_in_flight values, the first the baseline")
    parser.add_argument("--delay", type=float, default=0.002, help="seconds from a request to its answer")
    arguments = parser.parse_args()
    limits = [int(v) for v in arguments.limits.split(",")]
    asyncio.run(main(arguments.calls, arguments.rounds, limits, arguments.delay))
