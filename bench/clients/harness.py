"""Runs one benchmark scenario with one Python client on one event loop and
prints its figures as one JSON object (the same shape as the native client's).

    python harness.py --client A|B|C|E --loop asyncio|uvloop --url ws://HOST:PORT \
        --scenario check|latency|throughput|connect|memory|loaded|one-connection [options]

loaded: 64 connections (--connections) calling back to back as in
throughput, each result followed by --work-us of plain Python work on the
event loop (or by --work-iterations of it, calibrated elsewhere).
one-connection: --callers tasks calling back to back over one connection;
client A with --max-in-flight lets that many requests be outstanding at
once (its connect's max_in_flight), and without it passes nothing, so that
it runs one request at a time as by default.

With a wss:// URL, --ca-file names the CA that every client checks the
gateway's certificate against.

bench/run.py starts one process per client, loop and scenario, so that no
scenario inherits another's heap or sockets.
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import gc
import importlib
import json
import os
import resource
import sys
import time

CLIENT_MODULES = {
    "A": "client_a_module",
    "A0": "client_a_module:ClientWithoutKeepAlive",
    "B": "client_b_websockets",
    "C": "client_c_aiohttp",
    "E": "client_e_picows",
}
TOKEN = "bench-token"
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def context_switches() -> int:
    """Voluntary and involuntary context switches of every thread of this
    process so far. getrusage keeps the counts of threads that have ended;
    a sum over /proc/self/task would lose them."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw


def rss_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_KIB


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_kib() -> float:
    """Bytes that malloc has handed out and not taken back, in KiB, over all
    its arenas (glibc's mallinfo2), or -1 elsewhere. The native parts
    allocate with malloc; CPython's small objects (its own arenas) are not
    in it."""
    mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
    if mallinfo2 is None:
        return -1.0
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return (info.uordblks + info.hblkhd) / 1024


def process_cpu_seconds(pid: int) -> float:
    """CPU seconds another process (the gateway) has used so far, or -1."""
    if pid <= 0:
        return -1.0
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def percentile(samples: list[float], p: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


async def open_many(client, url: str, count: int, batch: int) -> list:
    connections = []
    for first in range(0, count, batch):
        size = min(batch, count - first)
        connections += await asyncio.gather(*(client.connect(url, TOKEN) for _ in range(size)))
    return connections


async def close_all(client, connections: list) -> None:
    await asyncio.gather(*(client.close(c) for c in connections), return_exceptions=True)


async def check(client, url: str, options) -> dict:
    connection = await client.connect(url, TOKEN)
    info = await connection.query_system_info()
    started = await connection.start_script("scripts/bench")
    stopped = await connection.stop_script("scripts/bench")
    sequence = await connection.play_sequence("projects/bench")
    await client.close(connection)
    return {
        "serial": info.serial,
        "name": info.name,
        "version": info.version,
        "started": str(started.status),
        "stopped": str(stopped.status),
        "sequence": sequence.id,
    }


async def latency(client, url: str, options) -> dict:
    connection = await client.connect(url, TOKEN)
    query = connection.query_system_info
    for _ in range(options.warmup_calls):
        await query()
    samples = []
    clock = time.perf_counter_ns
    cpu_before = cpu_seconds()
    deadline = time.monotonic() + options.time_limit
    while len(samples) < options.calls and time.monotonic() < deadline:
        t0 = clock()
        await query()
        samples.append((clock() - t0) / 1000)
    cpu = cpu_seconds() - cpu_before
    await client.close(connection)
    return {
        "calls": len(samples),
        "p50_us": percentile(samples, 0.5),
        "p99_us": percentile(samples, 0.99),
        "mean_us": sum(samples) / len(samples),
        "cpu_s_per_10k": cpu / len(samples) * 10000,
    }


WORK_SAMPLE = 16


def spin(iterations: int) -> int:
    """Plain Python work that holds the event loop's thread: what an
    application does with a result before it asks for the next."""
    total = 0
    for i in range(iterations):
        total += i * i
    return total


def timed(function, *args) -> float:
    started = time.perf_counter()
    function(*args)
    return time.perf_counter() - started


def spin_iterations(target_us: float) -> int:
    """The iterations of spin() that take about target_us, from the fastest of
    a few timed runs (the slower ones met other work on the machine)."""
    probe = 20000
    spin(probe)
    best = min(timed(spin, probe) for _ in range(7))
    return max(1, round(probe * target_us * 1e-6 / best))


async def calls_per_second(callers: list, options, work_iterations: int = 0) -> dict:
    """One task per entry of callers (a connection, the same one perhaps
    several times), each calling query_system_info back to back; with
    work_iterations, each result is followed by that much spin(). The work's
    CPU time is taken on one call in WORK_SAMPLE (the thread's clock costs
    a system call, too much to read it around every result)."""
    ops = 0
    work_s = 0.0
    work_samples = 0
    stop = False

    async def call_back_to_back(connection) -> None:
        nonlocal ops
        query = connection.query_system_info
        while not stop:
            await query()
            ops += 1

    async def call_and_work(connection) -> None:
        nonlocal ops, work_s, work_samples
        query, clock = connection.query_system_info, time.thread_time
        while not stop:
            await query()
            ops += 1
            if ops % WORK_SAMPLE:
                spin(work_iterations)
                continue
            started = clock()
            spin(work_iterations)
            work_s += clock() - started
            work_samples += 1

    worker = call_and_work if work_iterations else call_back_to_back
    workers = [asyncio.create_task(worker(c)) for c in callers]
    await asyncio.sleep(options.warmup)
    ops_before, cpu_before, loop_cpu_before = ops, cpu_seconds(), time.thread_time()
    work_before, samples_before = work_s, work_samples
    switches_before = context_switches()
    gateway_before = process_cpu_seconds(options.gateway_pid)
    started = time.perf_counter()
    await asyncio.sleep(options.seconds)
    elapsed = time.perf_counter() - started
    done, cpu, loop_cpu = ops - ops_before, cpu_seconds() - cpu_before, time.thread_time() - loop_cpu_before
    switches = context_switches() - switches_before
    gateway = process_cpu_seconds(options.gateway_pid) - gateway_before
    samples = work_samples - samples_before
    work_per_call = (work_s - work_before) / samples if samples else 0.0
    stop = True
    await asyncio.wait_for(asyncio.gather(*workers), timeout=30)
    figures = {
        "ops": done,
        "seconds": elapsed,
        "ops_per_s": done / elapsed,
        "cpu_s_per_10k": cpu / max(done, 1) * 10000,
        "loop_cpu_s_per_10k": loop_cpu / max(done, 1) * 10000,
        "client_cpu": cpu / elapsed,
        "context_switches": switches,
        "context_switches_per_call": switches / max(done, 1),
        "gateway_cpu": gateway / elapsed if options.gateway_pid > 0 else -1,
    }
    if work_iterations:
        figures["work_us_per_call"] = work_per_call * 1e6
        figures["loop_cpu_s_per_10k_besides_work"] = (loop_cpu - work_per_call * done) / max(done, 1) * 10000
    return figures


async def throughput_point(client, url: str, count: int, options) -> dict:
    connections = await open_many(client, url, count, 100)
    figures = await calls_per_second(connections, options)
    await close_all(client, connections)
    return {"connections": count, **figures}


async def throughput(client, url: str, options) -> dict:
    points = []
    for count in options.connections or [1, 8, 64, 256]:
        points.append(await throughput_point(client, url, count, options))
        gc.collect()
    return {"points": points}


async def connect(client, url: str, options) -> dict:
    samples = []
    clock = time.perf_counter_ns
    deadline = time.monotonic() + options.time_limit
    while len(samples) < options.sequential_connects and time.monotonic() < deadline:
        t0 = clock()
        connection = await client.connect(url, TOKEN)
        samples.append((clock() - t0) / 1000)
        await client.close(connection)
        del connection
    batches = []
    for _ in range(options.concurrent_batches):
        t0 = clock()
        connections = await open_many(client, url, options.concurrent_connects, options.concurrent_connects)
        batches.append((clock() - t0) / 1000 / options.concurrent_connects)
        await close_all(client, connections)
        del connections
    return {
        "sequential": {
            "count": len(samples),
            "us_per_connect": sum(samples) / len(samples),
            "p50_us": percentile(samples, 0.5),
        },
        "concurrent": {
            "count": options.concurrent_connects,
            "batches": len(batches),
            "us_per_connect": percentile(batches, 0.5),
        },
    }


async def memory(client, url: str, options) -> dict:
    # Warm up first, so that what a first connection sets up once for the
    # whole process (runtime threads, sessions, caches) is in the baseline.
    warm = await client.connect(url, TOKEN)
    await warm.query_system_info()
    await client.close(warm)
    del warm
    await asyncio.sleep(0.1)
    gc.collect()
    before, heap_before = rss_kib(), heap_kib()
    connections = await open_many(client, url, options.idle_connections, 100)
    for connection in connections:
        await connection.query_system_info()
    await asyncio.sleep(0.2)
    gc.collect()
    after, heap_after = rss_kib(), heap_kib()
    count = len(connections)
    await close_all(client, connections)
    return {
        "connections": count,
        "rss_before_kib": before,
        "rss_after_kib": after,
        "kib_per_connection": (after - before) / count,
        "heap_kib_per_connection": (heap_after - heap_before) / count if heap_before >= 0 else None,
    }


async def loaded(client, url: str, options) -> dict:
    iterations = options.work_iterations or spin_iterations(options.work_us)
    count = options.connections[0] if options.connections else 64
    connections = await open_many(client, url, count, 100)
    figures = await calls_per_second(connections, options, iterations)
    await close_all(client, connections)
    return {"connections": count, "work_iterations": iterations, **figures}


async def one_connection(client, url: str, options) -> dict:
    connection = await client.connect(url, TOKEN)
    figures = await calls_per_second([connection] * options.callers, options)
    await client.close(connection)
    return {"connections": 1, "callers": options.callers, "max_in_flight": options.max_in_flight, **figures}


SCENARIOS = {
    "check": check,
    "latency": latency,
    "throughput": throughput,
    "connect": connect,
    "memory": memory,
    "loaded": loaded,
    "one-connection": one_connection,
}


async def run(options) -> dict:
    module_name, _, class_name = CLIENT_MODULES[options.client].partition(":")
    # Only asked for, so that without it the module runs as it does by default.
    extra = {"max_in_flight": options.max_in_flight} if options.max_in_flight else {}
    client = getattr(importlib.import_module(module_name), class_name or "Client")(options.ca_file, **extra)
    try:
        body = await SCENARIOS[options.scenario](client, options.url, options)
    finally:
        await client.aclose()
    return {"client": options.client, "loop": options.loop, "scenario": options.scenario, **body}


def parse_options(argv: list[str]):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--client", required=True, choices=sorted(CLIENT_MODULES))
    parser.add_argument("--loop", default="asyncio", choices=["asyncio", "uvloop"])
    parser.add_argument("--url", required=True)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--module-dir", help="directory that holds the pelorin_remote module (client A)")
    parser.add_argument("--ca-file", help="wss://: the CA file that the gateway's certificate is checked against")
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--warmup-calls", type=int, default=1000)
    parser.add_argument("--connections", type=lambda s: [int(n) for n in s.split(",")],
                        help="throughput: the counts, 1,8,64,256 by default; loaded: the count, 64 by default")
    parser.add_argument("--warmup", type=float, default=0.3, help="seconds before each throughput measurement")
    parser.add_argument("--seconds", type=float, default=1.5, help="seconds of each throughput measurement")
    parser.add_argument("--sequential-connects", type=int, default=1000)
    parser.add_argument("--concurrent-connects", type=int, default=100)
    parser.add_argument("--concurrent-batches", type=int, default=5)
    parser.add_argument("--idle-connections", type=int, default=1000)
    parser.add_argument("--time-limit", type=float, default=30.0, help="bound of each timed loop, seconds")
    parser.add_argument("--gateway-pid", type=int, default=0)
    parser.add_argument("--work-us", type=float, default=20.0,
                        help="loaded: Python work after each result, µs, calibrated when the process starts")
    parser.add_argument("--work-iterations", type=int,
                        help="loaded: the work as a count of spin() iterations instead (the same for every client)")
    parser.add_argument("--callers", type=int, default=64, help="one-connection: tasks calling at once")
    parser.add_argument("--max-in-flight", type=int, help="client A: its connect's max_in_flight")
    options = parser.parse_args(argv)
    if options.max_in_flight and not options.client.startswith("A"):
        parser.error("--max-in-flight is an option of client A's connect")
    return options


def main(argv: list[str]) -> int:
    options = parse_options(argv)
    if options.module_dir:
        sys.path.insert(0, options.module_dir)
    if options.loop == "uvloop":
        import uvloop

        result = uvloop.run(run(options))
    else:
        result = asyncio.run(run(options))
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
