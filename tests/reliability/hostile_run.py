"""Every hostile-gateway scenario (scenarios.py), repeated, with the open
descriptors checked after each run and resident memory compared between the
first and the last pass. Run by tools/reliability.sh:

    python tests/reliability/hostile_run.py --module-dir build/python --repeat 5

Scenarios that wait out one of the client's limits of several seconds
(`long`) run once; `--quick` leaves them out, and leaves the scenarios that
wait for the client's timers (`timed`) out of the memory passes.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import gc
import sys
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python"))

from drive import STEP, exercise, fds_back_to, open_fds, rss_kib  # noqa: E402
from hostile_gateway import HostileGateway  # noqa: E402
from scenarios import SCENARIOS, WAITS  # noqa: E402

# A scenario that shows a fault not mended yet may fail this fast.
KNOWN_FAULT_STEP = 2.0
RSS_GROWTH_MIB = 4.0


async def run_once(module, scenario, index: int) -> tuple:
    """(texts, problem or None)"""
    before = open_fds()
    with HostileGateway(scenario.behaviour, **scenario.gateway_options) as gateway:
        baseline = open_fds()
        left: list = []

        async def client_let_go():
            # The gateway still holds its side of the connection.
            left.append(await fds_back_to(baseline + gateway.open_peers()))

        step = KNOWN_FAULT_STEP if scenario.known_fault else None
        try:
            texts = await exercise(module, scenario, gateway, first_op=index,
                                   released_after=client_let_go if scenario.outcome == WAITS else None,
                                   step=step)
        except AssertionError as error:
            return [], f"{error}"
        except asyncio.TimeoutError:
            return ["(hangs)"], f"a step did not end within {step or STEP} s"
        except Exception:
            return [], traceback.format_exc(limit=3)
        if not gateway.wait_all_closed(10):
            return texts, "the gateway still holds a connection"
        if gateway.errors:
            return texts, f"gateway errors: {gateway.errors!r}"
        if left and left[0] is not None:
            return texts, f"{left[0]} descriptors open after the object was dropped, {baseline} before"
    still = await fds_back_to(before)
    if still is not None:
        return texts, f"{still} descriptors open once the gateway has gone, {before} before"
    return texts, None


async def main_async(module, repeat: int, memory_passes: int, only: list, quick: bool) -> int:
    from gateway import refused_url

    try:
        await module.connect(refused_url(), "t")  # starts the runtime
    except module.PelorinError:
        pass
    chosen = [s for s in SCENARIOS if (not only or s.name in only) and not (quick and s.long)]
    left_out = [s.name for s in SCENARIOS if (not only or s.name in only) and quick and s.long]
    rows = []
    rss: list = []
    problems = []
    started_all = time.monotonic()
    for round_index in range(repeat):
        for scenario in chosen:
            if scenario.long and round_index:
                continue
            started = time.monotonic()
            texts, problem = await run_once(module, scenario, round_index)
            elapsed = time.monotonic() - started
            if round_index == 0:
                rows.append([scenario, collections.Counter(), 0, 0.0])
            row = next(r for r in rows if r[0] is scenario)
            row[1][" | ".join(texts)] += 1
            row[3] = max(row[3], elapsed)
            if problem:
                row[2] += 1
                known = f" [known fault: {scenario.known_fault}]" if scenario.known_fault else ""
                problems.append(f"{scenario.name} (run {round_index + 1}): {problem}{known}")

    # Memory: further passes over the scenarios that move little data, with
    # resident memory taken after each.
    small = [s for s in chosen if not s.bulk and not s.long and not (quick and s.timed)]
    for round_index in range(memory_passes):
        for scenario in small:
            texts, problem = await run_once(module, scenario, repeat + round_index)
            if problem:
                problems.append(f"{scenario.name} (memory pass {round_index + 1}): {problem}")
        rss.append(rss_kib() / 1024)

    once = sum(1 for s in chosen if s.long)
    print(f"{len(chosen)} scenarios x {repeat} runs{f' ({once} of them once)' if once and repeat > 1 else ''} "
          f"in {time.monotonic() - started_all:.1f} s")
    if left_out:
        print(f"left out of this quick run: {', '.join(left_out)}")
    print(f"{'scenario':55} {'outcome':20} {'failed':>6} {'slowest':>8}  what the calls gave")
    for scenario, seen, failures, slowest in rows:
        shown = "; ".join(f"{t or '-'} (x{n})" for t, n in seen.most_common(2))
        known = " [known fault]" if scenario.known_fault else ""
        print(f"{scenario.name:55} {scenario.outcome:20} {failures:6d} {slowest:7.2f}s  {shown[:160]}{known}")
    growth = rss[-1] - rss[0]
    print(f"RSS after each of {memory_passes} passes over the {len(small)} scenarios that move little data: "
          + ", ".join(f"{r:.1f}" for r in rss) + f" MiB ({growth:+.1f} MiB)")
    for problem in problems:
        print("FAILED:", problem)
    if growth > RSS_GROWTH_MIB:
        print(f"FAILED: resident memory grew by {growth:.1f} MiB from the first memory pass to the last")
        return 1
    return 1 if problems else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", default=str(HERE.parents[1] / "build" / "python"))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--memory-passes", type=int, default=4,
                        help="passes over the scenarios that move little data, resident memory taken after each")
    parser.add_argument("--uvloop", action="store_true")
    parser.add_argument("--quick", action="store_true",
                        help="leave out the scenarios that take seconds each, and the timed ones from the "
                             "memory passes")
    parser.add_argument("only", nargs="*", help="scenario names (default: all)")
    args = parser.parse_args()
    sys.path.insert(0, args.module_dir)
    import pelorin_remote

    if args.uvloop:
        import uvloop
        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(main_async(pelorin_remote, args.repeat, max(2, args.memory_passes), args.only,
                                                  args.quick))
    finally:
        loop.close()


if __name__ == "__main__":
    sys.exit(main())
