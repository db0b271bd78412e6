"""What logging costs a call when nobody listens: sequential calls against
the benchmark gateway, side by side in one process, with the logger
"pelorin_remote" as an application leaves it (WARNING and above enabled,
handled by the NullHandler), enabled for nothing, and enabled for TRACE
with a handler that drops every record (the cost of listening).

    python bench/logging_cost.py [--calls 5000] [--rounds 5]

Builds nothing: it uses the module in build-bench/module/python (bash
bench/run.sh builds it) and the gateway in build-bench/native. Loopback only."""

from __future__ import annotations

import argparse
import asyncio
import logging
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "build-bench" / "module" / "python"))

import pelorin_remote  # noqa: E402


class Dropping(logging.Handler):
    def emit(self, record: logging.LogRecord) -> None:
        pass


SETTINGS = {
    "default (WARNING)": (logging.NOTSET, None),
    "logger off": (logging.CRITICAL + 1, None),
    "TRACE, handled": (5, Dropping()),
}


async def p50_us(url: str, calls: int) -> float:
    system = await pelorin_remote.connect(url, "token")  # takes the level snapshot
    for _ in range(200):
        await system.query_system_info()
    times = []
    for _ in range(calls):
        started = time.perf_counter()
        await system.query_system_info()
        times.append(time.perf_counter() - started)
    await system.close()
    return statistics.median(times) * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    gateway = subprocess.Popen([str(ROOT / "build-bench" / "native" / "gateway"), "--port", "0", "--threads", "1"],
                               stdout=subprocess.PIPE, text=True)
    try:
        _, host, port, *_ = gateway.stdout.readline().split()
        url = f"ws://{host}:{port}"
        logger = logging.getLogger("pelorin_remote")
        figures: dict = {name: [] for name in SETTINGS}
        for _ in range(args.rounds):
            for name, (level, handler) in SETTINGS.items():
                logger.setLevel(level)
                if handler:
                    logger.addHandler(handler)
                figures[name].append(asyncio.run(p50_us(url, args.calls)))
                if handler:
                    logger.removeHandler(handler)
        print(f"p50 µs per sequential call, {args.rounds} rounds of {args.calls:,} calls, interleaved:")
        for name, values in figures.items():
            print(f"  {name:<18} median {statistics.median(values):7.1f}   rounds {', '.join(f'{v:.1f}' for v in values)}")
    finally:
        gateway.kill()
        gateway.wait()


if __name__ == "__main__":
    main()
