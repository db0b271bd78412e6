"""wss:// against gateways on loopback that serve TLS with certificates made
at test time (tests/python/certificates.py): verification by the system's
store, by a CA file and not at all; the failures of a peer that can't be
trusted or doesn't speak TLS, and that nothing of ours reaches it; the open
timeout, keep-alive and closing over TLS. The gateways use Python's own ssl
module in the same process as the module, which must not disturb either.
"""

from __future__ import annotations

import asyncio
import base64
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import textwrap
import threading
import time
from typing import Callable, Iterator

import pytest

from certificates import Certificates
from raw_websocket import accept_websocket
from gateway import Gateway, graphql_response

INFO = {"system": {"serial": "SN-TLS", "name": "Hall", "version": "1.0"}}
VERIFY_FAILED = "Communication error: TLS error: certificate verify failed"


def answer_info(request, connection):
    return graphql_response(request, data=INFO)


@pytest.fixture
def tls_gateway(certs) -> Iterator[Gateway]:
    """A wss:// gateway whose certificate `certs.ca` signed, answering every request."""
    with Gateway(answer_info, tls=Certificates.server_context(certs.trusted)) as server:
        yield server
        assert not server.errors


async def failure_of(awaitable) -> str:
    import pelorin_remote

    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await awaitable
    return str(caught.value)


# -- connecting and verifying


@pytest.mark.parametrize("host, sni", [("localhost", "localhost"), ("127.0.0.1", None), ("::1", None)])
async def test_a_certificate_of_a_trusted_ca_connects_by_name_or_address(
        pelorin_remote, certs, host, sni, loop_kind):
    listen = "::1" if host == "::1" else "127.0.0.1"
    if listen == "::1" and not socket.has_ipv6:
        pytest.skip("no IPv6")
    with Gateway(answer_info, tls=Certificates.server_context(certs.trusted), host=listen) as gateway:
        shown = f"[{host}]" if ":" in host else host
        system = await pelorin_remote.connect(f"wss://{shown}:{gateway.port}/gateway", "token", verify=str(certs.ca))
        assert (await system.query_system_info()).serial == "SN-TLS"
        [connection] = gateway.connections
        # The server name goes out for a DNS name only (RFC 6066).
        assert connection.server_name == sni
        assert connection.requests[0]["auth_token"] == "token"
        await system.close()
        assert await asyncio.to_thread(connection.wait_closed)
        assert connection.close_code_received == 1000


async def test_verify_false_accepts_any_certificate_and_any_name(pelorin_remote, certs):
    for pair, host in ((certs.self_signed, "localhost"), (certs.wrong_host, "127.0.0.1")):
        with Gateway(answer_info, tls=Certificates.server_context(pair)) as gateway:
            system = await pelorin_remote.connect(f"wss://{host}:{gateway.port}", "token", verify=False)
            assert (await system.query_system_info()).serial == "SN-TLS"
            await system.close()


@pytest.mark.parametrize(
    "pair, host, verify, text",
    [
        # The system's store knows neither a self-signed certificate nor
        # the test CA.
        ("self_signed", "localhost", True, f"{VERIFY_FAILED} (self-signed certificate)"),
        ("trusted", "localhost", True, f"{VERIFY_FAILED} (unable to get local issuer certificate)"),
        ("trusted", "localhost", "other_ca", f"{VERIFY_FAILED} (unable to get local issuer certificate)"),
        ("self_signed", "127.0.0.1", "ca", f"{VERIFY_FAILED} (self-signed certificate)"),
        ("wrong_host", "localhost", "ca", f"{VERIFY_FAILED} (hostname mismatch)"),
        ("names_only", "127.0.0.1", "ca", f"{VERIFY_FAILED} (IP address mismatch)"),
    ],
)
async def test_an_unverifiable_gateway_gets_nothing_of_ours(pelorin_remote, certs, pair, host, verify, text):
    if isinstance(verify, str):
        verify = str(getattr(certs, verify))
    with Gateway(answer_info, tls=Certificates.server_context(getattr(certs, pair))) as gateway:
        url = f"wss://{host}:{gateway.port}"
        assert await failure_of(pelorin_remote.connect(url, "secret-token", verify=verify)) == text
        # The TLS handshake failed: no WebSocket handshake came, let alone a
        # request with the token.
        await asyncio.sleep(0.1)
        assert gateway.connections == []


async def test_the_ca_file_is_read_again_once_it_changes(pelorin_remote, certs, tls_gateway, tmp_path):
    bundle = tmp_path / "bundle.pem"
    bundle.write_bytes(certs.ca.read_bytes())
    system = await pelorin_remote.connect(tls_gateway.url, "token", verify=str(bundle))
    await system.close()
    bundle.write_bytes(certs.other_ca.read_bytes())
    assert await failure_of(pelorin_remote.connect(tls_gateway.url, "token", verify=str(bundle))) == (
        f"{VERIFY_FAILED} (unable to get local issuer certificate)")
    # A bundle of several: the one that signed is found among them.
    bundle.write_bytes(certs.other_ca.read_bytes() + certs.ca.read_bytes())
    system = await pelorin_remote.connect(tls_gateway.url, "token", verify=str(bundle))
    await system.close()


async def test_a_ca_file_that_cannot_be_loaded_fails_before_any_traffic(pelorin_remote, certs, tmp_path):
    not_pem = tmp_path / "not.pem"
    not_pem.write_text("just text\n")
    key_only = certs.trusted.key
    cases = [
        (tmp_path / "missing.pem", "No such file or directory"),
        (tmp_path, "Is a directory"),
        (not_pem, "no PEM certificate in it"),
        (key_only, "no PEM certificate in it"),
    ]
    with Gateway(handshake="never") as listener:
        url = listener.url.replace("ws://", "wss://")
        for path, reason in cases:
            text = await failure_of(pelorin_remote.connect(url, "token", verify=str(path)))
            assert text == f'Communication error: TLS error: cannot load CA file "{path}": {reason}'
        await asyncio.sleep(0.1)
        assert listener.connections == []
    # ws:// has no use for it.
    with Gateway(answer_info) as plain:
        system = await pelorin_remote.connect(plain.url, "token", verify=str(tmp_path / "missing.pem"))
        await system.close()


# -- peers that don't speak TLS, or stop speaking


async def _serve_raw(handle) -> tuple[asyncio.AbstractServer, str]:
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    return server, f"wss://localhost:{server.sockets[0].getsockname()[1]}"


async def test_a_peer_that_does_not_speak_tls(pelorin_remote, certs):
    async def answers_http(reader, writer):
        await reader.read(1)
        writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        await writer.drain()
        await reader.read()  # until the client goes
        writer.close()

    async def hangs_up(reader, writer):
        await reader.read(1)
        writer.close()

    cases = [
        (answers_http, "Communication error: TLS error: the answer is not TLS (wrong version number)"),
        (hangs_up, "Communication error: TLS error: the server closed the connection during the TLS handshake"),
    ]
    for handle, text in cases:
        server, url = await _serve_raw(handle)
        async with server:
            assert await failure_of(pelorin_remote.connect(url, "token", verify=str(certs.ca))) == text


async def test_open_timeout_ends_a_tls_handshake_that_stalls(pelorin_remote, certs, loop_kind):
    with Gateway(handshake="never") as silent:
        started = time.monotonic()
        text = await failure_of(pelorin_remote.connect(
            silent.url.replace("ws://", "wss://"), "token", verify=str(certs.ca), open_timeout=0.3))
        assert text == "Communication error: open timeout: the connection was not opened within 0.3 s"
        assert 0.3 <= time.monotonic() - started < 2
        [connection] = silent.connections
        assert await asyncio.to_thread(connection.wait_closed)


# A peer on a blocking TLS socket of its own thread, with the WebSocket
# handshake and frames done by hand: it shows what the client does at the
# TLS level (alerts, close_notify), which a WebSocket server hides. Its
# ragged EOFs are not suppressed: recv() gives b"" only after a close_notify.


def _read_exactly(sock: ssl.SSLSocket, count: int) -> bytes:
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def _read_frame(sock: ssl.SSLSocket) -> tuple[int, bytes]:
    first, second = _read_exactly(sock, 2)
    size = second & 0x7F
    if size == 126:
        size = struct.unpack("!H", _read_exactly(sock, 2))[0]
    elif size == 127:
        size = struct.unpack("!Q", _read_exactly(sock, 8))[0]
    mask = _read_exactly(sock, 4) if second & 0x80 else b"\0\0\0\0"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(_read_exactly(sock, size)))
    return first & 0x0F, payload


def _send_close(sock: ssl.SSLSocket, code: int, reason: bytes = b"") -> None:
    payload = struct.pack("!H", code) + reason
    sock.sendall(bytes([0x88, len(payload)]) + payload)


def _after_close_frames(sock: ssl.SSLSocket) -> str:
    """What the client does once the close frames are exchanged."""
    try:
        return "close_notify" if sock.recv(1) == b"" else "more data"
    except ssl.SSLEOFError:
        return "TCP closed without close_notify"


class TlsPeer:
    """Accepts one TLS connection and runs `script(sock)` on it in a thread;
    `outcome` is what the script returns, or the exception that it or the
    handshake raised. The socket stays open, with no close_notify of ours,
    until close()."""

    def __init__(self, context: ssl.SSLContext, script: Callable[[ssl.SSLSocket], object]) -> None:
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(10)
        self.url = f"wss://localhost:{self._listener.getsockname()[1]}"
        self._context, self._script = context, script
        self._release = threading.Event()
        self._done = threading.Event()
        self.outcome: object = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            raw, _ = self._listener.accept()
        except OSError as error:
            self.outcome = error
            self._done.set()
            return
        raw.settimeout(10)
        with self._context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False,
                                       suppress_ragged_eofs=False) as sock:
            try:
                sock.do_handshake()
                self.outcome = self._script(sock)
            except Exception as error:  # shown to the test through `outcome`
                self.outcome = error
            self._done.set()
            # Open until the test is done: a close with the client's bytes
            # unread would reset the connection before it reads our last ones.
            self._release.wait(10)

    def result(self) -> object:
        self._done.wait(10)
        return self.outcome

    def close(self) -> None:
        self._release.set()
        self._thread.join(10)
        self._listener.close()

    def __enter__(self) -> "TlsPeer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


async def test_close_sends_a_close_frame_then_close_notify_without_waiting_for_the_gateways(
        pelorin_remote, certs):
    def script(sock):
        accept_websocket(sock)
        opcode, payload = _read_frame(sock)
        _send_close(sock, 1000)
        return opcode, payload, _after_close_frames(sock)

    with TlsPeer(Certificates.server_context(certs.trusted), script) as peer:
        system = await pelorin_remote.connect(peer.url, "token", verify=str(certs.ca))
        started = time.monotonic()
        await system.close()
        # The gateway never sends its close_notify and keeps TCP open: close()
        # does not wait for either (its own bound is 5 s).
        assert time.monotonic() - started < 2
        assert await asyncio.to_thread(peer.result) == (0x8, struct.pack("!H", 1000), "close_notify")
        assert system.closed


async def test_a_close_frame_from_the_gateway_is_answered_then_tls_is_shut_down(pelorin_remote, certs):
    sent = threading.Event()

    def script(sock):
        accept_websocket(sock)
        sent.wait(10)
        _send_close(sock, 4000, b"maintenance")
        opcode, payload = _read_frame(sock)
        while opcode != 0x8:  # the request, sent before the close frame came
            opcode, payload = _read_frame(sock)
        return opcode, payload, _after_close_frames(sock)

    with TlsPeer(Certificates.server_context(certs.trusted), script) as peer:
        system = await pelorin_remote.connect(peer.url, "token", verify=str(certs.ca), ping_interval=None)
        waiting = system.query_system_info()
        sent.set()
        with pytest.raises(pelorin_remote.PelorinError) as caught:
            await asyncio.wait_for(waiting, 5)
        assert str(caught.value.__cause__) == 'the gateway closed the connection with code 4000 and reason "maintenance"'
        # The close frame echoes the code (not the reason), as over ws://.
        assert await asyncio.to_thread(peer.result) == (0x8, struct.pack("!H", 4000), "close_notify")


def _drop_tcp(sock: ssl.SSLSocket) -> None:
    sock.close()


def _close_notify_then_tcp(sock: ssl.SSLSocket) -> None:
    try:
        sock.unwrap()  # sends close_notify; the client answers none
    except OSError:
        pass
    sock.close()


@pytest.mark.parametrize(
    "end, cause",
    [
        (_drop_tcp, "the connection failed: stream truncated (TCP closed without a TLS close_notify)"),
        (_close_notify_then_tcp, "the connection failed: End of file"),
    ],
)
async def test_a_gateway_that_ends_tls_without_a_close_frame(pelorin_remote, certs, end, cause):
    def script(sock):
        accept_websocket(sock)
        _read_frame(sock)  # the request
        end(sock)

    with TlsPeer(Certificates.server_context(certs.trusted), script) as peer:
        system = await pelorin_remote.connect(peer.url, "token", verify=str(certs.ca))
        with pytest.raises(pelorin_remote.PelorinError) as caught:
            await asyncio.wait_for(system.query_system_info(), 5)
        assert str(caught.value) == "unknown: no response"
        assert str(caught.value.__cause__) == cause


@pytest.mark.parametrize(
    "maximum_version, text",
    [
        # A client certificate asked for and not given: TLS 1.2 refuses it
        # with an alert inside the handshake, TLS 1.3 with one just after.
        (ssl.TLSVersion.TLSv1_2, "Communication error: TLS error: sslv3 alert handshake failure"),
        (ssl.TLSVersion.TLSv1_3, "Communication error: TLS error: tlsv13 alert certificate required"),
    ],
)
async def test_a_tls_alert_from_the_gateway(pelorin_remote, certs, maximum_version, text):
    context = Certificates.server_context(certs.trusted)
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(certs.other_ca)
    context.maximum_version = maximum_version

    def script(sock):
        accept_websocket(sock)
        return "accepted"

    with TlsPeer(context, script) as peer:
        assert await failure_of(pelorin_remote.connect(peer.url, "token", verify=str(certs.ca))) == text
        assert isinstance(await asyncio.to_thread(peer.result), ssl.SSLError)


# -- the connection's life over TLS


async def test_keep_alive_ends_a_tls_connection_whose_gateway_hangs(pelorin_remote, tls_gateway, certs):
    system = await pelorin_remote.connect(tls_gateway.url, "token", verify=str(certs.ca),
                                          ping_interval=0.1, ping_timeout=0.2)
    assert (await system.query_system_info()).serial == "SN-TLS"
    [connection] = tls_gateway.connections
    connection.freeze()
    await asyncio.sleep(0.8)
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await system.query_system_info()
    assert str(caught.value.__cause__) == "keep-alive timeout: no pong within 0.2 s"
    assert system.closed


async def test_many_calls_and_large_answers_cross_tls_intact(pelorin_remote, tls_gateway, certs):
    big = "x" * (3 << 20)  # many TLS records per message
    tls_gateway.respond = lambda request, connection: graphql_response(
        request, data={"system": {"serial": big, "name": None, "version": str(request["request_id"])}})
    async with await pelorin_remote.connect(tls_gateway.url, "token", verify=str(certs.ca)) as system:
        infos = await asyncio.gather(*(system.query_system_info() for _ in range(20)))
    assert [info.version for info in infos] == [str(n) for n in range(20)]
    assert all(info.serial == big for info in infos)


async def test_large_messages_after_an_idle_spell_cross_tls_intact_both_ways(pelorin_remote, tls_gateway, certs):
    # An idle connection holds no TLS buffer: the first records after a spell
    # of silence find none and must still carry a large request and a large
    # answer whole, in order, at once, each time.
    def respond(request, connection):
        if "manuallyTriggerScript" in json.dumps(request):
            return graphql_response(request, data={"manuallyTriggerScript": {"script": {"status": "RUNNING"}}})
        return graphql_response(request, data={"system": {"serial": answer, "name": None, "version": "1"}})

    tls_gateway.respond = respond
    async with await pelorin_remote.connect(tls_gateway.url, "token", verify=str(certs.ca)) as system:
        answer = "warm"
        assert (await system.query_system_info()).serial == "warm"
        [connection] = tls_gateway.connections
        for _ in range(2):
            await asyncio.sleep(0.3)
            path = base64.b64encode(os.urandom(300 << 10)).decode()  # about 400 KB, many records
            answer = base64.b64encode(os.urandom(1 << 20)).decode()
            script, info = await asyncio.gather(system.start_script(path), system.query_system_info())
            assert script.status == "RUNNING"
            assert info.serial == answer
            assert any(path in json.dumps(request) for request in connection.requests)


def test_pythons_own_ssl_works_beside_the_module(module_env, certs):
    # Imported first, the module must not stand in for the OpenSSL that ssl
    # loads; then both make verified TLS connections in one process.
    script = textwrap.dedent(
        f"""
        import asyncio, json, pelorin_remote, ssl
        from websockets.asyncio.client import connect
        from gateway import Gateway, graphql_response

        server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.load_cert_chain({str(certs.trusted.cert)!r}, {str(certs.trusted.key)!r})
        info = {{"system": {{"serial": "S", "name": None, "version": "1"}}}}

        async def main():
            with Gateway(lambda request, connection: graphql_response(request, data=info), tls=server) as gateway:
                trusting = ssl.create_default_context(cafile={str(certs.ca)!r})
                async with connect(gateway.url, ssl=trusting) as ws:
                    await ws.send(json.dumps({{"request_id": 7}}))
                    print(json.loads(await ws.recv())["request_id"])
                system = await pelorin_remote.connect(gateway.url, "token", verify={str(certs.ca)!r})
                print((await system.query_system_info()).serial)
                await system.close()

        asyncio.run(main())
        """
    )
    done = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "7\nS\n"), done.stderr
