"""connect()'s URL: the malformed authorities it refuses before resolving or
connecting anything, and the forms it accepts."""

from __future__ import annotations

import asyncio
import socket

import pytest

from gateway import Gateway

HAS_IPV6 = socket.has_ipv6


def ipv6_loopback() -> bool:
    if not HAS_IPV6:
        return False
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


IPV6 = ipv6_loopback()


class Listeners:
    """Listening sockets, never accepted from, wherever a malformed URL of the
    table could lead today: an ephemeral port on 127.0.0.1 (and the same one
    on ::1 when there is IPv6), and ports 80 and 443 where this process may
    listen on them. `reached()` names those a connection arrived at."""

    def __init__(self) -> None:
        self.sockets: dict = {}
        main = self._listen(socket.AF_INET, "127.0.0.1", 0)
        self.port = main.getsockname()[1]
        self.sockets[("127.0.0.1", self.port)] = main
        hosts = [(socket.AF_INET, "127.0.0.1")] + ([(socket.AF_INET6, "::1")] if IPV6 else [])
        for family, host in hosts:
            for port in ([self.port] if host == "::1" else []) + [80, 443]:
                try:
                    self.sockets[(host, port)] = self._listen(family, host, port)
                except OSError:
                    pass  # in use, or not ours to take: the text alone shows it then

    @staticmethod
    def _listen(family: int, host: str, port: int) -> socket.socket:
        listener = socket.socket(family)
        try:
            listener.bind((host, port))
            listener.listen()
            listener.setblocking(False)
        except OSError:
            listener.close()
            raise
        return listener

    def reached(self) -> list:
        found = []
        for address, listener in self.sockets.items():
            try:
                accepted, _ = listener.accept()
            except BlockingIOError:
                continue
            accepted.close()
            found.append(address)
        return found

    def close(self) -> None:
        for listener in self.sockets.values():
            listener.close()


@pytest.fixture
def listeners():
    opened = Listeners()
    yield opened
    opened.close()


# {port}: the listeners' ephemeral port. Every row connected somewhere, or
# resolved a name, before these URLs were refused.
MALFORMED = [
    ("ws://127.0.0.1:-1/", "URL error: invalid port number -1 (0 to 65535)"),
    ("ws://127.0.0.1:+{port}/", "URL error: invalid port number +{port} (0 to 65535)"),
    ("ws://127.0.0.1:{port}x/", "URL error: invalid port number {port}x (0 to 65535)"),
    ("ws://127.0.0.1:{port}:{port}/", "URL error: invalid port number {port}:{port} (0 to 65535)"),
    ("ws://127.0.0.1::{port}/x", "URL error: invalid port number :{port} (0 to 65535)"),
    ("ws://127.0.0.1:{port}%30/", "URL error: invalid port number {port}%30 (0 to 65535)"),
    ("ws://user@127.0.0.1@127.0.0.1:{port}/", 'URL error: invalid host name "127.0.0.1@127.0.0.1:{port}"'),
    ("ws://localhost%00.gateway.example:{port}/",
     'URL error: invalid host name "localhost%00.gateway.example" (percent-encoded bytes)'),
    ("wss://localhost%00.gateway.example:{port}/",
     'URL error: invalid host name "localhost%00.gateway.example" (percent-encoded bytes)'),
    ("ws://local%68ost:{port}/", 'URL error: invalid host name "local%68ost" (percent-encoded bytes)'),
    ("ws://[v1.127.0.0.1]:{port}/",
     'URL error: invalid host name "[v1.127.0.0.1]" (only IPv6 addresses go between brackets)'),
    ("ws://[::1]:{port}x/", "URL error: invalid port number {port}x (0 to 65535)"),
    ("ws://[::1]x/", 'URL error: invalid host name "[::1]x"'),
    # Refused as before, with the texts they had: an IPv6 zone is not part
    # of a URL's address, and an unsupported scheme is named before the rest.
    ("ws://[::1%25lo]:{port}/", "HTTP format error: mismatch"),
    ("ftp://127.0.0.1:{port}x/", "URL error: URL scheme not supported"),
    ("ws://127.0.0.1:99999x/", "URL error: invalid port number 99999 (0 to 65535)"),
]


@pytest.mark.parametrize("url, text", MALFORMED, ids=[url for url, _ in MALFORMED])
async def test_a_malformed_authority_fails_before_any_connection(pelorin_remote, listeners, url, text):
    url = url.format(port=listeners.port)
    with pytest.raises(pelorin_remote.PelorinError) as caught:
        await asyncio.wait_for(pelorin_remote.connect(url, "secret", open_timeout=2), 5)
    assert str(caught.value) == "Communication error: " + text.format(port=listeners.port)
    assert listeners.reached() == []


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "::1"])
@pytest.mark.parametrize("form", ["ws://{host}:{port}", "ws://{host}:{port}/x?y=1"])
async def test_well_formed_authorities_connect(pelorin_remote, host, form):
    if host == "::1" and not IPV6:
        pytest.skip("no IPv6 loopback")
    listen = "::1" if host == "::1" else "127.0.0.1"
    with Gateway(host=listen) as gateway:
        shown = f"[{host}]" if ":" in host else host
        url = form.format(host=shown, port=gateway.port)
        system = await pelorin_remote.connect(url, "t", open_timeout=5)
        [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
        # The Host header is the authority as written.
        assert connection.request_headers["Host"] == url.split("/")[2].split("?")[0]
        del system


@pytest.mark.parametrize(
    "url, port",
    [
        ("ws://127.0.0.1/", 80),
        ("ws://127.0.0.1:/", 80),
        ("ws://127.0.0.1", 80),
        ("ws://127.0.0.1?x", 80),
        ("wss://127.0.0.1/", 443),
        ("wss://127.0.0.1:/", 443),
        ("ws://[::1]/", 80),
        ("ws://[::1]:/", 80),
    ],
)
async def test_without_a_port_the_scheme_decides(pelorin_remote, url, port):
    host = "::1" if "[" in url else "127.0.0.1"
    if host == "::1" and not IPV6:
        pytest.skip("no IPv6 loopback")
    accepted = asyncio.get_running_loop().create_future()

    def note(reader, writer):
        if not accepted.done():
            accepted.set_result(True)
        writer.close()

    try:
        server = await asyncio.start_server(note, host, port)
    except OSError:
        pytest.skip(f"port {port} can't be listened on here")
    async with server:
        attempt = asyncio.ensure_future(pelorin_remote.connect(url, "t", open_timeout=2))
        assert await asyncio.wait_for(accepted, 2)
        with pytest.raises(pelorin_remote.PelorinError):
            await attempt
