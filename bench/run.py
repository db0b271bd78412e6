"""Runs the benchmark: starts the gateway, runs every client (each scenario in
its own process), then prints one markdown table of figures and ratios, and
writes it with a throughput plot and the raw figures to the results folder.
When clients and gateway are pinned to CPUs of their own, it then runs the
latency and the throughput again for A, E and D with nothing pinned, for a
second, smaller table. Then, with nothing pinned, two scenarios that
applications meet: a loop with work of its own (64 connections, 20 µs of
Python work after each result) and one connection with 64 callers against a
gateway that takes 2 ms per request, for A, E and B.

Called by bench/run.sh, which builds what it needs first; see there for use.
"""

from __future__ import annotations

import argparse
import datetime
import glob
import json
import operator
import os
import platform
import resource
import select
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCENARIOS = ["check", "latency", "throughput", "connect", "memory"]
# What --scenarios chooses from: the pinned ones (the check always runs), and
# the two an application meets.
SELECTABLE = ["latency", "throughput", "connect", "memory", "loaded", "one-connection"]
CONNECTION_COUNTS = [1, 8, 64, 256]
LOOPS = ["asyncio", "uvloop"]
PYTHON_CLIENTS = ["A", "A0", "B", "C", "E"]
LIBRARIES = {"A": "pelorin_remote", "A0": "pelorin_remote, keep-alive off", "B": "websockets", "C": "aiohttp", "E": "picows", "D": "Beast (C++)"}
COLOURS = {"A": "tab:red", "A0": "tab:pink", "B": "tab:blue", "C": "tab:orange", "E": "tab:green", "D": "black"}
# The application scenarios: who runs in them, the work after each result,
# the gateway's time per request, the callers on the one connection, and the
# max_in_flight of client A64 (A passes none: one request at a time).
APPLICATION_CLIENTS = ["A", "E", "B"]
LOADED_CONNECTIONS = 64
WORK_US = 20
DELAY_MS = 2
CALLERS = 64
IN_FLIGHT_CLIENT = "A64"
# The unpinned section: who runs in it, and what.
UNPINNED_CLIENTS = ["A", "E", "D"]
UNPINNED_SCENARIOS = ["latency", "throughput"]
UNPINNED_CONNECTIONS = [1, 8, 64, 256]


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def pinned_to(cpu: int | None):
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


def make_certificate(directory: Path) -> tuple[Path, Path, Path]:
    """A CA and the gateway's certificate it signs (EC P-256, as a proxy in
    front of a gateway would commonly have), for 127.0.0.1: the CA file the
    clients trust, the certificate, its key."""
    def openssl(*args) -> None:
        subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True, timeout=30)

    ca, ca_key, cert, key = (directory / n for n in ("ca.pem", "ca.key", "gateway.pem", "gateway.key"))
    for path in (ca_key, key):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    openssl("req", "-x509", "-new", "-key", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    extensions = directory / "gateway.ext"
    extensions.write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                          "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    request = directory / "gateway.csr"
    openssl("req", "-new", "-key", key, "-out", request, "-subj", "/CN=bench gateway")
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", extensions)
    return ca, cert, key


class Gateway:
    def __init__(self, program: Path, cpu: int | None, tls: tuple[Path, Path] | None = None,
                 delay_ms: int = 0) -> None:
        command = [str(program), "--port", "0", "--threads", "1"]
        if cpu is not None:
            command += ["--cpus", str(cpu)]
        if delay_ms:
            command += ["--delay-ms", str(delay_ms)]
        if tls is not None:
            command += ["--tls-cert", str(tls[0]), "--tls-key", str(tls[1])]
        self.process = subprocess.Popen(
            command, stdout=subprocess.PIPE, text=True, preexec_fn=pinned_to(cpu)
        )
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError(f"the gateway did not start: {line!r}")
        _, host, port, *_ = line.split()
        self.url = f"{'wss' if tls else 'ws'}://{host}:{port}"
        self.pid = self.process.pid

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Budget:
    """The whole run's time bound; each process gets at most what is left."""

    def __init__(self, seconds: float) -> None:
        self.deadline = time.monotonic() + seconds

    def left(self) -> float:
        return self.deadline - time.monotonic()


def scenario_arguments(scenario: str, quick: bool) -> list[str]:
    if not quick:
        return []
    return {
        "latency": ["--calls", "2000", "--warmup-calls", "200"],
        "throughput": ["--seconds", "0.3", "--warmup", "0.1"],
        "connect": ["--sequential-connects", "100", "--concurrent-batches", "2"],
        "memory": ["--idle-connections", "200"],
        "loaded": ["--seconds", "0.3", "--warmup", "0.1"],
        "one-connection": ["--seconds", "0.3", "--warmup", "0.1"],
    }.get(scenario, [])


def run_scenario(command: list[str], cpu: int | None, budget: Budget, cap: float) -> tuple[dict | None, str]:
    timeout = min(cap, budget.left())
    if timeout <= 1:
        return None, "skipped: time budget spent"
    try:
        done = subprocess.run(
            command, capture_output=True, text=True, timeout=timeout, preexec_fn=pinned_to(cpu)
        )
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout:.0f} s"
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        reason = (done.stderr.strip().splitlines() or [f"exit {done.returncode}"])[-1]
        return None, f"failed: {reason}"
    return json.loads(lines[-1]), ""


def expected_check(result: dict) -> str:
    wanted = {"serial": "PX-100-0001", "name": "bench", "version": "4.2.0", "sequence": "42"}
    wrong = [k for k, v in wanted.items() if result.get(k) != v]
    if "RUNNING" not in result.get("started", "") or "LOADED" not in result.get("stopped", ""):
        wrong.append("script status")
    return f"wrong answers: {', '.join(wrong)}" if wrong else ""


def run_client(name: str, loop: str, gateway: Gateway, args, budget: Budget, cpu: int | None,
               scenarios: list[str] = SCENARIOS, connections: list[int] | None = None) -> dict:
    if name == "D":
        base = [str(args.native_dir / "native_client")]
    elif name == IN_FLIGHT_CLIENT:
        base = [sys.executable, str(HERE / "clients" / "harness.py"), "--client", "A", "--loop", loop,
                "--module-dir", args.module_dir, "--max-in-flight", str(CALLERS)]
    else:
        base = [sys.executable, str(HERE / "clients" / "harness.py"), "--client", name, "--loop", loop]
        if name in ("A", "A0"):
            base += ["--module-dir", args.module_dir]
    base += ["--url", gateway.url, "--gateway-pid", str(gateway.pid)]
    if args.ca_file:
        base += ["--ca-file", str(args.ca_file)]
    figures: dict = {"errors": {}}
    for scenario in scenarios:
        started = time.monotonic()
        command = base + ["--scenario", scenario] + scenario_arguments(scenario, args.quick)
        if scenario == "throughput" and connections:
            command += ["--connections", ",".join(map(str, connections))]
        if scenario == "loaded":
            command += ["--connections", str(LOADED_CONNECTIONS), "--work-iterations", str(args.work_iterations)]
        if scenario == "one-connection":
            command += ["--callers", str(CALLERS)]
        result, error = run_scenario(command, cpu, budget, cap=120)
        if result is not None and scenario == "check":
            error = expected_check(result)
        log(f"  {name:3} {loop:8} {scenario:14} {time.monotonic() - started:5.1f} s {error}")
        if error:
            figures["errors"][scenario] = error
            if scenario == "check":
                break
            continue
        figures[scenario] = result
    return figures


# ---- reading the figures ---------------------------------------------------

def latency_p50(f):
    return f.get("latency", {}).get("p50_us")


def latency_p99(f):
    return f.get("latency", {}).get("p99_us")


def throughput_point(f, count):
    for point in f.get("throughput", {}).get("points", []):
        if point["connections"] == count:
            return point
    return None


def throughput_at(count):
    def read(f):
        point = throughput_point(f, count)
        return point["ops_per_s"] if point else None
    return read


def loop_cost_at_64(f):
    point = throughput_point(f, 64)
    return point.get("loop_cpu_s_per_10k") if point else None


def client_cpu_at_64(f):
    point = throughput_point(f, 64)
    return point["client_cpu"] if point else None


def connect_sequential(f):
    return f.get("connect", {}).get("sequential", {}).get("us_per_connect")


def connect_concurrent(f):
    return f.get("connect", {}).get("concurrent", {}).get("us_per_connect")


def memory_per_connection(f):
    return f.get("memory", {}).get("kib_per_connection")


def cost_sequential(f):
    return f.get("latency", {}).get("cpu_s_per_10k")


def cost_at_64(f):
    point = throughput_point(f, 64)
    return point["cpu_s_per_10k"] if point else None


def switches_at_64(f):
    point = throughput_point(f, 64)
    return point.get("context_switches_per_call") if point else None


# (scenario, row label, reader, higher is better, number format, connections
# of a throughput row)
ROWS = [
    ("1 latency", "p50 µs per call, 1 connection", latency_p50, False, "{:,.1f}", None),
    ("1 latency", "p99 µs per call, 1 connection", latency_p99, False, "{:,.1f}", None),
    *[
        ("2 throughput", f"ops/s, {n} connection{'s' if n > 1 else ''}", throughput_at(n), True, "{:,.0f}", n)
        for n in CONNECTION_COUNTS
    ],
    ("2 throughput", "client CPU used at 64 connections (1.00 = one CPU)", client_cpu_at_64, None, "{:.2f}", None),
    ("3 connect", "µs per connect, 1,000 sequential", connect_sequential, False, "{:,.0f}", None),
    ("3 connect", "µs per connect, 100 concurrent", connect_concurrent, False, "{:,.0f}", None),
    ("4 memory", "KiB RSS per idle connection, 1,000 open", memory_per_connection, False, "{:,.1f}", None),
    ("5 cost", "CPU s per 10,000 calls, 1 connection", cost_sequential, False, "{:.3f}", None),
    ("5 cost", "CPU s per 10,000 calls, 64 connections", cost_at_64, False, "{:.3f}", None),
    ("5 cost", "of which the event-loop thread's, 64 connections", loop_cost_at_64, False, "{:.3f}", None),
    ("5 cost", "context switches per call, 64 connections", switches_at_64, False, "{:.4f}", None),
]
UNPINNED_ROWS = [
    ("1 latency", "p50 µs per call, 1 connection", latency_p50, False, "{:,.1f}", None),
    *[
        ("2 throughput", f"ops/s, {n} connection{'s' if n > 1 else ''}", throughput_at(n), True, "{:,.0f}", n)
        for n in UNPINNED_CONNECTIONS
    ],
    ("5 cost", "CPU s per 10,000 calls, 64 connections", cost_at_64, False, "{:.3f}", None),
    ("5 cost", "of which the event-loop thread's, 64 connections", loop_cost_at_64, False, "{:.3f}", None),
]


def figure_of(scenario: str, key: str):
    def read(f):
        return f.get(scenario, {}).get(key)
    return read


loaded_rate = figure_of("loaded", "ops_per_s")
one_connection_rate = figure_of("one-connection", "ops_per_s")

LOADED_ROWS = [
    ("a loaded", f"calls/s, {LOADED_CONNECTIONS} connections, {WORK_US} µs of Python work after each result",
     loaded_rate, True, "{:,.0f}", None),
    ("a loaded", "CPU µs of that work per result, as measured", figure_of("loaded", "work_us_per_call"), None,
     "{:.1f}", None),
    ("a loaded", "CPU s per 10,000 calls", figure_of("loaded", "cpu_s_per_10k"), False, "{:.3f}", None),
    ("a loaded", "of which the event-loop thread's", figure_of("loaded", "loop_cpu_s_per_10k"), False,
     "{:.3f}", None),
    ("a loaded", "of which the event-loop thread's besides the work",
     figure_of("loaded", "loop_cpu_s_per_10k_besides_work"), False, "{:.3f}", None),
    ("a loaded", "client CPU used (1.00 = one CPU)", figure_of("loaded", "client_cpu"), None, "{:.2f}", None),
]
ONE_CONNECTION_ROWS = [
    ("b one connection", f"calls/s, {CALLERS} callers, gateway {DELAY_MS} ms per request", one_connection_rate,
     True, "{:,.0f}", None),
    ("b one connection", "CPU s per 10,000 calls", figure_of("one-connection", "cpu_s_per_10k"), False,
     "{:.3f}", None),
    ("b one connection", "of which the event-loop thread's", figure_of("one-connection", "loop_cpu_s_per_10k"),
     False, "{:.3f}", None),
    ("b one connection", "client CPU used (1.00 = one CPU)", figure_of("one-connection", "client_cpu"), None,
     "{:.2f}", None),
]


def ratio(a, b) -> str:
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.2f}"


def build_table(results: dict, columns: list[tuple[str, str]], rows: list = ROWS,
                others: tuple[str, ...] = ("B", "E", "D"), subject: str = "A") -> str:
    header = ["Scenario", "Figure", "Better"] + [f"{c} {l}" for c, l in columns] + [f"{subject}/{o}" for o in others]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for scenario, label, reader, higher, fmt, count in rows:
        cells = [scenario, label, {True: "higher", False: "lower", None: ""}[higher]]
        for client, loop in columns:
            value = reader(results.get((client, loop), {}))
            cell = "–" if value is None else fmt.format(value)
            if value is not None and count and is_gateway_bound(results[(client, loop)], count):
                cell += " †"
            cells.append(cell)
        for other in others:
            other_loop = "native" if other == "D" else None
            if higher is None:  # a figure that explains the others, not one to compare
                cells.append("")
                continue
            a = [reader(results.get((subject, loop), {})) for loop in LOOPS]
            b = [reader(results.get((other, other_loop or loop), {})) for loop in LOOPS]
            cells.append(" · ".join(ratio(x, y) for x, y in zip(a, b)))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def is_gateway_bound(figures: dict, count: int) -> bool:
    point = throughput_point(figures, count)
    return bool(point) and point.get("gateway_cpu", 0) >= 0.9


def judged(name, ok, detail):
    if ok is None:
        return f"{name}: –"
    return f"{name}: {'met' if ok else 'NOT met'} ({detail})"


def compare(x, y, op, factor=1.0):
    if x is None or y is None:
        return None
    return op(x, y * factor)


def target_lines(results: dict, unpinned: dict) -> list[str]:
    """One line per loop for the pinned figures and one for the unpinned ones
    (with --no-pin, the main table's figures are the unpinned ones)."""

    def ahead_of_e(a, e, n):
        ax, ex = throughput_at(n)(a), throughput_at(n)(e)
        return judged(f"ops/s ≥ 1.3× E at {n}", compare(ax, ex, operator.ge, 1.3), f"A/E {ratio(ax, ex)}")

    def at_most(name, value, bound, fmt):
        return judged(name, compare(value, bound, operator.le), "–" if value is None else fmt.format(value))

    lines = []
    for loop in LOOPS:
        a = results.get(("A", loop))
        if not a or "latency" not in a:
            lines.append(f"- {loop}: client A has no figures; targets not judged.")
        else:
            e, d = results.get(("E", loop), {}), results.get(("D", "native"), {})
            checks = [ahead_of_e(a, e, n) for n in (64, 256)]
            ac, dc = cost_at_64(a), cost_at_64(d)
            checks.append(judged("CPU per 10,000 calls at 64 ≤ 1.6× D", compare(ac, dc, operator.le, 1.6),
                                 f"A/D {ratio(ac, dc)}"))
            checks.append(at_most("context switches per call at 64 ≤ 0.2", switches_at_64(a), 0.2, "{:.3f}"))
            ap, dp = latency_p50(a), latency_p50(d)
            checks.append(judged("p50 ≤ 1.2× D", compare(ap, dp, operator.le, 1.2), f"A/D {ratio(ap, dp)}"))
            checks.append(at_most("KiB per idle connection ≤ 12", memory_per_connection(a), 12, "{:.1f}"))
            lines.append(f"- {loop}: " + "; ".join(checks))

        a = unpinned.get(("A", loop))
        if not a or "latency" not in a:
            lines.append(f"- {loop}, unpinned: client A has no figures; targets not judged.")
            continue
        e = unpinned.get(("E", loop), {})
        ap, ep = latency_p50(a), latency_p50(e)
        checks = [judged("p50 ≤ E", compare(ap, ep, operator.le), f"A/E {ratio(ap, ep)}")]
        checks += [ahead_of_e(a, e, n) for n in (64, 256)]
        lines.append(f"- {loop}, unpinned: " + "; ".join(checks))
    return lines


def application_target_lines(unpinned: dict, loaded: dict, one: dict) -> list[str]:
    """One line per loop: the loop with work of its own, one connection with
    many callers, and, with nothing pinned, A's throughput at every count and
    its latency against E's."""
    lines = []
    for loop in LOOPS:
        checks = []
        ax, ex = (loaded_rate(loaded.get((c, loop), {})) for c in ("A", "E"))
        checks.append(judged(f"{WORK_US} µs of work per result: calls/s ≥ 1.5× E",
                             compare(ax, ex, operator.ge, 1.5), f"A/E {ratio(ax, ex)}"))
        single = one_connection_rate(one.get(("A", loop), {}))
        many = one_connection_rate(one.get((IN_FLIGHT_CLIENT, loop), {}))
        checks.append(judged(f"one connection: {IN_FLIGHT_CLIENT} ≥ 10× A", compare(many, single, operator.ge, 10),
                             f"{IN_FLIGHT_CLIENT}/A {ratio(many, single)}"))
        diy = [(one_connection_rate(one.get((c, loop), {})), c) for c in ("E", "B")]
        best, best_client = max(((r, c) for r, c in diy if r is not None), default=(None, "E"))
        checks.append(judged(f"one connection: {IN_FLIGHT_CLIENT} ahead of the best DIY client",
                             compare(many, best, operator.gt), f"{IN_FLIGHT_CLIENT}/{best_client} {ratio(many, best)}"))
        a, e = unpinned.get(("A", loop), {}), unpinned.get(("E", loop), {})
        pairs = [(n, throughput_at(n)(a), throughput_at(n)(e)) for n in UNPINNED_CONNECTIONS]
        every = None if any(x is None or y is None for _, x, y in pairs) else all(
            x >= 0.95 * y for _, x, y in pairs)
        checks.append(judged("unpinned: ops/s ≥ 0.95× E at " + ", ".join(str(n) for n, _, _ in pairs), every,
                             "A/E " + ", ".join(f"{n}: {ratio(x, y)}" for n, x, y in pairs)))
        ap, ep = latency_p50(a), latency_p50(e)
        checks.append(judged("unpinned: p50 ≤ 1.15× E", compare(ap, ep, operator.le, 1.15), f"A/E {ratio(ap, ep)}"))
        lines.append(f"- {loop}: " + "; ".join(checks))
    return lines


def version(package: str) -> str:
    try:
        return metadata.version(package)
    except metadata.PackageNotFoundError:
        return "not installed"


def cpu_shares(cpus: list[int], seconds: float = 0.5) -> list[float]:
    """Share of each CPU that a busy loop gets at this process's priority:
    1.0 on an idle machine, less where other work competes for it."""
    home = os.sched_getaffinity(0)
    shares = []
    try:
        for cpu in cpus:
            os.sched_setaffinity(0, {cpu})
            wall, used = time.perf_counter(), time.thread_time()
            while time.perf_counter() - wall < seconds:
                pass
            shares.append((time.thread_time() - used) / (time.perf_counter() - wall))
    finally:
        os.sched_setaffinity(0, home)
    return shares


def cpu_pressure() -> float | None:
    """The kernel's share of the last 10 s in which some task waited for a
    CPU, in per cent."""
    try:
        with open("/proc/pressure/cpu") as pressure:
            return float(pressure.readline().split()[1].split("=")[1])
    except (OSError, IndexError, ValueError):
        return None


def machine_state(cpus: list[int], after_run: bool = False) -> tuple[str, bool]:
    """What other work the machine has, in words, and whether it is enough to
    disturb the figures: a busy loop short of its CPU, tasks waiting for a
    CPU, or a load average over half a CPU. Just after a run, pressure and
    load still hold the run's own processes, so only the busy loop counts."""
    got = cpu_shares(cpus)
    shares = ", ".join(f"CPU {c} {s:.0%}" for c, s in zip(cpus, got))
    pressure, load = cpu_pressure(), os.getloadavg()[0]
    text = (f"a busy loop got {shares}; CPU pressure (10 s) "
            f"{'unknown' if pressure is None else f'{pressure:.2f} %'}; load average (1 min) {load:.2f}")
    busy = min(got) < 0.95 or (not after_run and ((pressure or 0) > 5 or load > 0.5))
    return text, busy


def cpu_model() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def plot(results: dict, columns: list[tuple[str, str]], path: Path, title: str = "Throughput against connections") -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(8, 5))
    for client, loop in columns:
        points = results.get((client, loop), {}).get("throughput", {}).get("points", [])
        if not points:
            continue
        style = "-" if loop in ("uvloop", "native") else "--"
        axes.plot(
            [p["connections"] for p in points],
            [p["ops_per_s"] for p in points],
            style,
            color=COLOURS[client],
            marker="o",
            label=f"{client} {LIBRARIES[client]} ({loop})",
        )
    axes.set_xscale("log", base=2)
    axes.set_xticks(CONNECTION_COUNTS, [str(n) for n in CONNECTION_COUNTS])
    axes.set_xlabel("connections, each calling query_system_info back to back")
    axes.set_ylabel("operations per second")
    axes.set_ylim(bottom=0)
    axes.set_title(title)
    axes.grid(True, alpha=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def work_iterations(target_us: float) -> int:
    """The count of the harness's busy loop that takes target_us here, the
    same interpreter the clients run on."""
    sys.path.insert(0, str(HERE / "clients"))
    try:
        from harness import spin_iterations
    finally:
        sys.path.pop(0)
    return spin_iterations(target_us)


def run_pass(label: str, columns: list[tuple[str, str]], gateway: Gateway, args, budget: Budget,
             checked: dict, notes: list[str], scenarios: list[str], connections: list[int] | None = None) -> dict:
    """Runs scenarios for the clients whose check passed in the main pass,
    with nothing pinned; a client A64 counts as A there."""
    log(f"{label}: gateway at {gateway.url}, pid {gateway.pid}; clients and gateway on any CPU")
    figures_of: dict = {}
    for client, loop in columns:
        first = checked.get(("A" if client == IN_FLIGHT_CLIENT else client, loop))
        if first is None:  # not run at all, noted above
            continue
        if "check" in first["errors"]:
            notes.append(f"{client} {loop} not run {label}: its check failed.")
            continue
        figures = run_client(client, loop, gateway, args, budget, None, scenarios, connections)
        figures_of[(client, loop)] = figures
        for scenario, error in figures["errors"].items():
            notes.append(f"{client} {loop} {scenario}, {label}: {error}")
    return figures_of


def application_section(loaded: dict, loaded_columns: list, one: dict, one_columns: list) -> list[str]:
    text = []
    if loaded_columns:
        text += [
            f"A loop with work of its own: {LOADED_CONNECTIONS} connections calling back to back, each result "
            f"followed by about {WORK_US} µs of plain Python work on the event loop (a calibrated busy loop), "
            "clients and gateway free to use every CPU.",
            "",
            build_table(loaded, loaded_columns, LOADED_ROWS, ("E", "B")),
            "",
        ]
    if one_columns:
        text += [
            f"One connection, {CALLERS} callers: {CALLERS} tasks calling back to back over one connection, "
            f"against a gateway that answers each request {DELAY_MS} ms after it arrived, independently of the "
            f"others; nothing pinned. A: the module as by default, one request at a time; {IN_FLIGHT_CLIENT}: "
            f"`connect(..., max_in_flight={CALLERS})`; E and B keep every caller's request outstanding on the "
            "connection and route the answers by request id.",
            "",
            build_table(one, one_columns, ONE_CONNECTION_ROWS, ("A", "E", "B"), subject=IN_FLIGHT_CLIENT),
            "",
        ]
    if text:
        text += [
            f"Ratio cells read `asyncio · uvloop`, A (in the second table {IN_FLIGHT_CLIENT}) under that loop "
            "divided by the other client under the same loop: calls/s ratios above 1 favour it, CPU ratios "
            "below 1 do.",
            "",
        ]
    return text


def machine_note(before: tuple[str, bool], after: tuple[str, bool]) -> str:
    text = (f"Other work on the machine: before the run {before[0]}; after it {after[0]}. "
            "Figures taken beside other work are not comparable with a quiet machine's.")
    if before[1] or after[1]:
        text += (" These figures were taken on a busy machine, other work running beside them: they are rough, "
                 "and a ratio between two clients measured a minute apart carries that noise. On a quiet machine "
                 "the same command takes them again.")
    return text


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--native-dir", type=Path, required=True, help="where gateway and native_client are")
    parser.add_argument("--module-dir", default="", help="where the pelorin_remote module is (empty: not built)")
    parser.add_argument("--results-dir", type=Path, default=HERE / "results")
    parser.add_argument("--module-revision", default="", help="the source revision the module was built from")
    parser.add_argument("--clients", default="A,B,C,E,D")
    parser.add_argument("--loops", default=",".join(LOOPS))
    parser.add_argument("--budget", type=float, default=300, help="seconds for the whole run")
    parser.add_argument("--quick", action="store_true", help="small counts, for trying the harness")
    parser.add_argument("--no-pin", action="store_true", help="let clients and gateway share all CPUs")
    parser.add_argument("--scenarios", default=",".join(SELECTABLE),
                        help="which of " + ", ".join(SELECTABLE) + " to run (the check always runs)")
    parser.add_argument("--tls", action="store_true",
                        help="wss://: the gateway serves TLS and every client verifies its certificate "
                        "(results in latest-tls.*)")
    args = parser.parse_args(argv)
    selected = args.scenarios.split(",")
    if unknown := sorted(set(selected) - set(SELECTABLE)):
        parser.error(f"unknown scenarios {', '.join(unknown)}; choose from {', '.join(SELECTABLE)}")
    pinned_scenarios = [s for s in SCENARIOS if s == "check" or s in selected]
    unpinned_scenarios = [s for s in UNPINNED_SCENARIOS if s in selected]
    # The tables of latest.* are written only when a run has figures for them.
    main_figures = any(s in selected for s in SCENARIOS)

    # Ahead of other work on the machine (builds, editors) where allowed; the
    # gateway and every client inherit it.
    try:
        niceness = os.nice(-10)
    except OSError:
        niceness = os.nice(0)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    pin = not args.no_pin and len(os.sched_getaffinity(0)) >= 2
    cpus = sorted(os.sched_getaffinity(0))
    args.client_cpu, gateway_cpu = (cpus[0], cpus[1]) if pin else (None, None)

    clients = args.clients.split(",")
    loops = args.loops.split(",")
    module_found = bool(args.module_dir) and bool(
        glob.glob(os.path.join(args.module_dir, "pelorin_remote", "_native*.so")))
    columns: list[tuple[str, str]] = []
    for loop in loops:
        columns += [(c, loop) for c in PYTHON_CLIENTS if c in clients]
    if "D" in clients:
        columns.append(("D", "native"))
    # Pinning sets each side on a CPU of its own, which an application and
    # a gateway sharing a machine do not have; so a pinned run is followed
    # by the figures that matter most with nothing pinned.
    unpinned_columns = ([(c, l) for (c, l) in columns if c in UNPINNED_CLIENTS]
                        if pin and unpinned_scenarios else [])
    application = [(c, l) for l in loops for c in APPLICATION_CLIENTS if c in clients]
    # Without figures of its own the main pass only checks the clients that
    # the application scenarios run.
    main_columns = columns if main_figures else [(c, l) for (c, l) in columns if c in APPLICATION_CLIENTS]
    loaded_columns = application if "loaded" in selected else []
    one_columns = [(c, l) for l in loops for c in ["A", IN_FLIGHT_CLIENT, "E", "B"]
                   if (c if c != IN_FLIGHT_CLIENT else "A") in clients] if "one-connection" in selected else []

    budget = Budget(args.budget)
    state_before = machine_state(cpus)
    started = datetime.datetime.now()
    results: dict = {}
    notes: list[str] = []
    certificates = tempfile.TemporaryDirectory(prefix="bench-tls-")
    args.ca_file, tls = None, None
    if args.tls:
        args.ca_file, cert, key = make_certificate(Path(certificates.name))
        tls = (cert, key)
    unpinned: dict = {}
    loaded: dict = {}
    one: dict = {}
    try:
        gateway = Gateway(args.native_dir / "gateway", gateway_cpu, tls)
        log(f"gateway at {gateway.url}, pid {gateway.pid}, CPU {gateway_cpu if pin else 'any'}")
        try:
            for client, loop in main_columns:
                if client in ("A", "A0") and not module_found:
                    notes.append(f"Client A ({loop}) not run: no pelorin_remote module built.")
                    continue
                figures = run_client(client, loop, gateway, args, budget, args.client_cpu, pinned_scenarios)
                results[(client, loop)] = figures
                for scenario, error in figures["errors"].items():
                    notes.append(f"{client} {loop} {scenario}: {error}")
        finally:
            gateway.stop()
        if unpinned_columns:
            gateway = Gateway(args.native_dir / "gateway", None, tls)
            try:
                unpinned = run_pass("unpinned", unpinned_columns, gateway, args, budget, results, notes,
                                    unpinned_scenarios, UNPINNED_CONNECTIONS)
            finally:
                gateway.stop()
        if loaded_columns:
            # One count for every client, so that each does the same work.
            args.work_iterations = work_iterations(WORK_US)
            log(f"loaded: {args.work_iterations} iterations of Python work after each result, about {WORK_US} µs")
            gateway = Gateway(args.native_dir / "gateway", None, tls)
            try:
                loaded = run_pass("loaded", loaded_columns, gateway, args, budget, results, notes, ["loaded"])
            finally:
                gateway.stop()
        if one_columns:
            gateway = Gateway(args.native_dir / "gateway", None, tls, DELAY_MS)
            try:
                one = run_pass("one connection", one_columns, gateway, args, budget, results, notes,
                               ["one-connection"])
            finally:
                gateway.stop()
    finally:
        certificates.cleanup()
    state_after = machine_state(cpus, after_run=True)
    elapsed = (datetime.datetime.now() - started).total_seconds()

    pinning = (
        f"clients on CPU {args.client_cpu}, gateway (1 thread) on CPU {gateway_cpu}"
        if pin
        else "not pinned: clients and gateway share every CPU"
    )
    versions = ", ".join(
        f"{p} {version(p)}" for p in ("websockets", "aiohttp", "picows", "uvloop")
    )
    over = " over TLS (wss://)" if args.tls else ""

    def head(title: str) -> list[str]:
        return [
            f"# {title}{over}",
            "",
            f"Run {started:%Y-%m-%d %H:%M}, {elapsed:.0f} s{' (quick counts)' if args.quick else ''}; "
            f"{cpu_model()}, {os.cpu_count()} CPUs; Python {platform.python_version()}; {versions}.",
            f"Pinning: {pinning}; every process at nice {niceness}."
            + (f" Module built from {args.module_revision}." if args.module_revision else ""),
            machine_note(state_before, state_after),
            "",
        ]

    counts = ", ".join(map(str, UNPINNED_CONNECTIONS[:-1])) + f" and {UNPINNED_CONNECTIONS[-1]}"
    # With --no-pin the main pass is itself the unpinned one.
    unpinned_figures = unpinned if pin else results
    unpinned_table_columns = unpinned_columns or ([] if pin else [(c, l) for (c, l) in columns
                                                                 if c in UNPINNED_CLIENTS])
    unpinned_text = [
        "Unpinned: clients and gateway (1 thread) free to use every CPU, as on a machine that an "
        "application shares with its gateway; the latency run and the throughput runs at "
        f"{counts} connections again, with the same counts.",
        "",
        build_table(unpinned_figures, unpinned_table_columns, UNPINNED_ROWS, ("E", "D")),
        "",
    ]
    ratios_text = [
        "Ratio cells read `asyncio · uvloop`: A under that loop divided by the other client under the same loop "
        "(D has no loop). Throughput ratios above 1 favour A; latency, connect, memory, cost and context switch "
        "ratios below 1 do. "
        "† marks a throughput figure during which the gateway used at least 90 % of its CPU.",
        "",
    ]
    text = head("Benchmark: pelorin_remote (A) against websockets (B), aiohttp (C), picows (E) and native C++ (D)")
    text += [build_table(results, columns), "", *ratios_text]
    if unpinned_columns:
        text += unpinned_text
    text += [
        "Targets for A:",
        *target_lines(results, unpinned_figures),
        "",
        "How each figure is taken (every client runs in its own process, one process per scenario):",
        "1. latency: one connection, 1,000 warm-up calls, then 20,000 `query_system_info` calls one after another.",
        "2. throughput: N connections, each calling `query_system_info` back to back (one call outstanding per "
        "connection); calls completed in 1.5 s after 0.3 s of warm-up.",
        f"3. connect: TCP{', TLS' if args.tls else ''} and WebSocket handshake (the module's `connect`), "
        "mean over 1,000 one after another; "
        "and wall time of 100 at once divided by 100, median of 5 batches.",
        "4. memory: growth of resident memory with 1,000 open connections, each used once and then idle, over "
        "the process after one warm-up connection, divided by 1,000.",
        "5. cost: user and system CPU time of the client process per 10,000 calls, in the latency run and in "
        "the 64-connection throughput run; and the part of it spent on the event loop's own thread (the "
        "whole process for the single-threaded clients). Context switches per call: voluntary and "
        "involuntary switches of all the client process's threads (`getrusage`, which keeps the counts of "
        "threads that ended) over the 64-connection throughput run's measured window, the one its CPU time is "
        "taken over, divided by the calls completed in it.",
    ]
    if unpinned_columns:
        text.append(
            "6. unpinned: after the pinned runs, a gateway with no CPU set, and A, E and D with none either, "
            f"repeat scenario 1 and scenario 2 at {counts} connections as above."
        )
    if args.tls:
        text += [
            "",
            "Over TLS: the gateway serves wss:// with an EC P-256 certificate signed by a CA made for the run; "
            "every client verifies it against that CA file (A with `verify=`, B, C and E with an "
            "`ssl.SSLContext`, D with its own OpenSSL context), TLS 1.3 as negotiated by default.",
        ]

    applications = bool(loaded_columns or one_columns)
    application_text = [
        *application_section(loaded, loaded_columns, one, one_columns),
        "Targets for A in the scenarios applications meet and with nothing pinned:",
        *application_target_lines(unpinned_figures, loaded, one),
        "",
        "How these figures are taken (each client, loop and scenario in a process of its own, as above):",
    ]
    if loaded_columns:
        application_text.append(
            f"a. loaded: {LOADED_CONNECTIONS} connections, each calling `query_system_info` back to back; after "
            f"each result the caller runs a Python loop of {args.work_iterations} iterations, a count calibrated "
            f"once for the run to take {WORK_US} µs (the fastest of 7 timed runs sets it) and the same for every "
            "client; calls completed in 1.5 s after 0.3 s of warm-up. The work's CPU time is taken on one "
            "result in 16 (the thread's CPU clock) and its mean given per result. The event-loop thread's CPU "
            "includes that work; the row after it takes the work's mean CPU time off for every call.")
    if one_columns:
        application_text.append(
            f"b. one connection: one connection, {CALLERS} tasks each calling `query_system_info` back to back on "
            f"it, against a gateway started with `--delay-ms {DELAY_MS}` (a timer per request, answers written as "
            "the timers end); calls completed in 1.5 s after 0.3 s of warm-up.")
    if applications:
        text += ["", *application_text]
    if notes:
        text += ["", "Notes:", *[f"- {n}" for n in notes]]
    report = "\n".join(text) + "\n"

    args.results_dir.mkdir(parents=True, exist_ok=True)
    suffix = "-tls" if args.tls else ""
    raw_application = {"loaded": {f"{c} {l}": f for (c, l), f in loaded.items()},
                       "one-connection": {f"{c} {l}": f for (c, l), f in one.items()}}
    if main_figures:
        (args.results_dir / f"latest{suffix}.md").write_text(report)
        raw = {f"{c} {l}": f for (c, l), f in results.items()}
        if unpinned_columns:
            raw["unpinned"] = {f"{c} {l}": f for (c, l), f in unpinned.items()}
        if applications:
            raw.update(raw_application)
        (args.results_dir / f"latest{suffix}.json").write_text(json.dumps(raw, indent=1) + "\n")
        try:
            plot(results, columns, args.results_dir / f"throughput{suffix}.png", "Throughput against connections" + over)
        except Exception as error:  # the table matters more than the picture
            log(f"no plot: {error}")
        print(report)
    if applications:
        scenarios = head("Scenarios applications meet: pelorin_remote (A) against picows (E) and websockets (B)")
        if unpinned_table_columns and unpinned_scenarios:
            scenarios += unpinned_text
        scenarios += application_text
        if notes:
            scenarios += ["", "Notes:", *[f"- {n}" for n in notes]]
        scenarios_report = "\n".join(scenarios) + "\n"
        (args.results_dir / f"scenarios{suffix}.md").write_text(scenarios_report)
        raw_application["unpinned"] = {f"{c} {l}": f for (c, l), f in unpinned_figures.items()}
        (args.results_dir / f"scenarios{suffix}.json").write_text(json.dumps(raw_application, indent=1) + "\n")
        if not main_figures:
            print(scenarios_report)
    return 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
