"""Metrics and traces with OpenTelemetry, as an application that has set up
the SDK sees them through its in-memory exporters: a span and a duration
per call, calls in flight back to zero, connections opened, ended and
reconnected; and nothing installed while no provider is set, or without
the package.

OpenTelemetry's global providers can be set once per process: the module
sets them once and each test reads what its own connections made (each
uses a port of its own, and tests filter on it)."""

from __future__ import annotations

import asyncio
import os
import re
import subprocess
import sys
import time

import pytest
from doc_pages import page_section

pytest.importorskip("opentelemetry.sdk")

from opentelemetry import metrics, trace  # noqa: E402
from opentelemetry.sdk.metrics import MeterProvider  # noqa: E402
from opentelemetry.sdk.metrics.export import InMemoryMetricReader  # noqa: E402
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402


class Telemetry:
    def __init__(self) -> None:
        self.spans = InMemorySpanExporter()
        self.reader = InMemoryMetricReader()

    def spans_to(self, port: int) -> list:
        return [s for s in self.spans.get_finished_spans() if s.attributes.get("server.port") == port]

    def points(self, name: str, port: int) -> list:
        data = self.reader.get_metrics_data()
        found = []
        for resource in data.resource_metrics if data else ():
            for scope in resource.scope_metrics:
                if scope.scope.name != "pelorin_remote":
                    continue
                for metric in scope.metrics:
                    if metric.name == name:
                        found += [p for p in metric.data.data_points if p.attributes.get("server.port") == port]
        return found

    def total(self, name: str, port: int, **attributes) -> int:
        return sum(p.value for p in self.points(name, port)
                   if all(p.attributes.get(k) == v for k, v in attributes.items()))


@pytest.fixture(scope="module")
def telemetry(pelorin_remote) -> Telemetry:
    # After the package's import: a provider set later is found at connect().
    made = Telemetry()
    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(SimpleSpanProcessor(made.spans))
    trace.set_tracer_provider(tracer_provider)
    metrics.set_meter_provider(MeterProvider(metric_readers=[made.reader]))
    return made


async def eventually(condition, timeout: float = 5.0) -> None:
    # The events reach Python on the forwarding thread, moments after.
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "not seen in time"
        await asyncio.sleep(0.01)


async def test_each_call_is_a_span_and_a_measurement(pelorin_remote, pelorin_gateway, telemetry):
    port = int(pelorin_gateway.url.rsplit(":", 1)[1])
    async with pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token(), name="plant-a") as system:
        await system.query_system_info()
        pelorin_gateway.fail_next_graphql("no such system", path=["system"])
        with pytest.raises(pelorin_remote.GraphQLError):
            await system.query_system_info()
        pelorin_gateway.set_latency(0.5)
        with pytest.raises(TimeoutError):
            await system.query_system_info(timeout=0.1)
        pelorin_gateway.set_latency(0)
    await eventually(lambda: len(telemetry.spans_to(port)) == 3)

    spans = sorted(telemetry.spans_to(port), key=lambda s: s.start_time)
    seen = [(s.name, s.kind, s.status.status_code, s.attributes.get("pelorin.outcome"),
             s.attributes.get("error.type")) for s in spans]
    assert seen == [
        ("query_system_info", trace.SpanKind.CLIENT, trace.StatusCode.UNSET, "ok", None),
        ("query_system_info", trace.SpanKind.CLIENT, trace.StatusCode.ERROR, "graphql_error", "GraphQLError"),
        ("query_system_info", trace.SpanKind.CLIENT, trace.StatusCode.ERROR, "cancelled", "cancelled"),
    ]
    for span in spans:
        assert span.attributes["server.address"] == "127.0.0.1"
        assert span.attributes["pelorin.name"] == "plant-a"
        assert span.attributes["pelorin.operation"] == "query_system_info"
        assert span.parent is None
    assert [s.attributes["pelorin.request_id"] for s in spans] == [0, 1, 2]
    # Times are the call's own: the timed-out one lasted its 0.1 s, not the answer's 0.5 s.
    timed_out = spans[2]
    assert 0.09 <= (timed_out.end_time - timed_out.start_time) / 1e9 < 0.45
    assert spans[0].end_time <= spans[1].start_time

    durations = telemetry.points("pelorin.client.call.duration", port)
    assert sorted((p.attributes["pelorin.outcome"], p.count) for p in durations) == [
        ("cancelled", 1), ("graphql_error", 1), ("ok", 1)]
    assert all(p.attributes.get("error.type") for p in durations if p.attributes["pelorin.outcome"] != "ok")
    assert next(p for p in durations if p.attributes["pelorin.outcome"] == "cancelled").sum >= 0.09
    assert durations[0].explicit_bounds[:3] == (0.0, 0.005, 0.01)  # seconds, not the SDK's milliseconds
    await eventually(lambda: telemetry.total("pelorin.client.connections.ended", port) == 1)
    in_flight = telemetry.points("pelorin.client.calls_in_flight", port)
    assert [p.value for p in in_flight] == [0]
    assert telemetry.total("pelorin.client.connections.opened", port, **{"pelorin.name": "plant-a"}) == 1
    assert telemetry.total("pelorin.client.connections.ended", port, **{"pelorin.end_reason": "closed"}) == 1


async def test_calls_in_flight_while_they_wait(pelorin_remote, pelorin_gateway, telemetry):
    port = int(pelorin_gateway.url.rsplit(":", 1)[1])
    pelorin_gateway.set_latency(0.3)
    async with pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token(), max_in_flight=4) as system:
        calls = [asyncio.ensure_future(system.query_system_info()) for _ in range(3)]
        await eventually(lambda: telemetry.total("pelorin.client.calls_in_flight", port) == 3)
        await asyncio.gather(*calls)
        await eventually(lambda: telemetry.total("pelorin.client.calls_in_flight", port) == 0)


async def test_two_connections_are_told_apart(pelorin_remote, telemetry):
    from pelorin_remote.testing import SimulatedGateway

    with SimulatedGateway() as first, SimulatedGateway() as second:
        ports = {}
        for gateway, name in ((first, None), (second, "plant-b")):
            ports[name] = int(gateway.url.rsplit(":", 1)[1])
            async with pelorin_remote.connect(gateway.url, gateway.token(), name=name) as system:
                await system.query_system_info()
                await system.query_system_info()
        for name, port in ports.items():
            await eventually(lambda: len(telemetry.spans_to(port)) == 2)
            await eventually(lambda: telemetry.total("pelorin.client.connections.ended", port) == 1)
            assert {s.attributes.get("pelorin.name") for s in telemetry.spans_to(port)} == {name}
            [duration] = telemetry.points("pelorin.client.call.duration", port)
            assert duration.count == 2
            assert telemetry.total("pelorin.client.connections.opened", port) == 1


async def test_a_reconnection_is_counted(pelorin_remote, pelorin_gateway, telemetry):
    port = int(pelorin_gateway.url.rsplit(":", 1)[1])
    opened = 0
    async for system in pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token(), reconnect_wait=0.05):
        opened += 1
        if opened == 2:
            await system.query_system_info()
            break
        pelorin_gateway.close_connections(1001, "going away")
        with pytest.raises(pelorin_remote.ConnectionClosed):
            await system.query_system_info()
    await eventually(lambda: telemetry.total("pelorin.client.connections.ended", port) == 2)
    assert telemetry.total("pelorin.client.reconnections", port) == 1
    assert telemetry.total("pelorin.client.connections.opened", port) == 2
    ended = {p.attributes["pelorin.end_reason"]: p.value
             for p in telemetry.points("pelorin.client.connections.ended", port)}
    assert ended == {"gateway_closed": 1, "closed": 1}


# Each in a process of its own: a provider, once set, stays for the process.
WITHOUT_PROVIDER = """
import asyncio, sys
import pelorin_remote
from pelorin_remote import _otel
{setup}
async def main():
    async with pelorin_remote.connect(sys.argv[1], sys.argv[2]) as system:
        await system.query_system_info()
asyncio.run(main())
print(_otel.instruments is None, _otel._absent)
"""


@pytest.mark.parametrize("setup, hide_package, printed", [
    pytest.param("", False, "True False", id="no-provider"),
    pytest.param("from opentelemetry import trace, metrics\n"
                 "trace.set_tracer_provider(trace.NoOpTracerProvider())\n"
                 "metrics.set_meter_provider(metrics.NoOpMeterProvider())", False, "True False", id="no-op-providers"),
    pytest.param("", True, "True True", id="package-missing"),
])
def test_nothing_is_installed_without_a_provider(pelorin_gateway, module_env, tmp_path, setup, hide_package, printed):
    env = dict(module_env)
    if hide_package:
        hidden = tmp_path / "opentelemetry"
        hidden.mkdir()
        (hidden / "__init__.py").write_text("raise ImportError('opentelemetry is not installed')\n")
        env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    done = subprocess.run([sys.executable, "-c", WITHOUT_PROVIDER.format(setup=setup), pelorin_gateway.url,
                           pelorin_gateway.token()], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[-2] == printed
    assert done.stderr == ""


def test_the_guide_example_prints_a_span_and_a_metric(pelorin_gateway, module_env):
    section = page_section("observability.md", "Metrics and traces")
    [program] = re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)
    program = program.replace('"ws://127.0.0.1:8080", "token"', f'"{pelorin_gateway.url}", "{pelorin_gateway.token()}"')
    done = subprocess.run([sys.executable, "-c", program], env=module_env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert '"name": "query_system_info"' in done.stdout
    assert '"pelorin.name": "hall-a"' in done.stdout
    assert '"name": "pelorin.client.call.duration"' in done.stdout
