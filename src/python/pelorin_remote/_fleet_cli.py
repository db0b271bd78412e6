"""pelorin-remote fleet: one operation on every system of an inventory.

    pelorin-remote fleet INVENTORY OPERATION [ARG] [--tag T] [--name N] [--shard I/N]
                         [--concurrency K] [--deadline S] [--timeout S] [--json]

On a terminal (with the `cli` extra, which brings rich) a live progress bar,
then a table, failed systems first; otherwise the same table as plain text.
With --json one object per system, in the inventory's order, and a last one
with the summary, so that the outputs of several shards merge by
concatenation. Exit status: 0 when every system succeeded, 1 when one
failed, 2 for a usage or inventory error.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence, TextIO

import pelorin_remote
from pelorin_remote._catalogue import Operation
from pelorin_remote._fleet import DEFAULT_CONCURRENCY, Fleet, Outcome, Progress

OK, FAILED, USAGE = 0, 1, 2
COMMAND = "fleet"

# How the tool shows an outcome (made by _cli from the operation's presentation).
Describe = Callable[[Outcome[Any]], "Shown"]


@dataclass(frozen=True)
class Shown:
    """An outcome as the command shows it: one line for the table, one object for --json."""

    line: str
    json: dict[str, Any]


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {text!r}")
    return value


def _shard(text: str) -> tuple[int, int]:
    index, _, count = text.partition("/")
    try:
        shard = int(index), int(count)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not I/N (e.g. 2/8): {text!r}") from None
    if not 1 <= shard[0] <= shard[1]:
        raise argparse.ArgumentTypeError(f"I/N needs 1 <= I <= N, not {text!r}")
    return shard


def fleet_options(defaults: bool, seconds: Callable[[str], float],
                  refuse_token: type[argparse.Action]) -> argparse.ArgumentParser:
    """The options of `fleet`, taken before and after its operation; only the
    fleet's own parser sets defaults (as _cli's common options do)."""
    def default(value: Any) -> Any:
        return value if defaults else argparse.SUPPRESS

    options = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    # The tool's own parser has the defaults of these two, for `pelorin-remote --json fleet ...`.
    output = options.add_argument_group("output and time")
    output.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="one JSON object per system, in the inventory's order, then one with the summary")
    output.add_argument("--timeout", metavar="SECONDS", type=seconds, default=argparse.SUPPRESS,
                        help="time limit of each call (default: 30)")
    output.add_argument("--token", nargs="?", action=refuse_token, help=argparse.SUPPRESS)
    group = options.add_argument_group("systems and pace")
    group.add_argument("--tag", metavar="T", action="append", default=default([]),
                       help="only the systems with this tag (repeat: with all of them)")
    group.add_argument("--name", metavar="N", action="append", default=default([]),
                       help="only the system of this name (repeat: any of them)")
    group.add_argument("--shard", metavar="I/N", type=_shard, default=default(None),
                       help="only share I of N (1 <= I <= N): a system's share depends on its name alone")
    group.add_argument("--concurrency", metavar="K", type=_positive_int, default=default(DEFAULT_CONCURRENCY),
                       help=f"connections opening at once (default: {DEFAULT_CONCURRENCY})")
    group.add_argument("--deadline", metavar="SECONDS", type=seconds, default=default(None),
                       help="time for the whole run; a system without an outcome by then fails")
    return options


def add_command(commands: Any, operations: Sequence[Operation],
                add_parameters: Callable[[argparse.ArgumentParser, Operation], None],
                seconds: Callable[[str], float], refuse_token: type[argparse.Action]) -> None:
    """Adds `fleet INVENTORY OPERATION [ARG]` to the tool's subcommands, an
    operation for each of the catalogue's; add_parameters adds an
    operation's arguments, seconds reads a number of seconds, refuse_token
    refuses --token without repeating it."""
    fleet = commands.add_parser(
        COMMAND, help="run an operation on every system of an inventory", allow_abbrev=False,
        description="Runs one operation on every system an inventory file lists (or those --tag, --name and "
        "--shard select), and shows each system's outcome. The inventory names each system's token.",
        epilog="Exit status: 0 when every system succeeded, 1 when one failed, 2 for a usage or inventory error.",
        parents=[fleet_options(True, seconds, refuse_token)])
    fleet.add_argument("inventory", metavar="INVENTORY", help="the inventory file (TOML)")
    per_operation = fleet.add_subparsers(dest="fleet_operation", metavar="OPERATION", required=True)
    for operation in operations:
        sub = per_operation.add_parser(operation.command, help=operation.command_summary,
                                       description=operation.command_description, allow_abbrev=False,
                                       parents=[fleet_options(False, seconds, refuse_token)])
        add_parameters(sub, operation)


def run(args: argparse.Namespace, operation: Operation, texts: tuple[str, ...], describe: Describe,
        out: Optional[TextIO] = None, err: Optional[TextIO] = None) -> int:
    """Runs the `fleet` command whose arguments were parsed; its exit status.
    It writes to standard output and error unless given others."""
    out = out or sys.stdout
    err = err or sys.stderr
    if args.url is not None or args.token_file is not None:
        return _usage(err, "--url and --token-file do not apply: the inventory names each system and its token")
    try:
        fleet = Fleet.from_file(args.inventory)
        if args.name or args.tag:
            fleet = fleet.select(names=args.name or None, tags=args.tag or None)
            if not len(fleet):
                return _usage(err, "no system has all the tags " + ", ".join(args.tag))
    except (pelorin_remote.InventoryError, ValueError) as error:
        return _usage(err, str(error))
    if args.shard is not None:
        fleet = fleet.shard(*args.shard)
    display = _display(args.json, out)
    started = time.monotonic()
    try:
        outcomes = asyncio.run(_run(fleet, operation, texts, args, display.progress))
    except KeyboardInterrupt:
        display.close()
        return 130
    display.close()
    shown = [describe(outcome) for outcome in outcomes]
    seconds = time.monotonic() - started
    failed = sum(not outcome.ok for outcome in outcomes)
    summary = {"operation": operation.command, "systems": len(outcomes), "ok": len(outcomes) - failed,
               "failed": failed, "seconds": round(seconds, 3),
               "shard": f"{args.shard[0]}/{args.shard[1]}" if args.shard else None}
    if args.json:
        for outcome, each in zip(outcomes, shown):
            print(json.dumps(each.json), file=out)
        print(json.dumps({"summary": summary}), file=out)
    else:
        display.table(outcomes, shown)
        print(_summary_text(summary), file=out)
    return FAILED if failed else OK


async def _run(fleet: Fleet, operation: Operation, texts: tuple[str, ...], args: argparse.Namespace,
               progress: Optional[Callable[[Progress], None]]) -> list[Outcome[Any]]:
    async with fleet:
        return await fleet.run(operation.name, *texts, concurrency=args.concurrency, deadline=args.deadline,
                               timeout=args.timeout, progress=progress)


def _usage(err: TextIO, text: str) -> int:
    print(f"pelorin-remote {COMMAND}: error: {text}", file=err)
    return USAGE


def _summary_text(summary: dict[str, Any]) -> str:
    systems = summary["systems"]
    shard = f" (shard {summary['shard']})" if summary["shard"] else ""
    return (f"{systems} system{'s' if systems != 1 else ''}{shard}: {summary['ok']} ok, {summary['failed']} failed, "
            f"in {summary['seconds']:.2f} s")


def _failed_first(outcomes: Sequence[Outcome[Any]], shown: Sequence[Shown]) -> list[tuple[Outcome[Any], Shown]]:
    pairs = list(zip(outcomes, shown))
    return [pair for pair in pairs if not pair[0].ok] + [pair for pair in pairs if pair[0].ok]


class _Plain:
    """No live progress; the table as aligned text."""

    progress = None

    def __init__(self, out: TextIO) -> None:
        self._out = out

    def close(self) -> None:
        pass

    def table(self, outcomes: Sequence[Outcome[Any]], shown: Sequence[Shown]) -> None:
        rows = [("SYSTEM", "OUTCOME", "TIME")] + [
            (outcome.name, each.line, f"{outcome.seconds:.2f} s") for outcome, each in _failed_first(outcomes, shown)]
        name_width = max(len(row[0]) for row in rows)
        outcome_width = max(len(row[1]) for row in rows)
        for name, line, seconds in rows:
            print(f"{name:<{name_width}}  {line:<{outcome_width}}  {seconds:>8}".rstrip(), file=self._out)


class _Rich:
    """A live progress bar while the run lasts, then a table (rich)."""

    def __init__(self, out: TextIO) -> None:
        from rich.console import Console
        from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn

        self._console = Console(file=out)
        self._bar = Progress(
            BarColumn(), MofNCompleteColumn(), TextColumn("[red]{task.fields[failed]} failed"),
            TextColumn("{task.fields[in_flight]} in flight"), TextColumn("{task.fields[rate]:.0f}/s"),
            TimeElapsedColumn(), console=self._console, transient=True)
        self._task = self._bar.add_task("fleet", total=None, failed=0, in_flight=0, rate=0.0)
        self._bar.start()

    def progress(self, now: Progress) -> None:
        self._bar.update(self._task, total=now.total, completed=now.done, failed=now.failed,
                         in_flight=now.in_flight, rate=now.rate)

    def close(self) -> None:
        self._bar.stop()

    def table(self, outcomes: Sequence[Outcome[Any]], shown: Sequence[Shown]) -> None:
        from rich.table import Table
        from rich.text import Text

        table = Table("system", "outcome", "time")
        table.columns[2].justify = "right"
        for outcome, each in _failed_first(outcomes, shown):
            table.add_row(outcome.name, Text(each.line, style="" if outcome.ok else "red"),
                          f"{outcome.seconds:.2f} s")
        self._console.print(table)


def _display(as_json: bool, out: TextIO) -> Any:
    if as_json:
        return _Plain(out)
    if out.isatty():
        try:
            return _Rich(out)
        except ImportError:  # without the `cli` extra
            pass
    return _Plain(out)
