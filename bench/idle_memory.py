"""Memory of idle connections, ws:// and wss://, for module builds side by
side (and picows, E, for scale): each opens N connections to the benchmark
gateway, uses each once, lets them idle, and reports the growth of resident
memory and of malloc's heap divided by N, the median of several rounds.

    .venv/bin/python bench/idle_memory.py [NAME=DIR ...] [E=E] \
        [--connections 200] [--rounds 3] [--schemes ws,wss]

DIR holds a built pelorin_remote module (default: after=build-bench/module/python,
what bench/run.sh builds); E=E stands for picows. Each figure comes from a
process of its own (bench/clients/harness.py, scenario memory), builds taken
in turn within each round. Over wss:// the gateway serves an EC P-256
certificate made for the run, which every client verifies, as in
`bench/run.sh --tls`. Needs the gateway of bench/run.sh (build-bench/native).
Prints a markdown table.
"""

from __future__ import annotations

import argparse
import json
import resource
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from run import Gateway, make_certificate  # noqa: E402


def measure(build: str, url: str, ca_file: Path | None, connections: int) -> dict:
    client = ["--client", "E"] if build == "E" else ["--client", "A", "--module-dir", build]
    command = [sys.executable, "harness.py", *client, "--loop", "asyncio", "--url", url, "--scenario", "memory",
               "--idle-connections", str(connections)]
    if ca_file:
        command += ["--ca-file", str(ca_file)]
    done = subprocess.run(command, cwd=HERE / "clients", capture_output=True, text=True, timeout=180)
    if done.returncode != 0 or not done.stdout.strip():
        raise SystemExit(f"{build} {url} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="*", help="NAME=DIR, or E=E for picows")
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--schemes", default="ws,wss")
    parser.add_argument("--native-dir", type=Path, default=ROOT / "build-bench" / "native")
    args = parser.parse_args(argv)
    pairs = [b.split("=", 1) for b in args.builds] or [["after", str(ROOT / "build-bench" / "module" / "python")]]
    builds = [(name, directory if directory == "E" else str(Path(directory).resolve())) for name, directory in pairs]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * args.connections + 256)), hard))

    rows: list[tuple[str, str, str, list[float]]] = []
    with tempfile.TemporaryDirectory(prefix="idle-memory-") as certificates:
        ca_file, cert, key = make_certificate(Path(certificates))
        for scheme in args.schemes.split(","):
            tls = (cert, key) if scheme == "wss" else None
            gateway = Gateway(args.native_dir / "gateway", None, tls)
            rss: dict[str, list[float]] = {name: [] for name, _ in builds}
            heap: dict[str, list[float]] = {name: [] for name, _ in builds}
            try:
                for _ in range(args.rounds):
                    for name, directory in builds:
                        result = measure(directory, gateway.url, ca_file if tls else None, args.connections)
                        rss[name].append(result["kib_per_connection"])
                        heap[name].append(result["heap_kib_per_connection"])
            finally:
                gateway.stop()
            for name, _ in builds:
                rows.append((scheme, name, "RSS", rss[name]))
                rows.append((scheme, name, "heap", heap[name]))

    print(f"KiB per idle connection, {args.connections} open, each used once; median of {args.rounds} rounds "
          "(the rounds' spread in brackets).\n")
    print("| scheme | build | figure | KiB per connection |")
    print("|---|---|---|---|")
    for scheme, name, figure, values in rows:
        print(f"| {scheme}:// | {name} | {figure} | {statistics.median(values):.1f} "
              f"({min(values):.1f} to {max(values):.1f}) |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
