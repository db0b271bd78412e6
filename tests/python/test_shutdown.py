"""Interpreter exit with the module busy: connections open, connects in
flight, completions arriving. Each scenario runs in fresh interpreters, a few
times over, since what goes wrong at exit goes wrong by timing: the process
must exit at once, with status 0 and nothing on standard error."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import time

import pytest

from conftest import PROBE_DIR

REPETITIONS = 6

SCENARIOS = {
    "connections open": """
        import asyncio, pelorin_remote
        from gateway import Gateway
        gateway = Gateway()
        systems = []
        async def main():
            systems.extend(await asyncio.gather(
                *(pelorin_remote.connect(gateway.url, "t") for _ in range(3))))
        asyncio.run(main())
    """,
    "connect in flight, loop left open": """
        import asyncio, pelorin_remote
        from gateway import Gateway
        gateway = Gateway(handshake="never")
        loop = asyncio.new_event_loop()
        async def start():
            return [pelorin_remote.connect(gateway.url, "t") for _ in range(3)]
        futures = loop.run_until_complete(start())
        gateway.wait_connections(3)
    """,
    "exit from inside the running loop": """
        import asyncio, sys, pelorin_remote
        from gateway import Gateway
        gateway = Gateway(handshake="never")
        async def main():
            futures = [pelorin_remote.connect(gateway.url, "t") for _ in range(3)]
            await asyncio.to_thread(gateway.wait_connections, 3)
            sys.exit(0)
        asyncio.run(main())
    """,
    "connects completing during exit": """
        import asyncio, pelorin_remote
        from gateway import Gateway
        gateway = Gateway(handshake_delay=0.02)
        loop = asyncio.new_event_loop()
        async def start():
            return [pelorin_remote.connect(gateway.url, "t") for _ in range(20)]
        futures = loop.run_until_complete(start())
        gateway.wait_connections(1)
    """,
    "operations completing during exit": """
        import asyncio, pelorin_bridge_probe as probe
        loop = asyncio.new_event_loop()
        async def start():
            return [probe.echo(0.0002 * (i % 100), "x") for i in range(5000)]
        futures = loop.run_until_complete(start())
    """,
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_exit_is_prompt_quiet_and_clean(module_env, scenario):
    env = dict(module_env, PYTHONPATH=f"{PROBE_DIR}:{module_env['PYTHONPATH']}")
    script = textwrap.dedent(SCENARIOS[scenario])
    for _ in range(REPETITIONS):
        started = time.monotonic()
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                              timeout=30)
        assert (done.returncode, done.stderr) == (0, "")
        assert time.monotonic() - started < 5
