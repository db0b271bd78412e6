"""What one large answer costs the client in resident memory.

A gateway in a process of its own answers `query_system_info` with the
healthy record plus a member the client ignores, which pads the answer to
about `--megabytes` MB in one of several shapes: many numbers, many tiny
arrays, many small objects, or one long string. Each measurement runs in a
fresh child process: it connects (one connection, or two at once), makes a
first call with a small answer (the baseline), then one call per
connection that gets the large answer, all at once. It prints the child's
peak resident memory (ru_maxrss) minus the baseline, in MB and as a
multiple of the answer's size.

    PELORIN_BUILD_DIR=build .venv/bin/python tests/reliability/answer_memory.py
    ... answer_memory.py --shapes numbers --connections 1 --megabytes 60
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

from hostile_gateway import HostileGateway, Peer, answer, good_data  # noqa: E402

# Each shape's repeated element; the padding is a JSON array of them,
# except for "long string", one string of that many bytes.
ELEMENTS = {
    "numbers": "1",
    "tiny arrays": "[]",
    "lists of one": "[1]",
    "small objects": '{"a":1}',
    "long string": None,
}


def padding(shape: str, size: int) -> str:
    element = ELEMENTS[shape]
    if element is None:
        return '"' + "x" * (size - 2) + '"'
    count = max(1, (size - 2) // (len(element) + 1))
    return "[" + ",".join([element] * count) + "]"


def large_answer(request: dict, shape: str, size: int) -> bytes:
    """The answer to `request`, padded to about `size` bytes."""
    data = good_data(request)
    data["system"]["padding"] = "PADDING"
    text = json.dumps(answer(request, data), separators=(",", ":"))
    head, tail = text.split('"PADDING"')
    return (head + padding(shape, size - len(head) - len(tail)) + tail).encode()


async def serve_one_large_answer(peer: Peer) -> None:
    """The gateway of the measurement: the first request of a connection
    gets the healthy answer, the second the large one, later ones healthy
    answers again. Its shape and size come from the environment."""
    from hostile_gateway import frame

    shape = os.environ["ANSWER_MEMORY_SHAPE"]
    size = int(os.environ["ANSWER_MEMORY_BYTES"])
    await peer.handshake()
    served = 0
    while True:
        request = await peer.next_request()
        served += 1
        if served == 2:
            await peer.send(frame(large_answer(request, shape, size)))
        else:
            await peer.send_text(answer(request))


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # Linux: KiB


async def measure_in_this_process(connections: int) -> dict:
    import pelorin_remote

    # By its module's name, which the gateway's process imports (this one
    # runs as __main__).
    import answer_memory

    with HostileGateway(answer_memory.serve_one_large_answer, process=True) as gateway:
        systems = [await pelorin_remote.connect(gateway.url, "t") for _ in range(connections)]
        for system in systems:
            await system.query_system_info()
        baseline = peak_rss_bytes()
        infos = await asyncio.gather(*(system.query_system_info() for system in systems))
        peak = peak_rss_bytes()
        assert all(info.serial == "SN-1" for info in infos), infos
        for system in systems:
            await system.close()
    return {"baseline": baseline, "peak": peak}


def child_main(shape: str, connections: int, size: int) -> None:
    os.environ["ANSWER_MEMORY_SHAPE"] = shape
    os.environ["ANSWER_MEMORY_BYTES"] = str(size)
    print(json.dumps(asyncio.run(measure_in_this_process(connections))), flush=True)


def module_path() -> str:
    build = Path(os.environ.get("PELORIN_BUILD_DIR", ROOT / "build"))
    if not build.is_absolute():
        build = ROOT / build
    return str(build / "python")


def measure(shape: str, connections: int, size: int) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_path(), str(HERE), env.get("PYTHONPATH")]))
    command = [sys.executable, str(Path(__file__).resolve()), "--child", shape, str(connections), str(size)]
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"{shape}, {connections} connection(s): exit {done.returncode}\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--megabytes", type=float, default=60.0, help="size of the large answer (10^6 bytes)")
    parser.add_argument("--shapes", nargs="*", default=list(ELEMENTS), choices=list(ELEMENTS))
    parser.add_argument("--connections", nargs="*", type=int, default=[1, 2])
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        shape, connections, size = args.child
        child_main(shape, int(connections), int(size))
        return 0

    size = int(args.megabytes * 1e6)
    print(f"answer: {size / 1e6:.0f} MB; peak resident memory above the baseline (ru_maxrss)")
    print(f"{'shape':<16}{'connections':>12}{'MB':>10}{'x answer':>10}")
    for shape in args.shapes:
        for connections in args.connections:
            got = measure(shape, connections, size)
            grown = got["peak"] - got["baseline"]
            print(f"{shape:<16}{connections:>12}{grown / 1e6:>10.0f}{grown / size:>10.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
