"""Load and soak: many connections at once, each running a random mix of the
four operations against a gateway that answers most requests well and
misbehaves on the rest, while the client cancels or times out about one
call in ten, and closes about one connection in ten (close(), or the end of
`async with`) while the gateway holds its calls. Run by
tools/reliability.sh:

    python tests/reliability/soak.py --module-dir build/python \
        --connections 1000 --calls 20 --rounds 3

The gateway runs in a process of its own (`soak.py gateway`), so that the
descriptors and memory measured here are the client's alone. Each round
connects every slot, runs the calls, drops every object, and then measures:
every awaitable must have ended (a call that does not end within the guard
time is counted as lost), the open descriptors must be back at the
baseline, and resident memory must not keep growing from round to round.
The calls of a closed connection must each fail with "no response" or
"receiver is gone", caused by the application, and so must a call made
after close(); every "receiver is gone" carries a PelorinError cause.
Exit status 0 when nothing was lost, descriptors came back and memory held
steady; the figures are printed either way.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import ctypes
import gc
import json
import os
import random
import resource
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from hostile_gateway import (  # noqa: E402
    OP_BINARY,
    HostileGateway,
    Peer,
    PeerClosed,
    answer,
    close_frame,
    frame,
    random_bytes,
    text_of,
)

NO_RESPONSE = "unknown: no response"
GONE = "message sending error, reason: send failed because receiver is gone"
CLOSED_BY_THE_APPLICATION = "the connection was closed by the application"
OPERATIONS = ("system", "start", "stop", "play")
# Requests for paths under this one are never answered: the client closes
# their connection while they wait.
HELD = "/soak/held/"
# The share of connections that the client closes while calls wait.
CLOSE_SHARE = 0.1


def raise_fd_limit() -> int:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# -- the gateway -------------------------------------------------------------------

# What the gateway does with a request, with its weight. The ones marked as
# ending the connection leave the waiting call with "unknown: no response".
ANSWERS = [
    ("good", 780),
    ("good, late", 60),           # after 0-40 ms: often after the client gave up
    ("gateway error", 30),
    ("graphql errors", 30),
    ("no data", 20),
    ("neither data nor error", 20),
]
ENDINGS = [
    ("reset", 6),
    ("reset mid-frame", 6),
    ("close frame", 6),
    ("garbage", 6),
    ("unknown id", 6),
    ("masked frame", 6),
    ("reserved bits", 6),
    ("binary", 6),
    ("malformed json", 6),
    ("silence, then close", 6),
]
# After these the client sends a close frame and waits for the gateway to
# close TCP; unless HOLD_AFTER_FAULTS is set (--hold-after-faults), the
# gateway does so at once.
HOLD_AFTER = {"close frame", "unknown id", "masked frame", "reserved bits", "binary", "malformed json"}
HOLD_AFTER_FAULTS = False
KINDS = [k for k, _ in ANSWERS + ENDINGS]
WEIGHTS = [w for _, w in ANSWERS + ENDINGS]
ENDING_KINDS = {k for k, _ in ENDINGS}


class SoakStats:
    def __init__(self) -> None:
        self.requests = 0
        self.connections = 0
        self.by_kind: collections.Counter = collections.Counter()
        self.close_frames_answered = 0


STATS = SoakStats()


async def soak_behaviour(peer: Peer) -> None:
    STATS.connections += 1
    rng = random.Random(peer.index * 7919 + 17)
    await peer.handshake()
    try:
        await serve_requests(peer, rng)
    except PeerClosed:
        if not peer.close_frame_received:
            raise
        # As a gateway does: the client's close frame answered with one,
        # then TCP closed.
        STATS.close_frames_answered += 1
        await peer.send(close_frame(1000))
        peer.close()


async def serve_requests(peer: Peer, rng: random.Random) -> None:
    while True:
        request = await peer.next_request()
        peer.requests.clear()  # nothing is kept per request
        STATS.requests += 1
        if HELD in json.dumps(request):
            STATS.by_kind["held"] += 1
            continue
        kind = rng.choices(KINDS, WEIGHTS)[0]
        STATS.by_kind[kind] += 1
        data = text_of(answer(request)).encode()
        if kind == "good":
            await peer.send(frame(data))
        elif kind == "good, late":
            await asyncio.sleep(rng.uniform(0, 0.04))
            await peer.send(frame(data))
        elif kind == "gateway error":
            await peer.send_text(answer(request, error="the gateway says no"))
        elif kind == "graphql errors":
            await peer.send_text(with_record(request, {"data": None, "errors": [{"message": "refused"}]}))
        elif kind == "no data":
            await peer.send_text(with_record(request, {"data": None}))
        elif kind == "neither data nor error":
            await peer.send_text({"type": "graphql_response", "request_id": request["request_id"]})
        else:
            await end_connection(peer, kind, request, data, rng)
            return


def with_record(request: dict, record: dict) -> dict:
    """An answer carrying `record` as its GraphQL response."""
    return {"type": "graphql_response", "request_id": request["request_id"], "data": record}


async def end_connection(peer: Peer, kind: str, request: dict, data: bytes, rng: random.Random) -> None:
    if kind == "reset":
        peer.reset()
        return
    if kind == "reset mid-frame":
        await peer.send(frame(data)[: len(data) // 2])
        await asyncio.sleep(0.005)
        peer.reset()
        return
    if kind == "close frame":
        await peer.send(close_frame(1011, "soak"))
    elif kind == "garbage":
        await peer.send(random_bytes(rng.randrange(1, 2048), rng.randrange(1 << 30)))
        peer.close()
    elif kind == "unknown id":
        await peer.send_text(answer(dict(request, request_id=request["request_id"] + 1_000_000)))
    elif kind == "masked frame":
        await peer.send(frame(data, mask=b"abcd"))
    elif kind == "reserved bits":
        await peer.send(frame(data, rsv=rng.randrange(1, 8)))
    elif kind == "binary":
        await peer.send(frame(data, OP_BINARY))
    elif kind == "malformed json":
        await peer.send(frame(data[:-1]))
    elif kind == "silence, then close":
        await asyncio.sleep(0.2)
        peer.close()
    if kind in HOLD_AFTER and not HOLD_AFTER_FAULTS:
        # As a gateway does once it has sent a close frame, or once its peer
        # has answered with one: it closes TCP. (The hostile-gateway runs
        # keep such connections open, and show the client's wait then.)
        await asyncio.sleep(0.02)
        peer.close()
    await peer.drain_until_closed()


def run_gateway(hold_after_faults: bool) -> None:
    """`soak.py gateway`: serves until stdin ends; prints the port, then
    answers each "stats" line on stdin with a JSON line of counts."""
    global HOLD_AFTER_FAULTS
    HOLD_AFTER_FAULTS = hold_after_faults
    raise_fd_limit()
    gateway = HostileGateway(soak_behaviour, backlog=4096)
    print(gateway.port, flush=True)
    for line in sys.stdin:
        if line.strip() == "stats":
            stats = {"connections": STATS.connections, "requests": STATS.requests,
                     "by_kind": dict(STATS.by_kind), "errors": [repr(e) for e in gateway.errors[:5]],
                     "open": gateway.open_peers(), "close_frames_answered": STATS.close_frames_answered}
            print(json.dumps(stats), flush=True)
        elif line.strip() == "forget":
            # Closed peers are kept for the tests; a long run drops them.
            gateway.call(_forget(gateway))
            print("{}", flush=True)
    gateway.close()


async def _forget(gateway: HostileGateway) -> None:
    gateway.peers[:] = [p for p in gateway.peers if not p.closed.is_set()]


class GatewayProcess:
    def __init__(self, hold_after_faults: bool) -> None:
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
        command = [sys.executable, str(Path(__file__).resolve()), "gateway"]
        if hold_after_faults:
            command.append("--hold-after-faults")
        self.process = subprocess.Popen(command,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.port = int(self.process.stdout.readline())
        self.url = f"ws://127.0.0.1:{self.port}"

    def ask(self, command: str) -> dict:
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(10)


# -- the client ------------------------------------------------------------------


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def fd_targets() -> dict:
    targets = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            targets[name] = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            pass
    return targets


def rss_mib() -> float:
    """Resident memory once the C heap has given its free pages back to the
    system (glibc's malloc_trim): what is still in use, not how the heap
    happens to be cut up."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


class Ledger:
    """Every call made, and how it ended."""

    def __init__(self) -> None:
        self.started = 0
        self.outcomes: collections.Counter = collections.Counter()
        self.pending: set = set()
        self.connects = 0
        self.connect_failures: collections.Counter = collections.Counter()
        # Why the connection ended, as the failures' causes say, shortened.
        self.causes: collections.Counter = collections.Counter()
        # close(): how many, how many by the end of `async with`, the
        # longest, and how the calls of the closed connections ended.
        self.closes = 0
        self.closes_by_async_with = 0
        self.longest_close = 0.0
        self.after_close: collections.Counter = collections.Counter()
        self.problems: list = []

    def ended(self, text: str) -> None:
        self.outcomes[text] += 1

    def add(self, other: "Ledger") -> None:
        self.started += other.started
        self.connects += other.connects
        self.outcomes.update(other.outcomes)
        self.connect_failures.update(other.connect_failures)
        self.causes.update(other.causes)
        self.closes += other.closes
        self.closes_by_async_with += other.closes_by_async_with
        self.longest_close = max(self.longest_close, other.longest_close)
        self.after_close.update(other.after_close)
        self.problems += other.problems

    @property
    def lost(self) -> int:
        return self.outcomes["LOST (did not end within the guard time)"] + len(
            [f for f in self.pending if not f.done()])


def start_call(system: Any, kind: str, rng: random.Random, held: bool = False) -> Any:
    path = f"{HELD if held else '/soak/'}{rng.randrange(1000)}"
    if kind == "system":
        return system.query_system_info()
    if kind == "start":
        return system.start_script(path)
    if kind == "stop":
        return system.stop_script(path)
    return system.play_sequence(path)


def check_value(kind: str, value: Any) -> Optional[str]:
    name = type(value).__name__
    expected = {"system": "PelorinSystemInfo", "play": "PlayingSequence"}.get(kind, "Script")
    if name != expected:
        return f"WRONG RESULT: {name} for {kind}"
    if kind == "system" and (value.serial, value.version, value.name) != ("SN-1", "1.2.3", "stage"):
        return "WRONG RESULT: system info"
    return None


def cause_of(error: BaseException, module: Any, ledger: Ledger) -> Optional[str]:
    """The text of the cause of a failure of an ended connection, counted;
    a "receiver is gone" without a PelorinError cause is a problem. (A "no
    response" may be the answer of a gateway that sent neither data nor
    error: it has no cause then.)"""
    text = str(error)
    if text not in (NO_RESPONSE, GONE):
        return None
    cause = error.__cause__
    if cause is None and text == NO_RESPONSE:
        return None
    if not isinstance(cause, module.PelorinError):
        ledger.problems.append(f"{text!r} with the cause {cause!r}")
        return None
    head, colon, _ = str(cause).partition(":")
    ledger.causes[head + (": ..." if colon else "")] += 1
    return str(cause)


async def one_call(module: Any, system: Any, kind: str, rng: random.Random, ledger: Ledger,
                   guard: float, interrupt: bool = True) -> str:
    """One call, cancelled or timed out by the caller now and then (unless
    not `interrupt`); returns how it ended."""
    future = asyncio.ensure_future(start_call(system, kind, rng))
    ledger.started += 1
    ledger.pending.add(future)
    roll = rng.random() if interrupt else 1.0
    text: str
    try:
        if roll < 0.05:
            # Cancelled by the caller: at once, or a moment after it started.
            if roll >= 0.02:
                await asyncio.sleep(rng.uniform(0, 0.003))
            future.cancel()
            value = await asyncio.wait_for(future, guard)
        elif roll < 0.10:
            value = await asyncio.wait_for(asyncio.wait_for(future, rng.uniform(0.0002, 0.005)), guard)
        else:
            value = await asyncio.wait_for(future, guard)
        text = check_value(kind, value) or "ok"
    except asyncio.CancelledError:
        if not future.cancelled():
            raise
        text = "cancelled"
    except asyncio.TimeoutError:
        if future.cancelled() and roll < 0.10:
            text = "timed out (by the caller)"
        else:
            text = "LOST (did not end within the guard time)"
    except module.PelorinError as error:
        text = str(error)
        cause_of(error, module, ledger)
    except Exception as error:  # anything else is a fault of ours
        text = f"UNEXPECTED {type(error).__name__}: {error}"
    ledger.ended(text)
    if future.done():
        ledger.pending.discard(future)
    return text


async def ended_by_close(module: Any, future: Any, ledger: Ledger, guard: float) -> None:
    """A call of a connection that the application closed: it must fail
    with "no response" or "receiver is gone", caused by the application."""
    try:
        value = await asyncio.wait_for(future, guard)
        text = f"WRONG ENDING after close(): {type(value).__name__}"
    except asyncio.TimeoutError:
        text = "LOST (did not end within the guard time)"
    except module.PelorinError as error:
        cause = cause_of(error, module, ledger)
        text = str(error)
        if text not in (NO_RESPONSE, GONE) or cause != CLOSED_BY_THE_APPLICATION:
            text = f"WRONG ENDING after close(): {text!r} caused by {cause!r}"
        else:
            ledger.after_close[text] += 1
    except Exception as error:
        text = f"UNEXPECTED {type(error).__name__}: {error}"
    ledger.ended(text)
    ledger.pending.discard(future)


async def close_while_calls_wait(module: Any, system: Any, count: int, rng: random.Random, ledger: Ledger,
                                 guard: float) -> None:
    """`count` calls that the gateway holds; close() (or the end of `async
    with`) a moment after they start. Then close() once more, which is
    harmless, and one more call, which fails at once."""
    kinds = [rng.choice(("start", "stop", "play")) for _ in range(count)]
    futures: list = []

    async def start_calls() -> None:
        for kind in kinds:
            futures.append(asyncio.ensure_future(start_call(system, kind, rng, held=True)))
        ledger.started += len(futures)
        ledger.pending.update(futures)
        await asyncio.sleep(rng.uniform(0, 0.005))

    ledger.closes += 1
    try:
        if rng.random() < 0.5:
            ledger.closes_by_async_with += 1
            async with system:
                await start_calls()
                closing = time.monotonic()
        else:
            await start_calls()
            closing = time.monotonic()
            await asyncio.wait_for(system.close(), guard)
        ledger.longest_close = max(ledger.longest_close, time.monotonic() - closing)
        if system.closed is not True:
            ledger.problems.append("`closed` is not True after close()")
        await asyncio.wait_for(system.close(), guard)
    except asyncio.TimeoutError:
        ledger.problems.append("close() did not end within the guard time")
    except Exception as error:
        ledger.problems.append(f"close() raised {type(error).__name__}: {error}")
    for future in futures:
        await ended_by_close(module, future, ledger, guard)
    later = asyncio.ensure_future(start_call(system, rng.choice(OPERATIONS), rng))
    ledger.started += 1
    ledger.pending.add(later)
    await ended_by_close(module, later, ledger, guard)


async def slot(module: Any, url: str, index: int, calls: int, ledger: Ledger, guard: float,
               seed: int) -> None:
    rng = random.Random(seed * 100_003 + index)
    system = None
    made = 0
    batches_before_close: Optional[int] = None
    while made < calls:
        if system is None:
            ledger.connects += 1
            try:
                system = await asyncio.wait_for(module.connect(url, "soak-token"), guard)
            except module.PelorinError as error:
                ledger.connect_failures[str(error)] += 1
                await asyncio.sleep(0.05)
                continue
            except asyncio.TimeoutError:
                ledger.connect_failures["connect did not end within the guard time"] += 1
                continue
            # Closed by the application after a few batches of calls, made
            # without cancelling any: a connection that the gateway ends
            # first shows in their outcomes, and then goes unclosed.
            batches_before_close = rng.randrange(3) if rng.random() < CLOSE_SHARE else None
        # Now and then several calls at once on the one object: they queue
        # on its lock and reach the gateway one after the other.
        count = 1 if rng.random() < 0.8 else rng.randrange(2, 4)
        count = min(count, calls - made)
        if batches_before_close == 0:
            await close_while_calls_wait(module, system, count, rng, ledger, guard)
            made += count + 1
            system = None
            continue
        kinds = [rng.choice(OPERATIONS) for _ in range(count)]
        interrupt = batches_before_close is None
        texts = await asyncio.gather(*(one_call(module, system, k, rng, ledger, guard, interrupt) for k in kinds))
        made += count
        if batches_before_close is not None:
            batches_before_close -= 1
        if any(t in (NO_RESPONSE, GONE) for t in texts):
            system = None  # the connection may have ended: a new one
    del system


async def run_round(module: Any, url: str, connections: int, calls: int, guard: float, seed: int) -> Ledger:
    ledger = Ledger()
    await asyncio.gather(*(slot(module, url, i, calls, ledger, guard, seed) for i in range(connections)))
    return ledger


async def back_to(baseline: int, timeout: float) -> int:
    deadline = time.monotonic() + timeout
    while True:
        gc.collect()
        now = open_fds()
        if now <= baseline or time.monotonic() > deadline:
            return now
        await asyncio.sleep(0.05)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("role", nargs="?", default="client", choices=["client", "gateway"])
    parser.add_argument("--module-dir", default=str(HERE.parents[1] / "build" / "python"))
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--calls", type=int, default=20, help="calls per connection slot per round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--guard", type=float, default=60.0, help="seconds after which a call counts as lost")
    parser.add_argument("--uvloop", action="store_true")
    parser.add_argument("--hold-after-faults", action="store_true",
                        help="the gateway keeps the connection open after a fault that makes the client "
                             "send a close frame")
    parser.add_argument("--rss-growth-mib", type=float, default=16.0,
                        help="the most resident memory may grow from the second round to the last")
    args = parser.parse_args()
    if args.role == "gateway":
        run_gateway(args.hold_after_faults)
        return 0

    limit = raise_fd_limit()
    if limit < 2 * args.connections + 100:
        print(f"soak: the descriptor limit ({limit}) is too low for {args.connections} connections", file=sys.stderr)
        return 2
    sys.path.insert(0, args.module_dir)
    import pelorin_remote

    gateway = GatewayProcess(args.hold_after_faults)
    if args.uvloop:
        import uvloop
        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    # The runtime's descriptors exist from the first call on.
    async def warm_up() -> None:
        system = await pelorin_remote.connect(gateway.url, "warm-up")
        del system

    loop.run_until_complete(warm_up())
    loop.run_until_complete(back_to(0, 0.5))

    # Taken while the loop runs: uvloop holds a socket pair of its own only
    # then.
    async def descriptors() -> tuple:
        return open_fds(), fd_targets()

    baseline, baseline_targets = loop.run_until_complete(descriptors())
    print(f"soak: {args.connections} connections x {args.calls} calls x {args.rounds} rounds, "
          f"gateway pid {gateway.process.pid}, descriptor limit {limit}, baseline {baseline} fds, "
          f"{rss_mib():.1f} MiB", flush=True)

    failures = []
    rss = []
    totals = Ledger()
    for round_index in range(args.rounds):
        started = time.monotonic()
        ledger = loop.run_until_complete(
            run_round(pelorin_remote, gateway.url, args.connections, args.calls, args.guard, round_index))
        elapsed = time.monotonic() - started
        fds = loop.run_until_complete(back_to(baseline, 10))
        gc.collect()
        rss.append(rss_mib())
        stats = gateway.ask("stats")
        gateway.ask("forget")
        ended = sum(ledger.outcomes.values())
        print(f"round {round_index + 1}: {ledger.started} calls in {elapsed:.1f} s "
              f"({ledger.started / elapsed:.0f}/s), {ledger.connects} connects, ended {ended}, "
              f"lost {ledger.lost}, fds {fds} (baseline {baseline}), RSS {rss[-1]:.1f} MiB", flush=True)
        if ledger.lost or ended != ledger.started:
            failures.append(f"round {round_index + 1}: {ledger.lost} calls lost, {ledger.started - ended} unaccounted")
        if fds > baseline:
            extra = {k: v for k, v in loop.run_until_complete(descriptors())[1].items()
                     if baseline_targets.get(k) != v}
            failures.append(f"round {round_index + 1}: {fds - baseline} descriptors left open: {extra}")
        if ledger.problems:
            failures.append(f"round {round_index + 1}: {len(ledger.problems)} problems, "
                            f"the first: {ledger.problems[:3]}")
        totals.add(ledger)

    stats = gateway.ask("stats")
    gateway.close()
    loop.close()

    print("\ncalls by outcome (all rounds):")
    for text, count in totals.outcomes.most_common():
        print(f"  {count:8d}  {text}")
    if totals.connect_failures:
        print("connect failures:")
        for text, count in totals.connect_failures.most_common():
            print(f"  {count:8d}  {text}")
    print(f"gateway: {stats['connections']} connections, {stats['requests']} requests; what it did:")
    for kind in KINDS:
        marker = " (ends the connection)" if kind in ENDING_KINDS else ""
        print(f"  {stats['by_kind'].get(kind, 0):8d}  {kind}{marker}")
    print(f"  {stats['by_kind'].get('held', 0):8d}  held (the client closes the connection)")
    faults = sum(stats["by_kind"].get(k, 0) for k in KINDS if k not in ("good",))
    print(f"faults injected: {faults} by the gateway, "
          f"{totals.outcomes['cancelled'] + totals.outcomes['timed out (by the caller)']} cancellations and timeouts by the caller")
    print(f"close(): {2 * totals.closes} calls; {totals.closes} connections closed while calls waited "
          f"({totals.closes_by_async_with} of them by the end of `async with`), then closed again; longest "
          f"{totals.longest_close:.2f} s; {stats.get('close_frames_answered', 0)} close frames answered by the gateway")
    print(f"  their calls, and one call after each close(), ended by the application: "
          f"{sum(totals.after_close.values())} ("
          + ", ".join(f"{n} {t!r}" for t, n in totals.after_close.most_common()) + ")")
    print("causes of the failures of ended connections:")
    for text, count in totals.causes.most_common():
        print(f"  {count:8d}  {text}")
    if stats["errors"]:
        failures.append(f"gateway errors: {stats['errors']}")
    unexpected = [t for t in totals.outcomes if t.startswith(("UNEXPECTED", "WRONG", "LOST"))]
    if unexpected:
        failures.append(f"unexpected outcomes: {unexpected}")
    growth = rss[-1] - rss[1] if len(rss) > 2 else 0.0
    print(f"RSS after each round: {', '.join(f'{r:.1f}' for r in rss)} MiB; growth after round 2: {growth:+.1f} MiB")
    if growth > args.rss_growth_mib:
        failures.append(f"resident memory grew by {growth:.1f} MiB after the second round")
    lost = totals.outcomes["LOST (did not end within the guard time)"]
    print(f"operations: {totals.started} started, {sum(totals.outcomes.values())} ended, {lost} lost")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
