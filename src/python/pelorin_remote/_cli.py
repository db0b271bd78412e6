"""pelorin-remote: one operation on a Pelorin system, from a shell.

    pelorin-remote [--url URL] [--token-file FILE] [--json] [--timeout SECONDS] COMMAND

COMMAND is `info`, `start PATH`, `stop PATH` or `play PATH`. The gateway URL
comes from --url or the environment variable PELORIN_URL; the token from the
file named by --token-file ("-" reads standard input) or the environment
variable PELORIN_TOKEN, never from the command line, where every user of the
machine could read it in the process list.

Exit status: 0 on success; 1 when the operation fails (PelorinError, or the
time limit), 2 on a usage error. A failure is one readable line on standard
error (a second, "caused by: ...", when the connection had ended), or with
--json a JSON object on standard output: {"kind": the error's class,
"message": its text, "details": its attributes}.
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
from typing import Any, Awaitable, Callable, Sequence

import pelorin_remote

URL_ENV = "PELORIN_URL"
TOKEN_ENV = "PELORIN_TOKEN"
DEFAULT_TIMEOUT = 30.0

# Exit statuses (argparse ends a usage error with 2).
OK, FAILED = 0, 1

Operation = Callable[[pelorin_remote.Pelorin], Awaitable[dict[str, Any]]]


async def _info(system: pelorin_remote.Pelorin) -> dict[str, Any]:
    info = await system.query_system_info()
    return {"serial": info.serial, "name": info.name, "version": info.version}


def _script_operation(start: bool, path: str) -> Operation:
    async def run(system: pelorin_remote.Pelorin) -> dict[str, Any]:
        script = await (system.start_script(path) if start else system.stop_script(path))
        return {"script": path, "status": script.status}

    return run


def _play_operation(path: str) -> Operation:
    async def run(system: pelorin_remote.Pelorin) -> dict[str, Any]:
        sequence = await system.play_sequence(path)
        return {"project": path, "sequence_id": sequence.id}

    return run


def _text(command: str, result: dict[str, Any]) -> str:
    if command == "info":
        name = result["name"] if result["name"] is not None else "(none)"
        return f"serial:  {result['serial']}\nname:    {name}\nversion: {result['version']}"
    if command == "play":
        return f"{result['project']}: sequence {result['sequence_id']}"
    status = result["status"] if result["status"] is not None else "(no status)"
    return f"{result['script']}: {status}"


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


def parser() -> argparse.ArgumentParser:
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

    def command(name: str, summary: str, description: str, path: str | None = None) -> None:
        sub = commands.add_parser(name, help=summary, description=description, allow_abbrev=False,
                                  parents=[_common_options(defaults=False)])
        if path is not None:
            sub.add_argument("path", metavar="PATH", help=path)

    script_path = "the script's path, e.g. scripts/lights"
    command("info", "show the system's serial number, name and version",
            "Shows the system's serial number, name and version.")
    command("start", "start a script and show its status",
            "Starts a script and shows the status it reports afterwards (RUNNING, or ERROR for a "
            "script that can't run).", script_path)
    command("stop", "stop a script and show its status",
            "Stops a script and shows the status it reports afterwards (LOADED, or ERROR for a "
            "script that can't run).", script_path)
    command("play", "play a project's sequence and show its id",
            "Plays a project's sequence and shows the id of the sequence that now plays.",
            "the project's path, e.g. projects/show")
    return main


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


def _operation(args: argparse.Namespace) -> Operation:
    if args.command == "info":
        return _info
    if args.command == "play":
        return _play_operation(args.path)
    return _script_operation(args.command == "start", args.path)


async def _run(url: str, token: str, operation: Operation, timeout: float) -> dict[str, Any]:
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


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; a usage error or --help ends it with SystemExit (2 or 0), as argparse does."""
    p = parser()
    args = p.parse_args(argv)
    url = args.url or os.environ.get(URL_ENV)
    if not url:
        p.error(f"no gateway URL: pass --url URL or set {URL_ENV}")
    token = _read_token(p, args.token_file)
    try:
        result = asyncio.run(_run(url, token, _operation(args), args.timeout))
    except (pelorin_remote.PelorinError, _TimedOut) as error:
        if args.json:
            print(json.dumps(_failure_json(error)))
        else:
            lines = _failure_lines(error) if isinstance(error, pelorin_remote.PelorinError) else [str(error)]
            print("\n".join(lines), file=sys.stderr)
        return FAILED
    except KeyboardInterrupt:
        return 130
    print(json.dumps(result) if args.json else _text(args.command, result))
    return OK


if __name__ == "__main__":
    sys.exit(main())
