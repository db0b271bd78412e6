"""One operation on each of N simulated systems, as a fleet: wall time, the
client's peak memory and CPU, for Fleet against the same work written by
hand (a plain gather + semaphore over pelorin_remote.connect) and against
pure-Python clients written the same way (websockets, B, and picows, E, of
bench/clients).

    PYTHONPATH=build/python .venv/bin/python bench/fleet.py \
        [--systems 1000] [--concurrency 64,256] [--rounds 3] [--clients fleet,loop,B,E]

The systems are the testing kit's SimulatedFleet, in a process of its own
(one thread, one loop, one port each, on loopback). Each client run is a
process of its own that connects to every system (at most CONCURRENCY
connections opening at once), makes one query_system_info on each, and
keeps every connection open until all have answered; it reports the wall
time of that, its CPU time (user + system), its peak resident memory
(ru_maxrss) and how much that grew over what it had before connecting. The
median of the rounds, as a markdown table. Loopback only; each process is
bounded in time.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
RUN_TIMEOUT = 300


def _rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _raise_file_limit(files: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, max(soft, files)) if hard != resource.RLIM_INFINITY else max(soft, files)
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


# -- the simulated systems' process


def serve(count: int, systems_file: Path) -> None:
    from pelorin_remote.testing import SimulatedFleet

    _raise_file_limit(3 * count + 256)
    with SimulatedFleet(count) as sims:
        systems_file.write_text(json.dumps([[gateway.url, gateway.token()] for gateway in sims]))
        print("ready", flush=True)
        sys.stdin.read()  # until the benchmark closes it


# -- a client's process


async def fleet_client(systems: list[list[str]], concurrency: int) -> tuple[int, Any]:
    import pelorin_remote

    fleet = pelorin_remote.Fleet(pelorin_remote.System(f"s{i}", url, token) for i, (url, token) in enumerate(systems))
    outcomes = await fleet.query_system_info(concurrency=concurrency)
    return sum(outcome.ok for outcome in outcomes), fleet.close()


async def loop_client(systems: list[list[str]], concurrency: int) -> tuple[int, Any]:
    import pelorin_remote

    bound = asyncio.Semaphore(concurrency)
    connections: list[Any] = []

    async def one(url: str, token: str) -> bool:
        async with bound:
            system = await pelorin_remote.connect(url, token)
            connections.append(system)
            await system.query_system_info()
            return True

    done = await asyncio.gather(*(one(url, token) for url, token in systems), return_exceptions=True)
    return sum(result is True for result in done), asyncio.gather(*(c.close() for c in connections))


def library_client(module: str) -> Any:
    async def client(systems: list[list[str]], concurrency: int) -> tuple[int, Any]:
        sys.path.insert(0, str(HERE / "clients"))
        library = __import__(module).Client()
        bound = asyncio.Semaphore(concurrency)
        connections: list[Any] = []

        async def one(url: str, token: str) -> bool:
            async with bound:
                connection = await library.connect(url, token)
                connections.append(connection)
                await connection.query_system_info()
                return True

        done = await asyncio.gather(*(one(url, token) for url, token in systems), return_exceptions=True)
        return sum(result is True for result in done), asyncio.gather(*(c.close() for c in connections))

    return client


CLIENTS = {"fleet": fleet_client, "loop": loop_client, "B": library_client("client_b_websockets"),
           "E": library_client("client_e_picows")}


def client(kind: str, systems_file: Path, concurrency: int) -> None:
    systems = json.loads(systems_file.read_text())
    _raise_file_limit(len(systems) + 256)
    work = CLIENTS[kind]
    if kind in ("fleet", "loop"):
        import pelorin_remote  # noqa: F401  (its import is not the run's memory)
    elif kind == "B":
        import websockets.asyncio.client  # noqa: F401
    else:
        import picows  # noqa: F401

    async def main() -> dict[str, Any]:
        before_rss = _rss_kib()
        usage = resource.getrusage(resource.RUSAGE_SELF)
        started = time.perf_counter()
        ok, closing = await work(systems, concurrency)
        seconds = time.perf_counter() - started
        after = resource.getrusage(resource.RUSAGE_SELF)
        open_rss = _rss_kib()
        await closing
        return {"ok": ok, "seconds": seconds, "cpu": after.ru_utime + after.ru_stime - usage.ru_utime - usage.ru_stime,
                "peak_mib": after.ru_maxrss / 1024, "growth_mib": (open_rss - before_rss) / 1024}

    print(json.dumps(asyncio.run(main())))


# -- the benchmark


def measure(kind: str, systems_file: Path, concurrency: int, count: int) -> dict[str, Any]:
    ran = subprocess.run([sys.executable, __file__, "--client", kind, "--systems-file", str(systems_file),
                          "--concurrency", str(concurrency)], capture_output=True, text=True, timeout=RUN_TIMEOUT)
    if ran.returncode != 0:
        raise SystemExit(f"{kind} failed:\n{ran.stderr}")
    result: dict[str, Any] = json.loads(ran.stdout.splitlines()[-1])
    if result["ok"] != count:
        raise SystemExit(f"{kind}: only {result['ok']} of {count} systems answered")
    return result


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--systems", type=int, default=1000)
    parser.add_argument("--concurrency", default="64,256")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--clients", default="fleet,loop,B,E")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--client", help=argparse.SUPPRESS)
    parser.add_argument("--systems-file", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.serve:
        serve(args.systems, args.systems_file)
        return 0
    if args.client:
        client(args.client, args.systems_file, int(args.concurrency))
        return 0

    kinds = args.clients.split(",")
    bounds = [int(value) for value in args.concurrency.split(",")]
    results: dict[tuple[str, int], list[dict[str, Any]]] = {(kind, bound): [] for kind in kinds for bound in bounds}
    with tempfile.TemporaryDirectory(prefix="fleet-bench-") as directory:
        systems_file = Path(directory) / "systems.json"
        gateway = subprocess.Popen([sys.executable, __file__, "--serve", "--systems", str(args.systems),
                                    "--systems-file", str(systems_file)], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        try:
            assert gateway.stdout is not None and gateway.stdin is not None
            if gateway.stdout.readline().strip() != "ready":
                raise SystemExit("the simulated systems did not start")
            for _ in range(args.rounds):
                for bound in bounds:
                    for kind in kinds:  # in turn within each round
                        results[kind, bound].append(measure(kind, systems_file, bound, args.systems))
        finally:
            if gateway.stdin is not None:
                gateway.stdin.close()
            try:
                gateway.wait(timeout=30)
            except subprocess.TimeoutExpired:
                gateway.kill()

    names = {"fleet": "Fleet", "loop": "gather + semaphore over connect", "B": "websockets (B)", "E": "picows (E)"}
    print(f"{args.systems} simulated systems, one query_system_info on each; median of {args.rounds} "
          f"round(s), on {os.cpu_count()} CPUs\n")
    print("| client | concurrency | wall s | client CPU s | peak RSS MiB | growth with all open MiB |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    for bound in bounds:
        for kind in kinds:
            runs = results[kind, bound]
            median = {key: statistics.median(run[key] for run in runs) for key in ("seconds", "cpu", "peak_mib",
                                                                                 "growth_mib")}
            print(f"| {names[kind]} | {bound} | {median['seconds']:.2f} | {median['cpu']:.2f} | "
                  f"{median['peak_mib']:.1f} | {median['growth_mib']:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
