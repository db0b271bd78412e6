"""The guide's examples, as the pages in docs/ show them. The quick start
(getting-started.md), run as written against the simulated gateway: its
commands that start the gateway and make the token, its program with the
output the page shows, and its pelorin-remote session (`pip install` is
left out: the module comes from the build directory). The reconnect recipe
(connections.md), against gateways that fail in ways worth retrying and not;
the typed connect (async-api.md), through mypy; the fleet example
(fleet.md), through mypy and against simulated systems; the reconnecting
example (connections.md), through mypy and against a gateway that restarts,
with the log it shows; the JSON log formatter (observability.md), through
mypy and with the records it shows."""

from __future__ import annotations

import ast
import asyncio
import contextlib
import io
import json
import logging
import os
import re
import shlex
import signal
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest
from gateway import Close, Gateway, gateway_error, graphql_response, refused_url
from doc_pages import page_section
from sim_gateway_process import ROOT

MODULE_DIR = Path(os.environ.get("PELORIN_BUILD_DIR", ROOT / "build")).resolve() / "python"
SHOWN_URL = "ws://127.0.0.1:8080"


def quick_start_blocks() -> list[tuple[str, str]]:
    """(language, text) of each fenced block of the quick start."""
    section = page_section("getting-started.md", "Quick start")
    return re.findall(r"^```(\w+)\n(.*?)^```$", section, re.S | re.M)


def console_session(text: str) -> list[tuple[str, str]]:
    """(command, output) pairs of a console block: `$ command` lines, then what they print."""
    session: list[tuple[str, str]] = []
    for line in text.splitlines(keepends=True):
        if line.startswith("$ "):
            session.append((line[2:].strip(), ""))
        else:
            command, output = session[-1]
            session[-1] = (command, output + line)
    return session


def test_the_quick_start_runs_as_written(tmp_path: Path) -> None:
    if not list(MODULE_DIR.glob("pelorin_remote/_native*.so")):
        pytest.skip(f"pelorin_remote is not built in {MODULE_DIR}")
    blocks = quick_start_blocks()
    assert [language for language, _ in blocks] == ["sh", "python", "text", "console"]
    (_, setup), (_, program), (_, shown_output), (_, session) = blocks

    # The exports, in the page's order, by the shell; python3 is this test's interpreter.
    exports = [line for line in setup.splitlines() if line.startswith("export ")]
    assert [line.split("=", 1)[0] for line in exports] == [
        "export PELORIN_SIM_SECRET", "export PELORIN_TOKEN", "export PELORIN_URL"]
    shell_path = f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"
    shell = subprocess.run(
        ["bash", "-c", "\n".join(exports) + '\nprintf "%s\\n" "$PELORIN_SIM_SECRET" "$PELORIN_TOKEN" "$PELORIN_URL"'],
        env={**os.environ, "PATH": shell_path}, capture_output=True, text=True, timeout=30, check=True,
    )
    secret, token, url = shell.stdout.splitlines()
    assert url == SHOWN_URL

    # The gateway as the page starts it, on a free port instead of 8080.
    [gateway_line] = [line for line in setup.splitlines() if line.startswith("python3 -m pelorin_remote.testing ")]
    gateway_args = [arg for arg in shlex.split(gateway_line.removesuffix("&"))[1:] if not arg.startswith("2>")]
    gateway_args[gateway_args.index("--port") + 1] = "0"
    log = (tmp_path / "gateway.log").open("w")
    gateway = subprocess.Popen([sys.executable, *gateway_args], cwd=tmp_path, stdout=subprocess.PIPE, stderr=log,
                               text=True, env={**os.environ, "PELORIN_SIM_SECRET": secret,
                                               "PYTHONPATH": str(MODULE_DIR)})
    try:
        assert gateway.stdout is not None
        env = {**os.environ, "PELORIN_TOKEN": token, "PELORIN_URL": gateway.stdout.readline().strip(),
               "PYTHONPATH": str(MODULE_DIR)}
        assert env["PELORIN_URL"].startswith("ws://127.0.0.1:")

        (tmp_path / "quickstart.py").write_text(program)
        ran = subprocess.run([sys.executable, "quickstart.py"], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=60)
        assert ran.returncode == 0, ran.stderr
        assert ran.stdout == shown_output

        commands = console_session(session)
        assert commands and all(command.startswith("pelorin-remote ") for command, _ in commands)
        for command, output in commands:
            ran = subprocess.run([sys.executable, "-m", "pelorin_remote", *shlex.split(command)[1:]],
                                 cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
            assert (ran.returncode, ran.stderr) == (0, ""), command
            assert ran.stdout == output, command
    finally:
        gateway.send_signal(signal.SIGTERM)
        gateway.wait(timeout=10)
        log.close()


def reconnect_recipe(module: object) -> tuple[dict, list]:
    """The functions of the reconnect recipe, run with `module` as
    pelorin_remote and a sleep that only notes its seconds (returned too)."""
    section = page_section("connections.md", "Closing and reconnecting")
    [recipe] = [text for text in re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)
                if "call_with_reconnect" in text]
    tree = ast.parse(recipe)
    tree.body = [node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]
    slept: list = []

    async def sleep(seconds: float) -> None:
        slept.append(seconds)

    namespace: dict = {"pelorin_remote": module, "asyncio": types.SimpleNamespace(sleep=sleep)}
    exec(compile(tree, "docs/connections.md", "exec"), namespace)
    return namespace, slept


INFO = {"system": {"serial": "SN-1", "name": None, "version": "1"}}


async def _answer_in_plain_http(reader, writer):
    await reader.read(1)
    writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
    await writer.drain()
    writer.close()


@pytest.mark.parametrize(
    "case, respond, idempotent, error, sleeps",
    [
        ("answered", lambda r, c: graphql_response(r, data=INFO), False, None, []),
        ("invalid URL", None, False, "InvalidURL", []),
        ("refused", None, False, "ConnectError", [1, 2]),
        ("not TLS", None, False, "ConnectError", []),
        ("refused token", lambda r, c: gateway_error(r, "unauthorized: Signature has expired"), False,
         "GatewayError", []),
        ("closed after the request", lambda r, c: Close(1001, "restart"), False, "ConnectionClosed", []),
        ("closed after the request, idempotent", lambda r, c: Close(1001, "restart"), True, "ConnectionClosed",
         [1, 2]),
    ],
    ids=lambda value: value if isinstance(value, str) else "",
)
async def test_the_reconnect_recipe_retries_only_what_is_worth_it(pelorin_remote, case, respond, idempotent, error,
                                                                    sleeps):
    recipe, slept = reconnect_recipe(pelorin_remote)
    # A server that answers the TLS handshake in plain HTTP: no TLS, however
    # often one retries (one that hung up instead would look like a TLS front
    # whose gateway is gone, which may pass).
    plain = await asyncio.start_server(_answer_in_plain_http, "127.0.0.1", 0)
    with Gateway(respond=respond) as gateway, contextlib.closing(plain):
        url = {"invalid URL": "ws://127.0.0.1:99999/", "refused": refused_url(),
               "not TLS": f"wss://127.0.0.1:{plain.sockets[0].getsockname()[1]}"}.get(case, gateway.url)
        attempt = recipe["call_with_reconnect"](url, "t", lambda system: system.query_system_info(),
                                                idempotent=idempotent)
        if error is None:
            assert (await asyncio.wait_for(attempt, 10)).serial == "SN-1"
        else:
            with pytest.raises(getattr(pelorin_remote, error)):
                await asyncio.wait_for(attempt, 10)
    assert slept == sleeps


def guide_blocks(page: str, section: str | None = None) -> list[tuple[str, str]]:
    """(language, text) of each fenced block of a page or its section, those
    in a list item dedented."""
    text = page_section(page, section)
    return [(language, textwrap.dedent(indent + body).strip("\n") + "\n")
            for indent, language, body in re.findall(r"^( *)```(\w+)\n(.*?)^\1```$", text, re.S | re.M)]


def mypy_strict(tmp_path: Path, program: str) -> list[str]:
    """What mypy --strict says of the program, each line without its file and line."""
    pytest.importorskip("mypy")
    (tmp_path / "example.py").write_text(program)
    ran = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                          str(tmp_path / "cache"), "example.py"], cwd=tmp_path, capture_output=True, text=True,
                         env={**os.environ, "MYPYPATH": str(ROOT / "src" / "python")}, timeout=300)
    assert ran.stderr == "" and ran.returncode in (0, 1), ran.stderr
    return [line.split(": ", 1)[1] for line in ran.stdout.splitlines()]


def test_the_typed_connect_example_draws_the_error_shown(tmp_path: Path) -> None:
    blocks = guide_blocks("async-api.md", "The API in brief")
    [index] = [i for i, (language, text) in enumerate(blocks) if language == "python" and "async def" in text]
    (_, program), (language, shown) = blocks[index], blocks[index + 1]
    assert language == "text"
    assert mypy_strict(tmp_path, "import pelorin_remote\n\n\n" + program) == shown.splitlines()


def keep_playing_example() -> tuple[str, str]:
    """The reconnecting example of "Closing and reconnecting" and the log it shows."""
    blocks = guide_blocks("connections.md", "Closing and reconnecting")
    [index] = [i for i, (language, text) in enumerate(blocks) if language == "python" and "reconnect_wait" in text]
    (_, program), (language, shown) = blocks[index], blocks[index + 1]
    assert language == "text"
    return program, shown


def test_the_reconnecting_example_is_typed(tmp_path: Path) -> None:
    program, _ = keep_playing_example()
    assert mypy_strict(tmp_path, "import asyncio\n\nimport pelorin_remote\n" + program) == []


def log_shape(line: str, port: object) -> str:
    """A log line as a pattern: its port is the given one, and each number of
    seconds or attempts any."""
    pattern = re.escape(line.replace(":8080", f":{port}"))
    return re.sub(r"\d+\\\.\d+(?=\\ s)|(?<=\\\()\d+(?=\\ failed)", r"[\\d.]+", pattern) + "$"


async def said(caplog, start: str, count: int, timeout: float = 10) -> bool:
    """Waits until `count` records begin with `start`."""
    for _ in range(int(timeout / 0.01)):
        if sum(r.getMessage().startswith(start) for r in caplog.records) >= count:
            return True
        await asyncio.sleep(0.01)
    return False


async def test_the_reconnecting_example_logs_what_it_shows(pelorin_remote, caplog) -> None:
    """The example run against a gateway that restarts: each line the page
    shows is logged, with other numbers (the connection's own lines come from
    the module's logging thread, so the order between them and the loop's
    may vary)."""
    program, shown = keep_playing_example()
    tree = ast.parse(program)
    [function] = [node for node in tree.body if isinstance(node, ast.AsyncFunctionDef)]
    played = asyncio.Event()

    async def sleep(seconds: float) -> None:
        played.set()  # the minute between two plays, cut short
        await asyncio.sleep(0.05)

    namespace: dict = {"pelorin_remote": pelorin_remote, "asyncio": types.SimpleNamespace(sleep=sleep)}
    exec(compile(ast.Module(body=[function], type_ignores=[]), "docs/connections.md", "exec"), namespace)

    def play(request, connection):
        return graphql_response(request, data={"playSequence": {"id": "1"}})

    caplog.set_level(logging.INFO, logger="pelorin_remote")
    gateways = [Gateway(respond=play)]
    port = gateways[0].port
    task = asyncio.ensure_future(namespace["keep_playing"](gateways[0].url, "token"))
    try:
        await asyncio.wait_for(played.wait(), 10)
        # Down until two attempts failed (within 0.75-1.5 s; the third waits 1-2 s more).
        gateways[0].close()
        assert await said(caplog, "connect to ", 2)
        gateways.append(Gateway(respond=play, port=port))
        assert await said(caplog, "reconnected to ", 1)
    finally:
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        for gateway in gateways:
            gateway.close()
    logged = [f"{r.levelname}:{r.name}:{r.getMessage()}" for r in caplog.records if r.name == "pelorin_remote"]
    shapes = [log_shape(line, port) for line in shown.splitlines()]
    for shape in shapes:
        [line] = [line for line in logged if re.match(shape, line)][:1] or [None]
        assert line is not None, (shape, logged)
        logged.remove(line)


def logging_example() -> tuple[str, list[dict]]:
    """The JSON formatter example of the logging guide, and the
    records it shows, one JSON object a line."""
    section = page_section("observability.md", "Telling connections and calls apart")
    [program] = [text for text in re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M) if "JSONFormatter" in text]
    [shown] = re.findall(r"^```text\n(.*?)^```$", section, re.S | re.M)
    return program, [json.loads(line) for line in shown.splitlines()]


def shape(entry: dict, ports: dict) -> str:
    """A record as the example prints it, with what changes from run to run
    (time, ports, durations) left out."""
    entry = {**entry, "time": None, "pelorin_port": ports[entry["pelorin_port"]]}
    if entry["duration_ms"] is not None:
        entry["duration_ms"] = "float" if isinstance(entry["duration_ms"], float) else entry["duration_ms"]
    message = re.sub(r" after \d+\.\d\d ms", " after N ms", entry["message"])
    for port, placeholder in ports.items():
        message = message.replace(f":{port}", f":{placeholder}")
    entry["message"] = message
    return json.dumps(entry, sort_keys=True)


async def test_the_logging_example_prints_records_as_shown(pelorin_remote):
    program, shown = logging_example()
    logger = logging.getLogger("pelorin_remote")
    level, handlers = logger.level, list(logger.handlers)
    namespace: dict = {}
    exec(compile(program, "docs/observability.md", "exec"), namespace)
    printed = io.StringIO()
    namespace["handler"].setStream(printed)
    try:
        respond = lambda request, connection: graphql_response(request, data=INFO)  # noqa: E731
        with Gateway(respond) as named_gateway, Gateway(respond) as other_gateway:
            named = await pelorin_remote.connect(named_gateway.url, "token", name="hall-a")
            other = await pelorin_remote.connect(other_gateway.url, "token")
            await asyncio.gather(named.query_system_info(), other.query_system_info())
            await asyncio.gather(named.close(), other.close())
            deadline = asyncio.get_running_loop().time() + 5
            while printed.getvalue().count(" ended: ") < 2:
                assert asyncio.get_running_loop().time() < deadline, printed.getvalue()
                await asyncio.sleep(0.01)
    finally:
        logger.handlers[:] = handlers
        logger.setLevel(level)
    records = [json.loads(line) for line in printed.getvalue().splitlines()]
    ran = {named_gateway.port: "A", other_gateway.port: "B"}
    assert sorted(shape(entry, ran) for entry in records) == sorted(shape(entry, {8080: "A", 8081: "B"})
                                                                    for entry in shown)


def test_the_logging_example_passes_mypy_strict(tmp_path: Path) -> None:
    program, _shown = logging_example()
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-c", program],
                             cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def fleet_example() -> str:
    [program] = [text for language, text in guide_blocks("fleet.md")
                 if language == "python" and "Fleet.from_file" in text]
    return program


def test_the_fleet_example_is_typed(tmp_path: Path) -> None:
    assert mypy_strict(tmp_path, fleet_example()) == []


async def test_the_fleet_example_reports_each_selected_system(pelorin_remote, tmp_path, capsys) -> None:
    from pelorin_remote.testing import SimulatedFleet

    namespace: dict = {}
    exec(compile(fleet_example(), "docs/fleet.md", "exec"), namespace)
    with SimulatedFleet(4, scripts={"scripts/lights": "LOADED"}) as sims:
        inventory = sims.write_inventory(tmp_path / "venue.toml", tags={"sim-0001": ["north"], "sim-0003": ["north"]})
        sims[2].reject_tokens()
        failed = await namespace["lights_on"](str(inventory))
        assert [gateway.scripts["scripts/lights"] for gateway in sims] == ["RUNNING", "LOADED", "LOADED", "LOADED"]
    assert failed == 1
    assert capsys.readouterr().out == (
        "sim-0001: RUNNING\nsim-0003 failed: GatewayError: unauthorized: Signature has expired\n")
