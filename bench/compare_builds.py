"""Module builds side by side: runs the benchmark's scenarios for several
builds of the module (and picows, E, for scale) in turn, round after round,
against one gateway, and prints the median of each figure per build.

    .venv/bin/python bench/compare_builds.py before=DIR after=DIR [E=E] \
        [--rounds 3] [--cases latency,t64,t256,one64] [--loops asyncio,uvloop] [--unpin [--gateway-cpu N]] [--tls]

DIR holds a built pelorin_remote module (e.g. build-bench/module/python, or
that of a worktree at another revision); the name E stands for picows.
Cases: latency (p50 µs and CPU per 10,000 calls at one connection), tN
(ops/s, CPU s per 10,000 calls and context switches per call at N
connections), one64 (one connection, 64 callers, against a second gateway
that answers each request 2 ms after it came: calls/s, CPU s and the
event-loop thread's CPU s per 10,000 calls; the module's builds with
max_in_flight=64). Pinned like bench/run.py (clients on CPU 0, gateway on CPU 1)
unless --unpin. --tls runs them over wss://, with a certificate made for the
run that every client verifies, as `bench/run.sh --tls` does.

On a shared machine the figures of one run drift by 10 % and more from
minute to minute; taking the builds in turn, many times, spreads that drift
over all of them, so a difference between builds is one that bench/run.sh
run once for each could not show. Needs bench/run.sh to have built the
gateway (build-bench/native).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def pinned_to(cpu: int | None):
    return None if cpu is None else (lambda: os.sched_setaffinity(0, {cpu}))


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="NAME=DIR, or E=E for picows")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cases", default="latency,t64,t256")
    parser.add_argument("--loops", default="asyncio,uvloop")
    parser.add_argument("--unpin", action="store_true", help="let clients and gateway share all CPUs")
    parser.add_argument("--tls", action="store_true", help="wss://: the gateway serves TLS, clients verify it")
    parser.add_argument("--gateway-cpu", type=int, default=None,
                        help="with --unpin: the gateway alone pinned to this CPU, the clients free on all")
    parser.add_argument("--native-dir", type=Path, default=ROOT / "build-bench" / "native")
    args = parser.parse_args(argv)
    builds = [(name, directory if directory == "E" else str(Path(directory).resolve()))
              for name, directory in (b.split("=", 1) for b in args.builds)]
    client_cpu, gateway_cpu = (None, args.gateway_cpu) if args.unpin else (0, 1)

    command = [str(args.native_dir / "gateway"), "--port", "0", "--threads", "1"]
    if gateway_cpu is not None:
        command += ["--cpus", str(gateway_cpu)]
    certificates = tempfile.TemporaryDirectory(prefix="compare-tls-")
    verify: list[str] = []
    if args.tls:
        sys.path.insert(0, str(HERE))
        from run import make_certificate

        ca_file, cert, key = make_certificate(Path(certificates.name))
        command += ["--tls-cert", str(cert), "--tls-key", str(key)]
        verify = ["--ca-file", str(ca_file)]
    gateway = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, preexec_fn=pinned_to(gateway_cpu))
    _, host, port, *_ = gateway.stdout.readline().split()
    url = f"{'wss' if args.tls else 'ws'}://{host}:{port}"
    # The one-connection case's gateway takes its time over each request.
    delayed = None
    delayed_url = ""
    if "one64" in args.cases.split(","):
        delayed = subprocess.Popen(command + ["--delay-ms", "2"], stdout=subprocess.PIPE, text=True,
                                   preexec_fn=pinned_to(gateway_cpu))
        _, host, port, *_ = delayed.stdout.readline().split()
        delayed_url = f"{'wss' if args.tls else 'ws'}://{host}:{port}"
    figures: dict[tuple[str, str, str], dict[str, list[float]]] = {}
    try:
        for _ in range(args.rounds):
            for case in args.cases.split(","):
                for loop in args.loops.split(","):
                    for name, directory in builds:
                        target = url
                        if case == "latency":
                            scenario = ["--scenario", "latency", "--calls", "10000", "--warmup-calls", "500"]
                        elif case == "one64":
                            target = delayed_url
                            scenario = ["--scenario", "one-connection", "--callers", "64",
                                        "--seconds", "1.5", "--warmup", "0.3"]
                            if directory != "E":
                                scenario += ["--max-in-flight", "64"]
                        else:
                            scenario = ["--scenario", "throughput", "--connections", case[1:],
                                        "--seconds", "1.5", "--warmup", "0.3"]
                        client = ["--client", "E"] if directory == "E" else ["--client", "A", "--module-dir", directory]
                        done = subprocess.run(
                            [sys.executable, "harness.py", *client, "--loop", loop, "--url", target, *verify,
                             *scenario],
                            cwd=HERE / "clients", capture_output=True, text=True, timeout=120,
                            preexec_fn=pinned_to(client_cpu))
                        if done.returncode != 0 or not done.stdout.strip():
                            raise SystemExit(f"{name} {case} {loop} failed:\n{done.stderr}")
                        result = json.loads(done.stdout.strip().splitlines()[-1])
                        if case == "latency":
                            found = {"p50 µs": result["p50_us"], "CPU s/10k": result["cpu_s_per_10k"]}
                        elif case == "one64":
                            found = {"ops/s": result["ops_per_s"], "CPU s/10k": result["cpu_s_per_10k"],
                                     "loop CPU s/10k": result["loop_cpu_s_per_10k"]}
                        else:
                            point = result["points"][0]
                            found = {"ops/s": point["ops_per_s"], "CPU s/10k": point["cpu_s_per_10k"],
                                     "switches/call": point["context_switches_per_call"]}
                        for figure, value in found.items():
                            figures.setdefault((case, loop, figure), {}).setdefault(name, []).append(value)
    finally:
        for process in (gateway, delayed):
            if process is not None:
                process.terminate()
                process.wait(timeout=5)
        certificates.cleanup()

    names = [name for name, _ in builds]
    layout = "pinned" if not args.unpin else (f"gateway on CPU {gateway_cpu}, clients unpinned" if gateway_cpu is not None
                                              else "unpinned")
    print(f"Medians of {args.rounds} rounds, {layout}{', wss://' if args.tls else ''}.\n")
    print("| case | loop | figure | " + " | ".join(names) + " |")
    print("|---|---|---|" + "---|" * len(names))
    for (case, loop, figure), by_build in figures.items():
        cells = " | ".join(f"{statistics.median(by_build[name]):,.3f}" if figure == "switches/call"
                           else f"{statistics.median(by_build[name]):,.1f}" if "CPU s/10k" not in figure
                           else f"{statistics.median(by_build[name]):.3f}" for name in names)
        print(f"| {case} | {loop} | {figure} | {cells} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
