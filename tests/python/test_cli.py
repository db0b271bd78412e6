"""pelorin-remote, the command-line tool (src/python/pelorin_remote/_cli.py, `python -m pelorin_remote`), run
as a user runs it: a process of its own, against the simulated gateway or the
scripted one, with the token in the environment, a file or standard input."""

from __future__ import annotations

import io
import json
import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator

import pytest
from gateway import Close, Gateway
from sim_gateway_process import ROOT, GatewayProcess, token

MODULE_DIR = Path(os.environ.get("PELORIN_BUILD_DIR", ROOT / "build")).resolve() / "python"
GOOD_TOKEN = token()
FORGED_TOKEN = token(secret="x" * 32)


@pytest.fixture(scope="module", autouse=True)
def built_module() -> None:
    if not list(MODULE_DIR.glob("pelorin_remote/_native*.so")):
        pytest.skip(f"pelorin_remote is not built in {MODULE_DIR}")


@pytest.fixture(scope="module")
def sim(tmp_path_factory: pytest.TempPathFactory) -> Iterator[GatewayProcess]:
    with GatewayProcess(
        tmp_path_factory.mktemp("gateway"),
        "--serial", "S-7", "--version", "4.2", "--name", "Stage left",
        "--script", "scripts/a", "--script", "scripts/b=RUNNING", "--script", "scripts/broken=ERROR",
        "--project", "projects/show",
    ) as process:
        yield process


@pytest.fixture(scope="module")
def tls_sim(tmp_path_factory: pytest.TempPathFactory, certs) -> Iterator[GatewayProcess]:
    with GatewayProcess(tmp_path_factory.mktemp("gateway"), "--serial", "S-TLS",
                        "--tls-cert", str(certs.trusted.cert), "--tls-key", str(certs.trusted.key)) as process:
        yield process


def cli(*args: str, url: str | None = None, env_token: str | None = GOOD_TOKEN, stdin: str = "",
        timeout: float = 30, extra_env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    """Runs `pelorin-remote ARGS` with the URL and the token in the environment (None: unset)."""
    env = {k: v for k, v in os.environ.items() if k not in ("PELORIN_URL", "PELORIN_TOKEN", "SSL_CERT_FILE")}
    env.update(extra_env or {})
    env["PYTHONPATH"] = str(MODULE_DIR)
    if url is not None:
        env["PELORIN_URL"] = url
    if env_token is not None:
        env["PELORIN_TOKEN"] = env_token
    return subprocess.run([sys.executable, "-m", "pelorin_remote", *args], env=env, input=stdin,
                          capture_output=True, text=True, timeout=timeout, cwd="/")


def free_loopback_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


# -- results


@pytest.mark.parametrize(
    "args, text, as_json",
    [
        (["info"], "serial:  S-7\nname:    Stage left\nversion: 4.2",
         {"serial": "S-7", "name": "Stage left", "version": "4.2"}),
        (["start", "scripts/a"], "scripts/a: RUNNING", {"script": "scripts/a", "status": "RUNNING"}),
        (["stop", "scripts/b"], "scripts/b: LOADED", {"script": "scripts/b", "status": "LOADED"}),
        (["start", "scripts/broken"], "scripts/broken: ERROR", {"script": "scripts/broken", "status": "ERROR"}),
    ],
)
def test_each_command_prints_its_result_as_text_and_json(sim, args, text, as_json):
    plain = cli(*args, url=sim.url)
    assert (plain.returncode, plain.stdout, plain.stderr) == (0, text + "\n", "")
    structured = cli("--json", *args, url=sim.url)
    assert structured.returncode == 0, structured.stderr
    assert json.loads(structured.stdout) == as_json


def test_play_runs_a_new_sequence_each_time(sim):
    first = cli("play", "projects/show", url=sim.url)
    second = cli("--json", "play", "projects/show", url=sim.url)
    assert first.returncode == 0 and second.returncode == 0, first.stderr + second.stderr
    assert first.stdout.startswith("projects/show: sequence ")
    number = int(first.stdout.rsplit(" ", 1)[1])
    assert json.loads(second.stdout) == {"project": "projects/show", "sequence_id": str(number + 1)}


def test_a_system_without_a_name(tmp_path):
    with GatewayProcess(tmp_path, "--no-name") as gateway:
        plain = cli("info", url=gateway.url)
        structured = cli("info", "--json", url=gateway.url)
    assert plain.returncode == 0 and "name:    (none)\n" in plain.stdout
    assert json.loads(structured.stdout)["name"] is None


def test_options_go_before_or_after_the_command_and_the_flag_wins_over_the_environment(sim):
    # --url before the command must survive the subcommand's parsing, --json after it counts.
    result = cli("--url", sim.url, "info", "--json", "--timeout", "10", url="ws://127.0.0.1:1")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["serial"] == "S-7"


@pytest.mark.parametrize("source", ["environment", "file", "stdin"])
def test_where_the_token_comes_from(sim, tmp_path, source):
    # Surrounding blank space and the file's final newline are not part of the token.
    token_file = tmp_path / "token"
    token_file.write_text(f"  {GOOD_TOKEN}\n")
    if source == "environment":
        result = cli("info", url=sim.url, env_token=f"{GOOD_TOKEN}\n")
    elif source == "file":  # and wins over a bad one in the environment
        result = cli("--token-file", str(token_file), "info", url=sim.url, env_token=FORGED_TOKEN)
    else:
        result = cli("--token-file", "-", "info", url=sim.url, env_token=None, stdin=f"{GOOD_TOKEN}\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("serial:  S-7\n")


# -- failures: exit status 1, the error on standard error and nothing on standard output, or with
# --json the error as a JSON object on standard output


def test_failures_exit_with_1_and_the_errors_text(sim, tls_sim):
    cases = [
        (cli("info", url=sim.url, env_token=FORGED_TOKEN), "unauthorized: Signature verification failed\n"),
        # The system's messages and the paths they name, not the debug form of the text.
        (cli("start", "scripts/missing", url=sim.url),
         'GraphQL error: unknown script "scripts/missing" (at manuallyTriggerScript)\n'),
        (cli("info", url=f"ws://127.0.0.1:{free_loopback_port()}"), "Communication error: IO error: "),
        # The system's CA store does not know the test CA.
        (cli("info", url=tls_sim.url),
         "Communication error: TLS error: certificate verify failed (unable to get local issuer certificate)\n"),
    ]
    for result, text in cases:
        assert (result.returncode, result.stdout) == (1, ""), result
        assert result.stderr.startswith(text), result.stderr


MISSING_SCRIPT = {"message": 'unknown script "scripts/missing"', "locations": [{"line": 2, "column": 5}],
                  "path": ["manuallyTriggerScript"], "extensions": None}


def test_failures_as_json_on_standard_output(sim, gateway):
    gateway.respond = lambda request, connection: Close(4000, "maintenance")
    with Gateway(handshake="never") as silent, Gateway() as unanswering:
        cases = [
            (cli("--json", "info", url=sim.url, env_token=FORGED_TOKEN),
             {"kind": "GatewayError", "message": "unauthorized: Signature verification failed",
              "details": {"message": "unauthorized: Signature verification failed"}}),
            (cli("start", "scripts/missing", "--json", url=sim.url),
             {"kind": "GraphQLError", "details": {"errors": [MISSING_SCRIPT]}}),
            (cli("--json", "info", url=f"ws://127.0.0.1:{free_loopback_port()}"),
             {"kind": "ConnectError", "message": "Communication error: IO error: Connection refused", "details": {}}),
            (cli("--json", "info", url="ws://127.0.0.1:99999/"),
             {"kind": "InvalidURL", "message": "Communication error: URL error: invalid port number 99999 (0 to 65535)",
              "details": {}}),
            (cli("--json", "--timeout", "0.3", "info", url=silent.url),
             {"kind": "OpenTimeout", "details": {}}),
            (cli("--json", "info", url=gateway.url),
             {"kind": "ConnectionClosed", "message": "unknown: no response",
              "details": {"reason": 'the gateway closed the connection with code 4000 and reason "maintenance"',
                          "code": 4000, "sent": True}}),
            (cli("--json", "--timeout", "0.3", "info", url=unanswering.url),
             {"kind": "Timeout", "message": "timeout: no answer within 0.3 s (the gateway may still carry out the "
                                            "request)", "details": {}}),
        ]
    for result, expected in cases:
        assert (result.returncode, result.stderr) == (1, ""), result
        [line] = result.stdout.splitlines()
        failure = json.loads(line)
        assert sorted(failure) == ["details", "kind", "message"]
        assert failure | expected == failure, failure


def test_several_graphql_errors_in_one_line(gateway):
    from gateway import graphql_response

    errors = [{"message": "first", "path": ["system", 0, "name"]}, {"message": "second"}]
    gateway.respond = lambda request, connection: graphql_response(request, errors=errors)
    result = cli("info", url=gateway.url)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "GraphQL errors: first (at system[0].name); second\n"


def test_wss_trusts_the_ca_file_that_ssl_cert_file_names(tls_sim, certs):
    result = cli("info", url=tls_sim.url, extra_env={"SSL_CERT_FILE": str(certs.ca)})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("serial:  S-TLS\n")


def test_why_the_connection_ended_follows_the_error(gateway):
    gateway.respond = lambda request, connection: Close(4000, "maintenance")
    result = cli("info", url=gateway.url)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "unknown: no response\n"
        'caused by: the gateway closed the connection with code 4000 and reason "maintenance"\n'
    )


def test_the_timeout_bounds_an_unanswered_call(gateway):
    started = time.monotonic()
    result = cli("--timeout", "0.5", "stop", "scripts/a", url=gateway.url)
    elapsed = time.monotonic() - started
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "timeout: no answer within 0.5 s (the gateway may still carry out the request)\n"
    # The request went out before the time ran out; closing is quick, the gateway being alive.
    assert gateway.wait_connections(1)[0].wait_requests(1)
    assert elapsed < 5


def test_the_timeout_bounds_the_handshake():
    with Gateway(handshake="never") as silent:
        result = cli("--timeout", "0.3", "info", url=silent.url)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Communication error: open timeout: the connection was not opened within 0.3 s\n"


# -- usage: exit status 2 before anything is connected, --help everywhere (in this process)


@pytest.fixture
def cli_module(pelorin_remote, monkeypatch):
    from pelorin_remote import _cli

    for name in ("PELORIN_URL", "PELORIN_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    return _cli


def exit_of(cli_module, *args: str) -> int:
    with pytest.raises(SystemExit) as leaving:
        cli_module.main(list(args))
    code = leaving.value.code
    assert isinstance(code, int)
    return code


@pytest.mark.parametrize(
    "args, env_token, text",
    [
        ([], GOOD_TOKEN, "pelorin-remote: error: the following arguments are required: COMMAND"),
        (["reboot"], GOOD_TOKEN, "pelorin-remote: error: argument COMMAND: invalid choice: 'reboot'"),
        (["start"], GOOD_TOKEN, "pelorin-remote start: error: the following arguments are required: PATH"),
        (["info", "extra"], GOOD_TOKEN, "pelorin-remote: error: unrecognized arguments: extra"),
        (["--timeout", "0", "info"], GOOD_TOKEN,
         "pelorin-remote: error: argument --timeout: must be a finite number of seconds greater than 0, not '0'"),
        (["info", "--timeout", "inf"], GOOD_TOKEN,
         "pelorin-remote info: error: argument --timeout: must be a finite number of seconds greater than 0"),
        (["--timeout", "soon", "info"], GOOD_TOKEN, "error: argument --timeout: not a number of seconds: 'soon'"),
        (["info"], None, "pelorin-remote: error: no token: pass --token-file FILE or set PELORIN_TOKEN"),
        (["info"], "  \n", "pelorin-remote: error: no token: pass --token-file FILE or set PELORIN_TOKEN"),
        (["--token-file", "/nonexistent/token", "info"], GOOD_TOKEN,
         "pelorin-remote: error: cannot read the token file: [Errno 2] No such file or directory"),
        (["--token-file", "/dev/null", "info"], GOOD_TOKEN, "pelorin-remote: error: no token in the token file /dev/null"),
        (["--token-file", "-", "info"], GOOD_TOKEN, "pelorin-remote: error: no token in standard input"),
        # Abbreviations are off: --token is not --token-file, and is refused without showing the value.
        (["--token", "SECRET", "info"], GOOD_TOKEN, "pelorin-remote: error: there is no --token: a token on"),
        (["play", "--token=SECRET", "projects/show"], GOOD_TOKEN, "pelorin-remote play: error: there is no --token"),
        (["--token-f", "/dev/null", "info"], GOOD_TOKEN, "error: argument COMMAND: invalid choice: '/dev/null'"),
    ],
    ids=lambda value: " ".join(value) if isinstance(value, list) else "",
)
def test_usage_errors_exit_with_2_without_connecting(cli_module, gateway, monkeypatch, capsys, args, env_token, text):
    monkeypatch.setenv("PELORIN_URL", gateway.url)
    if env_token is not None:
        monkeypatch.setenv("PELORIN_TOKEN", env_token)
    monkeypatch.setattr("sys.stdin", io.StringIO(""))
    assert exit_of(cli_module, *args) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("usage: pelorin-remote")
    assert text in err
    assert "SECRET" not in err
    assert not gateway.connections


def test_a_url_is_needed(cli_module, monkeypatch, capsys):
    monkeypatch.setenv("PELORIN_TOKEN", GOOD_TOKEN)
    assert exit_of(cli_module, "info") == 2
    assert "pelorin-remote: error: no gateway URL: pass --url URL or set PELORIN_URL" in capsys.readouterr().err


@pytest.mark.parametrize("command", [[], ["info"], ["start"], ["stop"], ["play"]], ids=str)
def test_help_for_the_tool_and_each_command(cli_module, capsys, command):
    assert exit_of(cli_module, *command, "--help") == 0
    out, err = capsys.readouterr()
    assert err == "" and out.startswith(" ".join(["usage: pelorin-remote", *command]))
    assert "--token-file FILE" in out and "--timeout SECONDS" in out
    assert ("PATH" in out) == (command not in ([], ["info"]))


def test_version_from_the_command_and_python_m(pelorin_remote, cli_module, capsys):
    assert exit_of(cli_module, "--version") == 0
    assert capsys.readouterr().out == f"pelorin-remote {pelorin_remote.__version__}\n"
    ran = cli("--version", env_token=None)
    assert (ran.returncode, ran.stdout, ran.stderr) == (0, f"pelorin-remote {pelorin_remote.__version__}\n", "")


# -- fleet: one operation on every system of an inventory


@pytest.fixture(scope="module")
def sims(pelorin_remote):
    """Six simulated systems."""
    from pelorin_remote.testing import SimulatedFleet

    with SimulatedFleet(6, scripts={"scripts/a": "LOADED"}) as fleet:
        yield fleet


@pytest.fixture(scope="module")
def venue(sims, tmp_path_factory: pytest.TempPathFactory) -> str:
    """Their inventory, the first three tagged "north"."""
    path = tmp_path_factory.mktemp("fleet") / "venue.toml"
    return str(sims.write_inventory(path, tags={name: ["north"] for name in sims.names[:3]}))


@pytest.fixture
def healthy(sims):
    yield sims
    for gateway in sims:
        gateway.clear_faults()


def tokens_of(sims) -> list[str]:
    return [gateway.token() for gateway in sims] + [gateway.secret.decode() for gateway in sims]


def test_fleet_shows_a_table_failed_systems_first(healthy, venue):
    sims = healthy
    sims[2].reject_tokens()
    sims[4].fail_next_graphql("no such script", path=["manuallyTriggerScript"])
    ran = cli("fleet", venue, "start", "scripts/a", env_token=None)
    assert (ran.returncode, ran.stderr) == (1, "")
    lines = ran.stdout.splitlines()
    assert lines[0].split() == ["SYSTEM", "OUTCOME", "TIME"]
    rows = [" ".join(line.split()[:-2]) for line in lines[1:-1]]
    assert rows == ["sim-0003 GatewayError: unauthorized: Signature has expired",
                    "sim-0005 GraphQLError: GraphQL error: no such script (at manuallyTriggerScript)",
                    *(f"sim-000{i} scripts/a: RUNNING" for i in (1, 2, 4, 6))]
    assert all(line.endswith(" s") for line in lines[1:-1])
    assert re.fullmatch(r"6 systems: 4 ok, 2 failed, in \d+\.\d\d s", lines[-1])
    assert not any(token in ran.stdout for token in tokens_of(sims))

    sims[2].accept_tokens()
    ran = cli("fleet", venue, "info", "--tag", "north", env_token=None)
    assert (ran.returncode, ran.stderr) == (0, "")
    assert ran.stdout.splitlines()[1].split()[:7] == ["sim-0001", "serial:", "SIM-0001,", "name:", "sim-0001,",
                                                      "version:", "1.0.0"]
    assert ran.stdout.splitlines()[-1].startswith("3 systems: 3 ok, 0 failed")


def test_fleet_json_one_line_per_system_and_shards_merge_by_concatenation(healthy, venue):
    sims = healthy
    sims[1].fail_next("unavailable: the system is busy")
    runs = [cli("--json", "fleet", venue, "info", "--shard", f"{i}/3", env_token=None) for i in (1, 2, 3)]
    assert {ran.returncode for ran in runs} == {0, 1} and all(ran.stderr == "" for ran in runs)
    lines = [json.loads(line) for ran in runs for line in ran.stdout.splitlines()]
    summaries = [line["summary"] for line in lines if "summary" in line]
    systems = [line for line in lines if "summary" not in line]
    assert sorted(s["name"] for s in systems) == sims.names
    assert [s["shard"] for s in summaries] == ["1/3", "2/3", "3/3"]
    assert sum(s["systems"] for s in summaries) == 6 and sum(s["failed"] for s in summaries) == 1
    by_name = {s["name"]: s for s in systems}
    assert by_name["sim-0002"]["ok"] is False and "result" not in by_name["sim-0002"]
    assert by_name["sim-0002"]["error"] == {"kind": "GatewayError", "message": "unavailable: the system is busy",
                                            "details": {"message": "unavailable: the system is busy"}}
    assert by_name["sim-0001"] == {"name": "sim-0001", "url": sims[0].url, "ok": True,
                                   "result": {"serial": "SIM-0001", "name": "sim-0001", "version": "1.0.0"},
                                   "seconds": by_name["sim-0001"]["seconds"], "attempts": 1}


@pytest.mark.parametrize("args, text", [
    (["fleet", "{inventory}"], "the following arguments are required: OPERATION"),
    (["fleet", "{inventory}", "reboot"], "argument OPERATION: invalid choice: 'reboot'"),
    (["fleet", "{inventory}", "start"], "the following arguments are required: PATH"),
    (["fleet", "{inventory}", "info", "--shard", "0/2"], "argument --shard: I/N needs 1 <= I <= N, not '0/2'"),
    (["fleet", "{inventory}", "info", "--concurrency", "0"], "argument --concurrency: must be 1 or more"),
    (["fleet", "{inventory}", "info", "--deadline", "-1"], "argument --deadline: must be a finite number"),
    (["fleet", "{inventory}", "info", "--name", "stage-z"], "fleet: error: the fleet has no system named 'stage-z'"),
    (["fleet", "{inventory}", "info", "--tag", "south"], "fleet: error: no system has all the tags south"),
    (["--url", "ws://127.0.0.1:1", "fleet", "{inventory}", "info"], "fleet: error: --url and --token-file do not"),
    (["fleet", "{inventory}", "info", "--token", "SECRET"], "error: there is no --token"),
    (["fleet", "{inventory}", "--token=SECRET", "info"], "error: there is no --token"),
    (["fleet", "{inventory}", "info", "--url", "ws://127.0.0.1:1"], "error: unrecognized arguments: --url"),
    (["fleet", "{broken}", "info"], "fleet: error: {broken}:2: system 'x': needs a url"),
    (["fleet", "/nonexistent/venue.toml", "info"], "fleet: error: /nonexistent/venue.toml: cannot read the inventory"),
], ids=lambda value: " ".join(value[2:]) if isinstance(value, list) else "")
def test_fleet_usage_and_inventory_errors_exit_with_2(cli_module, sims, venue, tmp_path, capsys, args, text):
    broken = tmp_path / "broken.toml"
    broken.write_text('\n[[system]]\nname = "x"\ntoken_env = "PELORIN_TOKEN"\n')
    names = {"inventory": venue, "broken": str(broken)}
    try:
        status = cli_module.main([arg.format(**names) for arg in args])
    except SystemExit as leaving:
        status = leaving.code
    out, err = capsys.readouterr()
    assert (status, out) == (2, "")
    assert text.format(**names) in err
    assert not any(token in err for token in [*tokens_of(sims), "SECRET"])


def on_a_terminal(args: list[str], *, without_rich: Path | None = None) -> tuple[int, str]:
    """Runs pelorin-remote on a pseudo-terminal; its exit status and all it wrote."""
    import pty

    path = [str(MODULE_DIR)] if without_rich is None else [str(without_rich), str(MODULE_DIR)]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path), "COLUMNS": "120", "TERM": "xterm"}
    leader, follower = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "pelorin_remote", *args], stdin=subprocess.DEVNULL,
                               stdout=follower, stderr=follower, env=env)
    os.close(follower)
    written = b""
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        written += chunk
    os.close(leader)
    return process.wait(timeout=30), written.decode()


def test_fleet_on_a_terminal_draws_a_progress_bar_then_a_table(healthy, venue, tmp_path):
    pytest.importorskip("rich")
    sims = healthy
    sims[3].reject_tokens()
    status, written = on_a_terminal(["fleet", venue, "info"])
    assert status == 1
    assert "━" in written and "1 failed" in written and "in flight" in written  # the bar, while it ran
    table = written[written.rindex("outcome"):]
    assert table.index("sim-0004") < table.index("sim-0001") < table.index("sim-0006")
    assert "GatewayError: unauthorized: Signature has expired" in table
    assert "6 systems: 5 ok, 1 failed" in written

    # Without rich, the same table as plain text.
    (tmp_path / "rich").mkdir()
    (tmp_path / "rich" / "__init__.py").write_text("raise ImportError('rich is not installed')\n")
    status, written = on_a_terminal(["fleet", venue, "info"], without_rich=tmp_path)
    assert status == 1 and "━" not in written
    assert written.splitlines()[0].split() == ["SYSTEM", "OUTCOME", "TIME"]
    assert written.splitlines()[1].startswith("sim-0004  GatewayError")
