"""pelorin-remote: one operation on a Pelorin system, from a shell.

    pelorin-remote [--url URL] [--token-file FILE] [--json] [--timeout SECONDS] COMMAND

COMMAND names one of Pelorin's operations, e.g. `info` or `start PATH` (--help
lists them all, as the catalogue of operations declares them). The gateway URL
comes from --url or the environment variable PELORIN_URL; the token from the
file named by --token-file ("-" reads standard input) or the environment
variable PELORIN_TOKEN, never from the command line, where every user of the
machine could read it in the process list.

Exit status: 0 on success; 1 when the operation fails (PelorinError, or the
time limit), 2 on a usage error. A failure is one readable line on standard
error (a second, "caused by: ...", when the connection had ended), or with
--json a JSON object on standard output: {"kind": the error's class,
"message": its text, "details": its attributes}.
`pelorin-remote fleet INVENTORY OPERATION [ARG]` runs one of them on every
system of an inventory file (_fleet_cli.py).
Installed as the console script `pelorin-remote`; also
`python -m pelorin_remote`.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import math
import os
import sys
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Sequence

import pelorin_remote
from pelorin_remote import _fleet_cli
from pelorin_remote._catalogue import BY_COMMAND, OPERATIONS, Operation
from pelorin_remote._fleet import Outcome

URL_ENV = "PELORIN_URL"
TOKEN_ENV = "PELORIN_TOKEN"
DEFAULT_TIMEOUT = 30.0

# Exit statuses (argparse ends a usage error with 2).
OK, FAILED = 0, 1

Run = Callable[[pelorin_remote.Pelorin], Awaitable[dict[str, Any]]]


@dataclass(frozen=True)
class Presentation:
    """How the tool shows an operation's outcome: shown() makes the --json object
    from the texts given and the result; text() writes that object for a reader."""

    shown: Callable[[tuple[str, ...], Any], dict[str, Any]]
    text: Callable[[dict[str, Any]], str]


def _or(value: str | None, absent: str) -> str:
    return value if value is not None else absent


def _script_text(shown: dict[str, Any]) -> str:
    return f"{shown['script']}: {_or(shown['status'], '(no status)')}"


# The operations with a presentation of their own, by name; any other shows its
# arguments and its result's fields (generic_presentation).
PRESENTATIONS: dict[str, Presentation] = {
    "query_system_info": Presentation(
        lambda _texts, info: {"serial": info.serial, "name": info.name, "version": info.version},
        lambda shown: f"serial:  {shown['serial']}\nname:    {_or(shown['name'], '(none)')}\n"
                      f"version: {shown['version']}"),
    "start_script": Presentation(lambda texts, script: {"script": texts[0], "status": script.status}, _script_text),
    "stop_script": Presentation(lambda texts, script: {"script": texts[0], "status": script.status}, _script_text),
    "play_sequence": Presentation(
        lambda texts, sequence: {"project": texts[0], "sequence_id": sequence.id},
        lambda shown: f"{shown['project']}: sequence {shown['sequence_id']}"),
}


def generic_presentation(operation: Operation) -> Presentation:
    """Each argument by its parameter's name, then each field of the result; as
    text one `name: value` line each, the values aligned, "(none)" for None."""
    def shown(texts: tuple[str, ...], result: Any) -> dict[str, Any]:
        return {**dict(zip(operation.parameters, texts)),
                **{field: getattr(result, field) for field in operation.result_fields}}

    def text(shown: dict[str, Any]) -> str:
        width = max((len(name) for name in shown), default=0) + 1
        return "\n".join(f"{name + ':':<{width}} {_or(value, '(none)')}" for name, value in shown.items())

    return Presentation(shown, text)


def presentation(operation: Operation) -> Presentation:
    return PRESENTATIONS.get(operation.name) or generic_presentation(operation)


def _run_operation(operation: Operation, texts: tuple[str, ...]) -> Run:
    async def run(system: pelorin_remote.Pelorin) -> dict[str, Any]:
        result = await getattr(system, operation.name)(*texts)
        return presentation(operation).shown(texts, result)

    return run


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds greater than 0, not {text!r}")
    return value


class _RefuseToken(argparse.Action):
    """--token: refused, with the reason, and without repeating the value."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        parser.error(f"there is no --token: a token on the command line shows in the process list; "
                     f"use --token-file FILE or {TOKEN_ENV}")


def _common_options(defaults: bool) -> argparse.ArgumentParser:
    """The options taken before the command and after it (`pelorin-remote info --json`).
    Only the main parser sets defaults, so that a subcommand's parser leaves alone
    what was given before the command."""
    def default(value: Any) -> Any:
        return value if defaults else argparse.SUPPRESS

    options = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    group = options.add_argument_group("connection and output")
    group.add_argument("--url", default=default(None),
                       help=f"gateway URL, ws://HOST:PORT (default: ${URL_ENV})")
    group.add_argument("--token-file", metavar="FILE", default=default(None),
                       help=f'file holding the token, "-" for standard input (default: ${TOKEN_ENV})')
    group.add_argument("--json", action="store_true", default=default(False),
                       help="print the result, or the failure, as one JSON object")
    group.add_argument("--timeout", metavar="SECONDS", type=_seconds, default=default(DEFAULT_TIMEOUT),
                       help=f"time limit for connecting and the operation together (default: "
                       f"{DEFAULT_TIMEOUT:g}); a request that was sent may still be carried out by "
                       "the gateway after it")
    group.add_argument("--token", nargs="?", action=_RefuseToken, help=argparse.SUPPRESS)
    return options


# An operation's arguments are kept under names no option can have.
_DEST = "operation:"


def _metavar(parameter: str, parameters: tuple[str, ...]) -> str:
    """script_path as PATH; the whole name when another parameter ends alike."""
    last = parameter.rsplit("_", 1)[-1]
    alike = [other for other in parameters if other.rsplit("_", 1)[-1] == last]
    return (last if len(alike) == 1 else parameter).upper()


def arguments(args: argparse.Namespace, operation: Operation) -> tuple[str, ...]:
    """The texts given for the operation's parameters, in order."""
    return tuple(getattr(args, _DEST + parameter) for parameter in operation.parameters)


def parser(operations: Sequence[Operation] = OPERATIONS) -> argparse.ArgumentParser:
    main = argparse.ArgumentParser(
        prog="pelorin-remote",
        description="Runs one operation on a Pelorin system through its gateway.",
        epilog=f"The token is read from --token-file or the environment variable {TOKEN_ENV}, never "
        "from the command line. Exit status: 0 on success, 1 when the operation fails (the error on "
        "standard error, or with --json as a JSON object on standard output), 2 on a usage error.",
        parents=[_common_options(defaults=True)],
        allow_abbrev=False,
    )
    main.add_argument("--version", action="version", version=f"%(prog)s {pelorin_remote.__version__}")
    commands = main.add_subparsers(dest="command", metavar="COMMAND", required=True)

    for operation in operations:
        sub = commands.add_parser(operation.command, help=operation.command_summary,
                                  description=operation.command_description, allow_abbrev=False,
                                  parents=[_common_options(defaults=False)])
        _add_parameters(sub, operation)
    _fleet_cli.add_command(commands, operations, _add_parameters, _seconds, _RefuseToken)
    return main


def _add_parameters(sub: argparse.ArgumentParser, operation: Operation) -> None:
    for parameter, help in zip(operation.parameters, operation.parameter_help):
        sub.add_argument(_DEST + parameter, metavar=_metavar(parameter, operation.parameters), help=help)


def _read_token(p: argparse.ArgumentParser, token_file: str | None) -> str:
    if token_file is None:
        token, origin = os.environ.get(TOKEN_ENV, ""), f"${TOKEN_ENV}"
        if not token.strip():
            p.error(f"no token: pass --token-file FILE or set {TOKEN_ENV}")
    elif token_file == "-":
        token, origin = sys.stdin.read(), "standard input"
    else:
        try:
            with open(token_file, encoding="utf-8") as f:
                token, origin = f.read(), f"the token file {token_file}"
        except (OSError, UnicodeDecodeError) as error:
            p.error(f"cannot read the token file: {error}")
    token = token.strip()
    if not token:
        p.error(f"no token in {origin}")
    return token


async def _run(url: str, token: str, operation: Run, timeout: float) -> dict[str, Any]:
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    # The module's open timeout bounds connecting, so that a gateway that never
    # answers the handshake fails with the module's own text.
    async with await pelorin_remote.connect(url, token, open_timeout=timeout) as system:
        try:
            return await asyncio.wait_for(operation(system), max(deadline - loop.time(), 0.001))
        except asyncio.TimeoutError:
            raise _TimedOut(
                f"timeout: no answer within {timeout:g} s (the gateway may still carry out the request)"
            ) from None


class _TimedOut(Exception):
    pass


def _graphql_text(error: pelorin_remote.GraphQLError) -> str:
    """The system's messages, each with the path it names, instead of the debug form: the error's note."""
    notes: list[str] = getattr(error, "__notes__", [])
    return notes[0] if notes else str(error)


def _failure_lines(error: pelorin_remote.PelorinError) -> list[str]:
    if isinstance(error, pelorin_remote.GraphQLError):
        return [_graphql_text(error)]
    lines = [str(error)]
    if error.__cause__ is not None:
        lines.append(f"caused by: {error.__cause__}")
    return lines


def _failure_json(error: BaseException) -> dict[str, Any]:
    """kind (the class's name, "Timeout" for the time limit), message (the text), details (the attributes)."""
    details: dict[str, Any] = {}
    if isinstance(error, pelorin_remote.ConnectionClosed):
        details = {"reason": error.reason, "code": error.code, "sent": error.sent}
    elif isinstance(error, pelorin_remote.GatewayError):
        details = {"message": error.message}
    elif isinstance(error, pelorin_remote.GraphQLError):
        details = {"errors": list(error.errors)}
    elif isinstance(error, pelorin_remote.PelorinError) and error.__cause__ is not None:
        details = {"cause": str(error.__cause__)}
    kind = "Timeout" if isinstance(error, _TimedOut) else type(error).__name__
    return {"kind": kind, "message": str(error), "details": details}


def _fleet_outcome(operation: Operation, texts: tuple[str, ...]) -> _fleet_cli.Describe:
    """A system's outcome as `fleet` shows it: the result as the command shows
    it, on one line, or the failure's class and text; for --json the result's
    object or the failure's, as the command prints them."""
    shown_as = presentation(operation)

    def describe(outcome: Outcome[Any]) -> _fleet_cli.Shown:
        found: dict[str, Any] = {"name": outcome.name, "url": outcome.url, "ok": outcome.ok}
        error = outcome.error
        if error is None:
            shown = shown_as.shown(texts, outcome.result)
            line = ", ".join(" ".join(part.split()) for part in shown_as.text(shown).splitlines())
            found["result"] = shown
        else:
            lines = _failure_lines(error) if isinstance(error, pelorin_remote.PelorinError) else [str(error)]
            line = f"{type(error).__name__}: {'; '.join(lines)}"
            found["error"] = _failure_json(error)
        found.update(seconds=round(outcome.seconds, 3), attempts=outcome.attempts)
        return _fleet_cli.Shown(line, found)

    return describe


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; a usage error or --help ends it with SystemExit (2 or 0), as argparse does."""
    p = parser()
    args = p.parse_args(argv)
    if args.command == _fleet_cli.COMMAND:
        operation = BY_COMMAND[args.fleet_operation]
        texts = arguments(args, operation)
        return _fleet_cli.run(args, operation, texts, _fleet_outcome(operation, texts))
    url = args.url or os.environ.get(URL_ENV)
    if not url:
        p.error(f"no gateway URL: pass --url URL or set {URL_ENV}")
    token = _read_token(p, args.token_file)
    operation = BY_COMMAND[args.command]
    texts = arguments(args, operation)
    try:
        result = asyncio.run(_run(url, token, _run_operation(operation, texts), args.timeout))
    except (pelorin_remote.PelorinError, _TimedOut) as error:
        if args.json:
            print(json.dumps(_failure_json(error)))
        else:
            lines = _failure_lines(error) if isinstance(error, pelorin_remote.PelorinError) else [str(error)]
            print("\n".join(lines), file=sys.stderr)
        return FAILED
    except KeyboardInterrupt:
        return 130
    print(json.dumps(result) if args.json else presentation(operation).text(result))
    return OK


if __name__ == "__main__":
    sys.exit(main())
