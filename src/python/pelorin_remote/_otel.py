"""Metrics and traces of calls and connections with OpenTelemetry, once the
application has set up a tracer or a meter provider (the `otel` extra).

connect() asks install() for an observer until it gets one: with no
opentelemetry package, or with no provider set (or a no-op one), nothing is
installed and calls pay nothing more. Once installed, the native part hands
the observer its events in batches, on its forwarding thread, and the
observer makes of them:

  - a span per call (kind CLIENT, named after the operation), with its start
    and end times as the call had them; made once the call has ended, it is
    a root span: it is not a child of the span that was current where the
    call was made;
  - pelorin.client.call.duration, a histogram of calls' durations (s);
  - pelorin.client.calls_in_flight, an up-down counter of calls started and
    not yet ended;
  - pelorin.client.connections.opened and .ended (by pelorin.end_reason);
  - pelorin.client.reconnections, counted by `async for` (reconnected()).
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from ._native import __version__ as _version

_SCOPE = "pelorin_remote"

# A failed call's outcome, as its span's and metrics' error.type: the class
# of the exception it raised; "cancelled" for a call abandoned (cancelled,
# or timed out).
_ERROR_TYPES = {
    "graphql_error": "GraphQLError",
    "gateway_error": "GatewayError",
    "connection_closed": "ConnectionClosed",
    "protocol_error": "ProtocolError",
    "cancelled": "cancelled",
    "error": "PelorinError",
}

# Seconds, as the semantic conventions advise for durations (the SDK's
# default buckets suit milliseconds).
_DURATION_BUCKETS = [0.0, 0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1.0, 2.5, 5.0, 7.5, 10.0]

_Attributes = Dict[str, Union[str, int]]
Event = Tuple[Any, ...]

_absent = False  # no opentelemetry package: never asked again


class _Instruments:
    """The tracer and the meter's instruments, and what makes of the native
    part's events spans and measurements."""

    def __init__(self, trace: Any, metrics: Any) -> None:
        self._trace = trace
        self._span_kind = trace.SpanKind.CLIENT
        self._tracer = trace.get_tracer(_SCOPE, _version)
        meter = metrics.get_meter(_SCOPE, _version)
        self._duration = meter.create_histogram(
            "pelorin.client.call.duration", unit="s", description="Duration of the calls to Pelorin systems",
            explicit_bucket_boundaries_advisory=_DURATION_BUCKETS)
        self._in_flight = meter.create_up_down_counter(
            "pelorin.client.calls_in_flight", unit="{call}", description="Calls started and not yet ended")
        self._opened = meter.create_counter(
            "pelorin.client.connections.opened", unit="{connection}", description="Connections opened")
        self._ended = meter.create_counter(
            "pelorin.client.connections.ended", unit="{connection}", description="Connections ended, by reason")
        self._reconnections = meter.create_counter(
            "pelorin.client.reconnections", unit="{connection}",
            description="Connections that `async for` opened again after one ended")

    def handle(self, events: List[Event]) -> None:
        for event in events:
            kind, time_ns, host, port, name = event[:5]
            attributes: _Attributes = {"server.address": host, "server.port": port}
            if name is not None:
                attributes["pelorin.name"] = name
            if kind == "call_ended":
                self._call_ended(event, attributes)
            elif kind == "call_started":
                attributes["pelorin.operation"] = event[5]
                self._in_flight.add(1, attributes)
            elif kind == "connection_opened":
                self._opened.add(1, attributes)
            elif kind == "connection_ended":
                attributes["pelorin.end_reason"] = event[11]
                self._ended.add(1, attributes)

    def _call_ended(self, event: Event, attributes: _Attributes) -> None:
        _kind, end_ns, _host, _port, _name, operation, request_id, duration, outcome, _call, counted, _ = event
        attributes["pelorin.operation"] = operation
        if counted:
            self._in_flight.add(-1, attributes)
        attributes["pelorin.outcome"] = outcome
        error_type = _ERROR_TYPES.get(outcome)
        if error_type is not None:
            attributes["error.type"] = error_type
        self._duration.record(duration, attributes)
        if request_id is not None:
            attributes["pelorin.request_id"] = request_id
        span = self._tracer.start_span(operation, kind=self._span_kind, attributes=attributes,
                                       start_time=end_ns - int(duration * 1e9))
        if error_type is not None:
            span.set_status(self._trace.Status(self._trace.StatusCode.ERROR, error_type))
        span.end(end_time=end_ns)

    def reconnected(self, host: str, port: Optional[int], name: Optional[str]) -> None:
        attributes: _Attributes = {"server.address": host}
        if port is not None:
            attributes["server.port"] = port
        if name is not None:
            attributes["pelorin.name"] = name
        self._reconnections.add(1, attributes)


instruments: Optional[_Instruments] = None


def _provider_set(provider: Any, unset: Tuple[type, ...]) -> bool:
    return not isinstance(provider, unset)


def install() -> Optional[Callable[[List[Event]], None]]:
    """The observer the native part hands its events to, once the
    application has set up a tracer or a meter provider; None until then."""
    global _absent, instruments
    if instruments is not None:
        return instruments.handle
    if _absent:
        return None
    try:
        from opentelemetry import metrics, trace
    except ImportError:
        _absent = True
        return None
    unset_meters: Tuple[type, ...] = (metrics.NoOpMeterProvider,)
    try:
        from opentelemetry.metrics._internal import _ProxyMeterProvider

        unset_meters += (_ProxyMeterProvider,)
    except ImportError:  # pragma: no cover - a later API may move it
        pass
    traced = _provider_set(trace.get_tracer_provider(), (trace.ProxyTracerProvider, trace.NoOpTracerProvider))
    measured = _provider_set(metrics.get_meter_provider(), unset_meters)
    if not (traced or measured):
        return None
    instruments = _Instruments(trace, metrics)
    return instruments.handle


def reconnected(host: str, port: Optional[int], name: Optional[str]) -> None:
    """Counts a reconnection of `async for`, when instruments are installed."""
    if instruments is not None:
        instruments.reconnected(host, port, name)
