"""What abandoned requests cost: calls ended by asyncio.wait_for against a
gateway that reads every request and answers none. Prints the growth of
resident memory over the abandoned calls (after 1,000 warm-up calls).

    python bench/abandoned_requests.py [calls]   # default 20,000

The gateway runs in a process of its own, so only the client's memory is
measured. Loopback only."""

from __future__ import annotations

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(os.environ.get("PELORIN_BUILD_DIR", ROOT / "build")) / "python"))

import pelorin_remote  # noqa: E402

SILENT_GATEWAY = textwrap.dedent(
    """
    import asyncio
    from websockets.asyncio.server import serve

    async def swallow(ws):
        async for _ in ws:
            pass

    async def main():
        async with serve(swallow, "127.0.0.1", 0, max_size=None) as server:
            print(server.sockets[0].getsockname()[1], flush=True)
            await asyncio.Future()

    asyncio.run(main())
    """
)


def resident_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


async def abandon(system, calls: int) -> None:
    for _ in range(calls):
        try:
            await asyncio.wait_for(system.query_system_info(), 0.0005)
        except asyncio.TimeoutError:
            pass


async def main(calls: int) -> None:
    gateway = subprocess.Popen([sys.executable, "-c", SILENT_GATEWAY], stdout=subprocess.PIPE, text=True)
    try:
        port = int(gateway.stdout.readline())
        system = await pelorin_remote.connect(f"ws://127.0.0.1:{port}", "token")
        await abandon(system, 1000)
        gc.collect()
        before = resident_mib()
        await abandon(system, calls)
        await asyncio.sleep(0.5)
        gc.collect()
        grown = resident_mib() - before
        print(f"{calls:,} abandoned requests: resident memory grew by {grown:.2f} MiB "
              f"({grown * 1024 * 1024 / calls:.0f} bytes a request)")
        await system.close()
    finally:
        gateway.kill()
        gateway.wait()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 20000))
