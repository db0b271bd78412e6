"""pelorin-remote, the command-line tool (src/python/pelorin_remote/_cli.py, `python -m pelorin_remote`), run
as a user runs it: a process of its own, against the simulated gateway or the
scripted one, with the token in the environment, a file or standard input."""

from __future__ import annotations

import io
import json
import os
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
