"""A gateway that misbehaves on purpose, on raw asyncio TCP so that it can
send any bytes at all: broken frames, frames it is not allowed to send,
half frames, resets, silence.

It speaks just enough of RFC 6455 to be a peer: the server side of the
handshake, reading the client's (masked) frames, and writing frames with
every field under the caller's control. Each accepted connection runs the
gateway's `behaviour`, a coroutine function that gets a `Peer`:

    async def answer_then_reset(peer):
        await peer.handshake()
        request = await peer.next_request()
        await peer.send(frame(text_of(answer(request))[:10]))  # half an answer
        peer.reset()                                           # then RST

    with HostileGateway(answer_then_reset) as gateway:
        system = await pelorin_remote.connect(gateway.url, "t")
        ...

The gateway runs on a thread with its own event loop, so that it works the
same whichever loop drives the client. Two options change where it runs:

    HostileGateway(serve_well, process=True)   # in a child process, which
        # the test can stop (SIGSTOP) and continue: a peer whose kernel
        # still takes the bytes while nothing answers them
    HostileGateway(behaviour, accept=False)    # a listening socket whose
        # accept queue is full: the client's TCP handshake gets no answer

(The load run has a gateway process of its own, soak.py, so that the
client's process is measured alone.)
"""

from __future__ import annotations

import asyncio
import base64
import ctypes
import hashlib
import importlib
import json
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Optional

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONTINUATION = 0x0
OP_TEXT = 0x1
OP_BINARY = 0x2
OP_CLOSE = 0x8
OP_PING = 0x9
OP_PONG = 0xA

Behaviour = Callable[["Peer"], Awaitable[None]]


# -- frames ----------------------------------------------------------------


def frame(
    payload: bytes | str,
    opcode: int = OP_TEXT,
    *,
    fin: bool = True,
    rsv: int = 0,
    mask: Optional[bytes] = None,
    length: Optional[int] = None,
) -> bytes:
    """One frame with every field given: `rsv` is the three reserved bits
    (0..7), `mask` four bytes to mask the payload with (a server must never
    mask), `length` the payload length that the header claims (the payload
    itself follows unchanged, whatever its real length)."""
    if isinstance(payload, str):
        payload = payload.encode()
    claimed = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv & 7) << 4 | opcode & 0xF])
    mask_bit = 0x80 if mask is not None else 0
    if claimed < 126:
        head += bytes([mask_bit | claimed])
    elif claimed < 1 << 16:
        head += bytes([mask_bit | 126]) + struct.pack("!H", claimed)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", claimed)
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


def close_frame(code: Optional[int] = 1000, reason: str = "") -> bytes:
    payload = b"" if code is None else struct.pack("!H", code) + reason.encode()
    return frame(payload, OP_CLOSE)


def text_of(message: Any) -> str:
    return message if isinstance(message, str) else json.dumps(message)


# -- answers ---------------------------------------------------------------


def operation_of(request: dict) -> str:
    """"system", "start", "stop" or "play": what the request asks for."""
    document = str(request.get("document", "")) + json.dumps(request)
    if "BasicSystemInfo" in document:
        return "system"
    if "PlaySequence" in document:
        return "play"
    action = json.dumps(request.get("variable_values", request)).upper()
    return "stop" if '"STOP"' in action else "start"


def good_data(request: dict) -> dict:
    """The response data that answers `request` as a healthy system would."""
    kind = operation_of(request)
    if kind == "system":
        return {"system": {"serial": "SN-1", "version": "1.2.3", "name": "stage"}}
    if kind == "play":
        return {"playSequence": {"id": str(request["request_id"])}}
    status = "LOADED" if kind == "stop" else "RUNNING"
    return {"manuallyTriggerScript": {"script": {"status": status}}}


def answer(request: dict, data: Any = ..., **members: Any) -> dict:
    """The gateway's answer to `request`: a GraphQL response with the good
    data unless `data` is given, or exactly `members` when they are given."""
    message: dict = {"type": "graphql_response", "request_id": request["request_id"]}
    if members:
        message.update(members)
    else:
        message["data"] = {"data": good_data(request) if data is ... else data}
    return message


# -- one connection ----------------------------------------------------------


class PeerClosed(Exception):
    """The client closed or reset the connection."""


@dataclass
class Frame:
    opcode: int
    fin: bool
    rsv: int
    masked: bool
    payload: bytes


class Peer:
    """The gateway's side of one TCP connection."""

    def __init__(self, gateway: "HostileGateway", index: int, reader: asyncio.StreamReader,
                 writer: asyncio.StreamWriter) -> None:
        self.gateway = gateway
        self.index = index
        self.reader = reader
        self.writer = writer
        self.requests: list = []
        self.handshake_request = b""
        self.client_closed = False  # EOF, reset or close frame from the client
        self.close_frame_received = False
        self.close_payload = b""  # of the client's first close frame
        self.pings = 0  # ping frames from the client
        self.reading = True  # false once stop_reading() was called: no ping can be seen then
        self.closed = threading.Event()  # the server side has let go of the socket
        self.release = threading.Event()  # set by the test: stop holding back

    # -- the handshake

    async def read_handshake_request(self) -> bytes:
        self.handshake_request = await self.reader.readuntil(b"\r\n\r\n")
        return self.handshake_request

    def handshake_response(self, *, status: str = "101 Switching Protocols", accept: Optional[str] = None,
                           extra: str = "") -> bytes:
        key = b""
        for line in self.handshake_request.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        if accept is None:
            accept = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
        return (f"HTTP/1.1 {status}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Accept: {accept}\r\n{extra}\r\n").encode()

    async def handshake(self, *, drip: Optional[float] = None, **response: Any) -> None:
        """Reads the client's handshake and answers it (with 101 unless told
        otherwise); `drip` sends the answer a byte at a time."""
        await self.read_handshake_request()
        await self.send(self.handshake_response(**response), drip=drip)

    # -- reading the client

    async def read_frame(self) -> Frame:
        try:
            b0, b1 = await self.reader.readexactly(2)
            length = b1 & 0x7F
            if length == 126:
                (length,) = struct.unpack("!H", await self.reader.readexactly(2))
            elif length == 127:
                (length,) = struct.unpack("!Q", await self.reader.readexactly(8))
            mask = await self.reader.readexactly(4) if b1 & 0x80 else None
            payload = await self.reader.readexactly(length)
        except (asyncio.IncompleteReadError, ConnectionError) as error:
            self.client_closed = True
            raise PeerClosed() from error
        if mask is not None:
            payload = _unmask(payload, mask) if payload else payload
        return Frame(b0 & 0x0F, bool(b0 & 0x80), (b0 >> 4) & 7, mask is not None, payload)

    async def receive(self) -> Frame:
        """The next data message from the client, reassembled; answers pings.
        Raises PeerClosed when the client closes."""
        parts: list = []
        first: Optional[Frame] = None
        while True:
            f = await self.read_frame()
            self.note(f)
            if f.opcode == OP_CLOSE:
                self.client_closed = True
                raise PeerClosed()
            if f.opcode == OP_PING:
                await self.send(frame(f.payload, OP_PONG))
                continue
            if f.opcode == OP_PONG:
                continue
            if first is None:
                first = f
            parts.append(f.payload)
            if f.fin:
                return Frame(first.opcode, True, first.rsv, first.masked, b"".join(parts))

    def note(self, f: Frame) -> None:
        """Counts the client's pings and keeps its first close frame."""
        if f.opcode == OP_PING:
            self.pings += 1
        elif f.opcode == OP_CLOSE and not self.close_frame_received:
            self.close_frame_received = True
            self.close_payload = f.payload

    async def ignore_frames(self) -> None:
        """Reads the client's frames and answers none of them: no pong, no
        answer, no close frame in return; requests (whole text frames) are
        recorded. Ends when the client goes."""
        while True:
            f = await self.read_frame()
            self.note(f)
            if f.opcode == OP_TEXT and f.fin:
                self.requests.append(json.loads(f.payload))
                self.gateway._notify()

    async def next_request(self) -> dict:
        """The next request message, parsed and recorded."""
        message = await self.receive()
        request = json.loads(message.payload)
        self.requests.append(request)
        self.gateway._notify()
        return request

    async def drain_until_closed(self) -> None:
        """Reads and throws away everything until the client goes."""
        try:
            while await self.reader.read(65536):
                pass
        except ConnectionError:
            pass
        self.client_closed = True

    # -- writing to the client

    async def send(self, data: bytes | str, *, drip: Optional[float] = None, chunk: int = 1) -> None:
        """Writes raw bytes; with `drip`, `chunk` bytes at a time with that
        many seconds between them."""
        if isinstance(data, str):
            data = data.encode()
        if drip is None:
            self.writer.write(data)
            await self.writer.drain()
            return
        for at in range(0, len(data), chunk):
            self.writer.write(data[at:at + chunk])
            await self.writer.drain()
            await asyncio.sleep(drip)

    async def send_text(self, message: Any, **options: Any) -> None:
        """One text frame holding `message` (JSON unless a str)."""
        await self.send(frame(text_of(message)), **options)

    # -- ending

    def reset(self) -> None:
        """Ends the connection with a TCP reset (RST), whatever is unsent."""
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.writer.transport.abort()

    def close(self) -> None:
        """Ends the connection with a FIN, once what is written has gone."""
        self.writer.close()

    def stop_reading(self) -> None:
        """Reads nothing more: the client's writes pile up in the socket
        buffers and then in the client."""
        self.reading = False
        self.writer.transport.pause_reading()

    async def until_released(self) -> None:
        """Waits until the test sets `release`, then resets the connection
        (a client that closed while its data lay unread would otherwise be
        seen only once all of that has crept through the small window)."""
        while not self.release.is_set():
            await asyncio.sleep(0.01)
        self.reset()


def _unmask(payload: bytes, mask: bytes) -> bytes:
    # One big-integer XOR: far faster than a byte loop for large payloads.
    full = (mask * (len(payload) // 4 + 1))[: len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(full, "big")).to_bytes(len(payload), "big")


# -- the server ----------------------------------------------------------------


class HostileGateway:
    """Runs `behaviour` for every accepted connection, on a thread of its own.

    `receive_buffer` shrinks the accepted sockets' receive buffers, so that
    a client that writes to a gateway that doesn't read backs up sooner.
    `accept=False` accepts nothing, and fills the listening socket's accept
    queue, so that the kernel drops further SYNs: a client's TCP connect
    hangs (the behaviour is never run). `process=True` runs the gateway in a
    child process (see ChildGateway): `peers`, `wait_peers`,
    `wait_requests` and `call` are not available then; `stop_process()`
    and `continue_process()` stop and continue it."""

    def __init__(self, behaviour: Behaviour, *, receive_buffer: Optional[int] = None, port: int = 0,
                 backlog: int = 128, accept: bool = True, process: bool = False) -> None:
        self.behaviour = behaviour
        self.receive_buffer = receive_buffer
        self.peers: list = []
        self._errors: list = []  # exceptions raised by the behaviour (other than the client going)
        self._child: Optional[ChildGateway] = None
        self._plug: list = []  # accept=False: the listening socket and what fills its queue
        self._server: Any = None
        if process:
            self._child = ChildGateway(behaviour)
            self.port = self._child.port
            self.url = f"ws://127.0.0.1:{self.port}"
            return
        self._changed = threading.Condition()
        self._tasks: set = set()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="hostile-gateway", daemon=True)
        self._thread.start()
        if accept:
            self._server = self._call(self._start(port, backlog))
            self.port = self._server.sockets[0].getsockname()[1]
        else:
            self._plug = plugged_listener()
            self.port = self._plug[0].getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}"

    @property
    def errors(self) -> list:
        """Exceptions raised by the behaviour (other than the client going);
        of a child process, their repr()."""
        return self._child.ask("errors") if self._child else self._errors

    # -- a gateway process

    def stop_process(self) -> None:
        """SIGSTOP to the gateway process: its sockets stay open and the
        kernel still takes the client's bytes, but nothing answers."""
        self._child.stop()

    def continue_process(self) -> None:
        self._child.resume()

    # -- from the test's thread

    def wait_peers(self, count: int, timeout: float = 5.0) -> list:
        return self._wait(lambda: len(self.peers) >= count, timeout, self.peers)

    def wait_requests(self, count: int, timeout: float = 5.0) -> int:
        return self._wait(lambda: sum(len(p.requests) for p in self.peers) >= count, timeout, count)

    def wait_all_closed(self, timeout: float = 5.0) -> bool:
        deadline = time.monotonic() + timeout
        if self._child:
            while self._child.ask("open"):
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.01)
            return True
        return all(p.closed.wait(max(0.0, deadline - time.monotonic())) for p in list(self.peers))

    def open_peers(self) -> int:
        if self._child:
            return self._child.ask("open")
        return sum(1 for p in self.peers if not p.closed.is_set())

    def call(self, coroutine: Any, timeout: float = 10) -> Any:
        """Runs a coroutine on the gateway's loop and returns its result."""
        return self._call(coroutine, timeout)

    def close(self) -> None:
        if self._child:
            self._child.close()
            return
        if self._loop.is_closed():
            return
        for sock in self._plug:
            sock.close()
        self._call(self._stop())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
        self._loop.close()

    def __enter__(self) -> "HostileGateway":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- on the gateway's thread

    def _call(self, coroutine: Any, timeout: float = 10) -> Any:
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    def _wait(self, done: Callable[[], bool], timeout: float, value: Any) -> Any:
        with self._changed:
            if not self._changed.wait_for(done, timeout):
                raise TimeoutError(f"hostile gateway: condition not reached in {timeout} s")
        return value

    def _notify(self) -> None:
        with self._changed:
            self._changed.notify_all()

    async def _start(self, port: int, backlog: int) -> Any:
        return await asyncio.start_server(self._accept, "127.0.0.1", port, backlog=backlog,
                                          limit=1 << 20)

    async def _stop(self) -> None:
        if self._server is not None:
            self._server.close()
        for peer in self.peers:
            peer.writer.transport.abort()
        for task in list(self._tasks):
            task.cancel()
        if self._tasks:
            await asyncio.wait(list(self._tasks), timeout=5)

    async def _accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        sock = writer.get_extra_info("socket")
        if self.receive_buffer and sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
        peer = Peer(self, len(self.peers), reader, writer)
        self.peers.append(peer)
        self._notify()
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            await self.behaviour(peer)
        except (PeerClosed, ConnectionError, asyncio.IncompleteReadError):
            peer.client_closed = True
        except asyncio.CancelledError:
            pass
        except Exception as error:  # shown to the test
            self._errors.append(error)
        finally:
            writer.transport.abort()
            self._tasks.discard(task)
            peer.closed.set()
            self._notify()


def plugged_listener() -> list:
    """A listening socket on 127.0.0.1 that is never accepted from, with its
    accept queue full (backlog 0 holds one connection): the kernel drops
    every further SYN, so a connect to it hangs in TCP's own handshake.
    Returns the listening socket and the sockets that fill the queue."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    plug = [listener]
    for _ in range(8):
        filler = socket.socket()
        filler.setblocking(False)
        plug.append(filler)
        filler.connect_ex(listener.getsockname())
        _, writable, _ = select.select([], [filler], [], 0.2)
        if not writable:
            return plug  # this one's SYN went unanswered: the queue is full
    for sock in plug:
        sock.close()
    raise RuntimeError("hostile gateway: the listening socket's accept queue does not fill")


# -- the gateway in a process of its own ----------------------------------------


class ChildGateway:
    """A HostileGateway running `behaviour` in a child process, which the
    test can stop and continue. The behaviour must be a module-level
    function; the child imports its module. The child answers one JSON line
    on stdout per command line on stdin ("open", "errors"); it is killed if
    this process dies, so that a stopped child is never left behind."""

    def __init__(self, behaviour: Behaviour) -> None:
        module = sys.modules[behaviour.__module__]
        directory = os.path.dirname(os.path.abspath(module.__file__))
        here = os.path.dirname(os.path.abspath(__file__))
        code = (f"import sys; sys.path[:0] = [{here!r}, {directory!r}]; import hostile_gateway; "
                f"hostile_gateway.serve_child({module.__name__!r}, {behaviour.__name__!r})")
        # Not the sanitizers' preloads of the client's process.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
        self.process = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=env)
        self.stopped = False
        try:
            self.port = int(self._line(10))
        except BaseException:
            self.close()
            raise

    def ask(self, command: str, timeout: float = 5.0) -> Any:
        if self.stopped:
            raise RuntimeError(f"hostile gateway: asked {command!r} while the process is stopped")
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return json.loads(self._line(timeout))

    def stop(self, timeout: float = 5.0) -> None:
        """SIGSTOP, and waits until every thread has stopped: the signal goes
        to one thread, and the others hear of it only once that one runs,
        which on a busy machine can be after they have answered a request."""
        self.stopped = True
        os.kill(self.process.pid, signal.SIGSTOP)
        deadline = time.monotonic() + timeout
        while not self._all_threads_stopped():
            if time.monotonic() > deadline:
                raise RuntimeError(f"hostile gateway: the process has not stopped within {timeout} s")
            time.sleep(0.001)

    def _all_threads_stopped(self) -> bool:
        tasks = f"/proc/{self.process.pid}/task"
        states = []
        for task in os.listdir(tasks):
            try:
                with open(f"{tasks}/{task}/stat") as stat:
                    states.append(stat.read().rpartition(")")[2].split()[0])
            except FileNotFoundError:  # a thread that has just ended
                pass
        return bool(states) and all(state == "T" for state in states)

    def resume(self) -> None:
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGCONT)
        self.stopped = False

    def close(self) -> None:
        """Continues the child if it is stopped, then ends it."""
        if self.process.poll() is None:
            self.resume()
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        for pipe in (self.process.stdin, self.process.stdout):
            try:
                pipe.close()
            except OSError:
                pass

    def _line(self, timeout: float) -> str:
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        line = self.process.stdout.readline() if ready else ""
        if not line:
            raise RuntimeError(f"hostile gateway: no answer from the gateway process within {timeout} s "
                               f"(exit status {self.process.poll()})")
        return line


def serve_child(module: str, name: str) -> None:
    """The child process of a ChildGateway."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGKILL))  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    gateway = HostileGateway(getattr(importlib.import_module(module), name))
    print(gateway.port, flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "open":
            reply: Any = gateway.open_peers()
        elif command == "errors":
            reply = [repr(e) for e in gateway.errors]
        else:
            reply = f"unknown command {command!r}"
        print(json.dumps(reply), flush=True)
    gateway.close()


# -- behaviours shared by the tests and the reliability runs -------------------


async def serve_well(peer: Peer) -> None:
    """A healthy gateway: answers every request."""
    await peer.handshake()
    while True:
        request = await peer.next_request()
        await peer.send_text(answer(request))


def random_bytes(size: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(size)
