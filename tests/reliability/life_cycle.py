"""The process around the module: interpreter exit with calls in flight,
interpreter exit while daemon threads wait in blocking calls, os.fork()
(multiprocessing's fork start method) with the runtime busy, and event
loops closed or stopped while calls run. Each check runs in fresh
interpreters. Run by tools/reliability.sh; tests/python/test_life_cycle.py
runs short versions.

    python tests/reliability/life_cycle.py --module-dir build/python --exits 100 --blocking-exits 1000 --forks 20
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS_PYTHON = HERE.parent / "python"

# The gateway for the scripts below: every request answered after 0-30 ms,
# except one in ten, which is never answered; the forked children's
# requests (token "child") are always answered, so that a child that waits
# shows a fault of the module, not of the gateway.
PRELUDE = """
import asyncio, os, random, sys, threading, time
import pelorin_remote
from gateway import Delay, Gateway, graphql_response

def good(request):
    document = request.get("document", "")
    if "BasicSystemInfo" in document:
        data = {"system": {"serial": "SN-1", "version": "1.2.3", "name": None}}
    elif "PlaySequence" in document:
        data = {"playSequence": {"id": str(request["request_id"])}}
    else:
        data = {"manuallyTriggerScript": {"script": {"status": "RUNNING"}}}
    return graphql_response(request, data=data)

def respond_slowly(rng):
    def respond(request, connection):
        if request.get("auth_token") != "child" and rng.random() < 0.1:
            return None
        return Delay(rng.uniform(0, 0.03), good(request))
    return respond

def calls(system, count, rng):
    made = []
    for i in range(count):
        kind = rng.randrange(4)
        if kind == 0:
            made.append(system.query_system_info())
        elif kind == 1:
            made.append(system.start_script("/s"))
        elif kind == 2:
            made.append(system.stop_script("/s"))
        else:
            made.append(system.play_sequence("/p"))
    return made
"""

EXIT_SCRIPT = PRELUDE + """
variant = int(sys.argv[1])
rng = random.Random(variant)
gateway = Gateway(respond_slowly(rng))

async def start():
    systems = await asyncio.gather(*(pelorin_remote.connect(gateway.url, "t") for _ in range(4)))
    futures = [f for s in systems for f in calls(s, 25, rng)]
    await asyncio.sleep(rng.uniform(0, 0.05))
    return systems, futures

how = variant % 3
if how == 0:
    # The script ends with its loop open and calls in flight.
    loop = asyncio.new_event_loop()
    kept = loop.run_until_complete(start())
elif how == 1:
    # sys.exit() from inside the running loop.
    async def main():
        kept = await start()
        sys.exit(0)
    asyncio.run(main())
else:
    # The calls belong to a loop in another thread, which is still running.
    ready = threading.Event()
    def other():
        loop = asyncio.new_event_loop()
        loop.run_until_complete(start())
        ready.set()
        loop.run_forever()
    threading.Thread(target=other, daemon=True).start()
    ready.wait(10)
"""

BLOCKING_EXIT_SCRIPT = PRELUDE + """
import logging
from pelorin_remote import sync

# Under -X dev, asyncio's debug mode warns of the gateway's slow steps: its
# loop shares the GIL with 20 busy threads here.
logging.getLogger("asyncio").setLevel(logging.ERROR)
variant = int(sys.argv[1])
rng = random.Random(variant)
# Slower than the calls' time limits, so that most calls time out.
def respond(request, connection):
    if rng.random() < 0.3:
        return None
    return Delay(rng.uniform(0, 0.08), good(request))
gateway = Gateway(respond)
systems = [sync.connect(gateway.url, "t", max_in_flight=2) for _ in range(4)]

def keep_calling(system, seed):
    # Each call takes the GIL back when its time is up, or its answer
    # came: the main thread returns meanwhile.
    rng = random.Random(seed)
    while True:
        try:
            system.query_system_info(timeout=rng.uniform(0.01, 0.05))
        except TimeoutError:
            pass
        except RuntimeError:
            return  # "can't start operations: the interpreter is exiting"

for i in range(20):
    threading.Thread(target=keep_calling, args=(systems[i % 4], variant * 100 + i), daemon=True).start()
time.sleep(rng.uniform(0.02, 0.2))
"""

FORK_SCRIPT = PRELUDE + """
import multiprocessing

children = int(sys.argv[1])
rng = random.Random(children)
gateway = Gateway(respond_slowly(rng))
busy = threading.Event()
stop = threading.Event()

def keep_busy():
    # Calls in flight on the runtime's threads while the main thread forks.
    async def run():
        systems = await asyncio.gather(*(pelorin_remote.connect(gateway.url, "t") for _ in range(4)))
        busy.set()
        while not stop.is_set():
            for system in systems:
                futures = calls(system, 5, rng)
                await asyncio.wait(futures, timeout=0.05)
    asyncio.run(run())

def child(pipe):
    async def run():
        system = await pelorin_remote.connect(gateway.url, "child")
        info = await system.query_system_info()
        script = await system.start_script("/s")
        playing = await system.play_sequence("/p")
        return [info.serial, type(script).__name__, type(playing).__name__]
    pipe.send(asyncio.run(run()))

worker = threading.Thread(target=keep_busy, daemon=True)
worker.start()
busy.wait(10)
context = multiprocessing.get_context("fork")
hung = failed = 0
for i in range(children):
    ours, theirs = context.Pipe()
    process = context.Process(target=child, args=(theirs,))
    process.start()
    process.join(20)
    if process.is_alive():
        hung += 1
        process.kill()
        process.join()
    elif process.exitcode != 0 or not ours.poll() or ours.recv() != ["SN-1", "Script", "PlayingSequence"]:
        failed += 1
stop.set()
worker.join(10)
print(f"children: {children}, hung: {hung}, failed: {failed}")
"""

CLOSED_LOOP_SCRIPT = PRELUDE + """
gateway = Gateway(lambda request, connection: Delay(0.2, good(request)))
loop = asyncio.new_event_loop()
async def start():
    system = await pelorin_remote.connect(gateway.url, "t")
    return system, [system.query_system_info(), system.play_sequence("/p")]
system, futures = loop.run_until_complete(start())
loop.close()
time.sleep(0.6)  # the answers arrive and find the loop closed
print("pending:", sum(not f.done() for f in futures))
"""

STOPPED_LOOP_SCRIPT = PRELUDE + """
gateway = Gateway(lambda request, connection: Delay(0.05, good(request)))
loop = asyncio.new_event_loop()
async def start():
    system = await pelorin_remote.connect(gateway.url, "t")
    return system, [system.query_system_info(), system.start_script("/s"), system.play_sequence("/p")]
system, futures = loop.run_until_complete(start())
time.sleep(0.5)  # the loop is not running: the answers wait for it
print("done while stopped:", sum(f.done() for f in futures))
results = loop.run_until_complete(asyncio.gather(*futures))
print("results:", [type(r).__name__ for r in results])
"""

# What may show on standard error at exit: nothing, or the documented
# report of a delivery to a loop that asyncio.run() has closed already.
CLOSED_LOOP_REPORT = re.compile(
    r"Traceback \(most recent call last\):\n(?:  .*\n)+RuntimeError: Event loop is closed\n")


def environment(module_dir: str) -> dict:
    env = dict(os.environ)
    path = os.pathsep.join([module_dir, str(TESTS_PYTHON)])
    env["PYTHONPATH"] = path + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


def run_script(script: str, module_dir: str, *args: str, timeout: float = 60,
               options: tuple = ()) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, *options, "-c", textwrap.dedent(script), *args],
                          env=environment(module_dir), capture_output=True, text=True, timeout=timeout)


def exits_with_calls_in_flight(module_dir: str, runs: int, first: int = 0) -> dict:
    """Runs the exit script `runs` times; counts what went wrong."""
    figures = {"runs": 0, "bad status": 0, "hung": 0, "stderr": 0, "slowest s": 0.0,
               "closed-loop reports": 0, "problems": []}
    for variant in range(first, first + runs):
        started = time.monotonic()
        try:
            done = run_script(EXIT_SCRIPT, module_dir, str(variant), timeout=30)
        except subprocess.TimeoutExpired:
            figures["hung"] += 1
            figures["problems"].append(f"variant {variant}: no exit within 30 s")
            continue
        figures["runs"] += 1
        figures["slowest s"] = round(max(figures["slowest s"], time.monotonic() - started), 2)
        rest = CLOSED_LOOP_REPORT.sub("", done.stderr)
        figures["closed-loop reports"] += len(CLOSED_LOOP_REPORT.findall(done.stderr))
        if done.returncode != 0:
            figures["bad status"] += 1
            figures["problems"].append(f"variant {variant}: exit status {done.returncode}: {done.stderr[-2000:]}")
        elif rest:
            figures["stderr"] += 1
            figures["problems"].append(f"variant {variant}: stderr: {rest[-2000:]}")
    return figures


def exits_with_blocking_calls(module_dir: str, runs: int, first: int = 0) -> dict:
    """Runs the blocking exit script `runs` times, every other one under
    -X dev (whose allocator checks report Python touched without the GIL);
    counts what went wrong. Nothing at all may show on standard error."""
    figures = {"runs": 0, "dev mode runs": 0, "bad status": 0, "hung": 0, "stderr": 0, "slowest s": 0.0,
               "problems": []}
    for variant in range(first, first + runs):
        dev = variant % 2 == 1
        started = time.monotonic()
        try:
            done = run_script(BLOCKING_EXIT_SCRIPT, module_dir, str(variant), timeout=30,
                              options=("-X", "dev") if dev else ())
        except subprocess.TimeoutExpired:
            figures["hung"] += 1
            figures["problems"].append(f"variant {variant}: no exit within 30 s")
            continue
        figures["runs"] += 1
        figures["dev mode runs"] += dev
        figures["slowest s"] = round(max(figures["slowest s"], time.monotonic() - started), 2)
        if done.returncode != 0:
            figures["bad status"] += 1
            figures["problems"].append(f"variant {variant}: exit status {done.returncode}: {done.stderr[-2000:]}")
        elif done.stderr:
            figures["stderr"] += 1
            figures["problems"].append(f"variant {variant}: stderr: {done.stderr[-2000:]}")
    return figures


def forks(module_dir: str, children: int) -> dict:
    done = run_script(FORK_SCRIPT, module_dir, str(children), timeout=30 + 25 * children)
    line = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    match = re.fullmatch(r"children: (\d+), hung: (\d+), failed: (\d+)", line)
    figures = {"children": children, "hung": -1, "failed": -1, "status": done.returncode,
               "stderr": done.stderr[-2000:]}
    if match:
        figures["hung"], figures["failed"] = int(match[2]), int(match[3])
    return figures


def closed_loop(module_dir: str) -> dict:
    done = run_script(CLOSED_LOOP_SCRIPT, module_dir)
    reports = CLOSED_LOOP_REPORT.findall(done.stderr)
    return {"status": done.returncode, "stdout": done.stdout.strip(), "reports": len(reports),
            "other stderr": CLOSED_LOOP_REPORT.sub("", done.stderr)}


def stopped_loop(module_dir: str) -> dict:
    done = run_script(STOPPED_LOOP_SCRIPT, module_dir)
    return {"status": done.returncode, "stdout": done.stdout.strip(), "stderr": done.stderr}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", default=str(HERE.parents[1] / "build" / "python"))
    parser.add_argument("--exits", type=int, default=100)
    parser.add_argument("--blocking-exits", type=int, default=1000)
    parser.add_argument("--forks", type=int, default=20)
    args = parser.parse_args()
    ok = True

    started = time.monotonic()
    figures = exits_with_calls_in_flight(args.module_dir, args.exits)
    problems = figures.pop("problems")
    print(f"exit with calls in flight: {figures} in {time.monotonic() - started:.1f} s")
    for problem in problems[:5]:
        print("  ", problem)
    ok &= not problems and figures["runs"] == args.exits

    started = time.monotonic()
    figures = exits_with_blocking_calls(args.module_dir, args.blocking_exits)
    problems = figures.pop("problems")
    print(f"exit with daemon threads in blocking calls: {figures} in {time.monotonic() - started:.1f} s")
    for problem in problems[:5]:
        print("  ", problem)
    ok &= not problems and figures["runs"] == args.blocking_exits

    started = time.monotonic()
    figures = forks(args.module_dir, args.forks)
    print(f"fork with the runtime busy: children {figures['children']}, hung {figures['hung']}, "
          f"failed {figures['failed']}, status {figures['status']} in {time.monotonic() - started:.1f} s")
    if figures["stderr"]:
        print("   stderr:", figures["stderr"])
    ok &= figures["hung"] == 0 and figures["failed"] == 0 and figures["status"] == 0

    figures = closed_loop(args.module_dir)
    print(f"loop closed while calls run: {figures}")
    ok &= (figures["status"] == 0 and figures["stdout"] == "pending: 2" and figures["reports"] >= 1
           and not figures["other stderr"])

    figures = stopped_loop(args.module_dir)
    print(f"loop stopped while calls run: {figures}")
    ok &= (figures["status"] == 0 and not figures["stderr"]
           and figures["stdout"] == "done while stopped: 0\nresults: ['PelorinSystemInfo', 'Script', 'PlayingSequence']")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
