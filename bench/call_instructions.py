"""Instructions per call, by where they are spent: the module, libpython,
libc and the rest, counted by valgrind's callgrind (user space only), for
several builds of the module side by side.

    .venv/bin/python bench/call_instructions.py before=DIR after=DIR \\
        [--calls 2000] [--connections 1,64 | --callers 64] [--log-level DEBUG] \\
        [--otel absent|unset|noop|sdk] \\
        [--gateway build-bench/native/gateway]

DIR holds a built pelorin_remote package (e.g. build/python, or that of a
worktree at another revision). For each build and each number of
connections, a client process runs under callgrind twice: once with a
warm-up only, once with `--calls` more calls spread over the connections
(each connection awaiting its calls one after another, the connections
gathered on one asyncio loop); the difference between the two, divided by
the calls, is the cost of a call without the start-up. With `--callers N`,
one connection instead, opened with max_in_flight=N, carries N callers
that call back to back, against a gateway that answers each request 2 ms
after it came: most calls then wait for their turn or for room in the
connection's queue. With `--log-level`, the client's "pelorin_remote"
logger is at that level with a handler that formats each record and
writes it to /dev/null (by default the logger has only its NullHandler,
and nothing is logged). With `--otel`, the client runs with the
opentelemetry package hidden (absent), installed with no provider set
(unset, as without the flag), with no-op providers set (noop), or with the
SDK's providers (sdk: each span goes to a batch processor whose exporter
drops it, the metrics to a reader that is never read). Instruction counts do
not depend on what else the machine is doing, so builds compare on a busy
machine too; they say nothing about waiting (system calls, wake-ups).
Needs the benchmark gateway (`cmake -S bench -B build-bench/native &&
cmake --build build-bench/native`). Loopback only.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TOKEN = "bench-token"
WARM_UP = 200

CLIENT = r"""
import asyncio, sys
sys.path.insert(0, sys.argv[1])
import pelorin_remote
url, connections, calls = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

async def main():
    systems = [await pelorin_remote.connect(url, "bench-token") for _ in range(connections)]
    async def run(system, n):
        for _ in range(n):
            await system.query_system_info()
    await asyncio.gather(*(run(s, """ + str(WARM_UP) + r""") for s in systems))
    await asyncio.gather(*(run(s, calls // connections) for s in systems))
    for s in systems:
        await s.close()

asyncio.run(main())
"""


# Prepended to the client with --log-level: the records are made,
# formatted and written, as an application that keeps them would.
LOGGING = r"""
import logging, os
_handler = logging.StreamHandler(open(os.devnull, "w"))
_handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(funcName)s %(message)s"))
logging.getLogger("pelorin_remote").addHandler(_handler)
logging.getLogger("pelorin_remote").setLevel(LEVEL)
"""


# Prepended to the client with --otel.
OTEL = {
    "absent": "import sys\nsys.modules['opentelemetry'] = None\n",
    "unset": "",
    "noop": r"""
from opentelemetry import metrics, trace
trace.set_tracer_provider(trace.NoOpTracerProvider())
metrics.set_meter_provider(metrics.NoOpMeterProvider())
""",
    "sdk": r"""
from opentelemetry import metrics, trace
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import InMemoryMetricReader
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor, SpanExporter, SpanExportResult

class _Dropped(SpanExporter):
    def export(self, spans):
        return SpanExportResult.SUCCESS

_tracer_provider = TracerProvider()
_tracer_provider.add_span_processor(BatchSpanProcessor(_Dropped()))
trace.set_tracer_provider(_tracer_provider)
metrics.set_meter_provider(MeterProvider(metric_readers=[InMemoryMetricReader()]))
""",
}


# One connection, `callers` tasks calling back to back on it, with
# max_in_flight=callers: each call mostly waits for its turn behind the
# others, or for room in the connection's queue.
CALLERS_CLIENT = r"""
import asyncio, sys
sys.path.insert(0, sys.argv[1])
import pelorin_remote
url, callers, calls = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

async def main():
    system = await pelorin_remote.connect(url, "bench-token", max_in_flight=callers)
    async def run(n):
        for _ in range(n):
            await system.query_system_info()
    await asyncio.gather(*(run(""" + str(WARM_UP // 10) + r""") for _ in range(callers)))
    await asyncio.gather(*(run(calls // callers) for _ in range(callers)))
    await system.close()

asyncio.run(main())
"""


def where(obj: str) -> str:
    name = os.path.basename(obj)
    if name.startswith("_native"):
        return "module"
    if name.startswith("libpython") or name.startswith("python3") or name.startswith("_asyncio"):
        return "libpython"
    if name.startswith("libc.so") or name.startswith("libc-"):
        return "libc"
    if name.startswith("libstdc++"):
        return "libstdc++"
    return "other"


def self_cost_by_object(profile: Path) -> dict[str, int]:
    """Each object's own instructions, read from callgrind's file itself:
    callgrind_annotate leaves the object out of some lines (coroutine
    clones, sources named relative to the build) and adds annotated source
    lines, so its listing can't be summed by object."""
    names: dict[str, str] = {}
    totals: dict[str, int] = defaultdict(int)
    current = ""
    call_cost_next = False
    with open(profile) as lines:
        for line in lines:
            if line.startswith("ob="):
                current = resolve(line[3:].strip(), names)
            elif line.startswith("cob="):
                resolve(line[4:].strip(), names)
            elif line.startswith("calls="):
                call_cost_next = True  # the line after a call holds its inclusive cost
            elif line[:1].isdigit() or line[:1] in "+-*":
                if call_cost_next:
                    call_cost_next = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    totals[where(current)] += int(fields[1])
    totals["total"] = sum(totals.values())
    return totals


def resolve(value: str, names: dict[str, str]) -> str:
    """A compressed name: "(id) name" defines it, "(id)" refers to it."""
    if value.startswith("("):
        key, _, name = value.partition(")")
        name = name.strip()
        if name:
            names[key] = name
        return names.get(key, name)
    return value


def counted(client: str, module_dir: str, url: str, connections: int, calls: int, out: Path) -> dict[str, int]:
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--dump-instr=no",
         sys.executable, "-c", client, module_dir, url, str(connections), str(calls)],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return self_cost_by_object(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="NAME=DIR")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--connections", default="1,64")
    parser.add_argument("--callers", type=int, default=0,
                        help="instead: one connection with this many callers and max_in_flight, against a "
                             "gateway that answers each request 2 ms after it came")
    parser.add_argument("--log-level", help='the "pelorin_remote" logger\'s level (e.g. DEBUG), with a handler')
    parser.add_argument("--otel", choices=sorted(OTEL), default="unset",
                        help="OpenTelemetry in the client: hidden, no provider, no-op providers, the SDK's")
    parser.add_argument("--gateway", type=Path, default=ROOT / "build-bench" / "native" / "gateway")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    command = [str(args.gateway), "--port", "0", "--threads", "1"]
    client, counts = CLIENT, [int(c) for c in args.connections.split(",")]
    if args.callers:
        command += ["--delay-ms", "2"]
        client, counts = CALLERS_CLIENT, [args.callers]
    if args.log_level:
        client = LOGGING.replace("LEVEL", repr(args.log_level)) + client
    client = OTEL[args.otel] + client
    gateway = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        _, host, port, *_ = gateway.stdout.readline().split()
        url = f"ws://{host}:{port}"
        columns = ["total", "module", "libpython", "libc", "libstdc++", "other"]
        print(f"| build | {'callers on one connection' if args.callers else 'connections'} | "
              + " | ".join(columns) + " |")
        print("|---|---:|" + "---:|" * len(columns))
        with tempfile.TemporaryDirectory() as tmp:
            for connections in counts:
                for name, directory in builds:
                    base = counted(client, directory, url, connections, 0, Path(tmp) / "base.out")
                    more = counted(client, directory, url, connections, args.calls, Path(tmp) / "more.out")
                    calls = args.calls // connections * connections
                    per_call = {k: (more.get(k, 0) - base.get(k, 0)) / calls for k in columns}
                    print(f"| {name} | {connections} | " + " | ".join(f"{per_call[k]:,.0f}" for k in columns) + " |",
                          flush=True)
    finally:
        gateway.terminate()
        gateway.wait()


if __name__ == "__main__":
    main()
