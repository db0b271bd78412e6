"""Bursts of cancelled calls, each run in a fresh interpreter: on one
connection whose gateway never answers, bursts of calls cancelled as soon as
they are made, and blocking calls that time out at once from several
threads. Each call's waits, answer and cancellation must be handled one at a
time on its connection's strand, however the runtime's threads meet them;
a run passes when every call ended cancelled (or timed out), the connection
then answers, and the interpreter exits with status 0 and a quiet stderr.
Run by tools/reliability.sh; tests/python/test_operation_order.py runs a
short version.

    python tests/reliability/bursts.py --module-dir build/python --runs 200
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS_PYTHON = HERE.parent / "python"

SCRIPT = textwrap.dedent(
    """
    import asyncio, sys, threading
    import pelorin_remote
    import pelorin_remote.sync
    from catalogue import succeed
    from gateway import Gateway

    BURSTS, CALLS = int(sys.argv[1]), int(sys.argv[2])

    async def bursts(url):
        system = await pelorin_remote.connect(url, "token")
        for _ in range(BURSTS):
            calls = [system.query_system_info() for _ in range(CALLS)]
            for call in calls:
                call.cancel()
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
            assert all(isinstance(o, asyncio.CancelledError) for o in outcomes), outcomes[:3]
        return system

    def timeouts(system, count):
        for _ in range(count):
            try:
                system.query_system_info(timeout=0.0005)
            except TimeoutError:
                pass
            else:
                raise AssertionError("a call of a gateway that never answers returned")

    with Gateway() as gateway:
        system = asyncio.run(bursts(gateway.url))
        blocking = pelorin_remote.sync.connect(gateway.url, "token")
        threads = [threading.Thread(target=timeouts, args=(blocking, 200)) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        gateway.respond = succeed
        assert blocking.query_system_info().serial == "X100"
        blocking.close()
    print("ok")
    """
)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--bursts", type=int, default=6)
    parser.add_argument("--calls", type=int, default=20000)
    args = parser.parse_args()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(args.module_dir).resolve()), str(TESTS_PYTHON)]))
    started = time.monotonic()
    failures = []
    for run in range(args.runs):
        done = subprocess.run(
            [sys.executable, "-c", SCRIPT, str(args.bursts), str(args.calls)],
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )
        if done.returncode != 0 or done.stdout.strip() != "ok" or done.stderr.strip():
            failures.append((run, done.returncode, done.stderr.strip()[-600:]))
    seconds = time.monotonic() - started
    print(
        f"{args.runs} runs of {args.bursts} bursts of {args.calls} cancelled calls and 1,600 blocking "
        f"time-outs on one connection in {seconds:.0f} s: {args.runs - len(failures)} clean, {len(failures)} failed"
    )
    for run, status, stderr in failures[:5]:
        print(f"run {run}: exit status {status}\n{stderr}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
