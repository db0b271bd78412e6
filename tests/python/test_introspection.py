"""What Python's own tools see of the module: help() and pydoc, the
signatures inspect reads, docstrings, the result classes as module classes
(isinstance, pickling by value), os.PathLike for verify=, and the
ResourceWarning of a connection dropped without close()."""

from __future__ import annotations

import asyncio
import gc
import inspect
import pickle
import pydoc
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

from catalogue import PLAY, SYSTEM_INFO, TRIGGER
from certificates import Certificates
from conftest import wait_until
from gateway import Gateway, graphql_response

P = inspect.Parameter
# The callables and their parameters: (name, kind, default).
SIGNATURES = {
    "connect": [
        ("url", P.POSITIONAL_OR_KEYWORD, P.empty),
        ("auth_token", P.POSITIONAL_OR_KEYWORD, P.empty),
        ("open_timeout", P.KEYWORD_ONLY, 10.0),
        ("ping_interval", P.KEYWORD_ONLY, 20.0),
        ("ping_timeout", P.KEYWORD_ONLY, 20.0),
        ("close_timeout", P.KEYWORD_ONLY, 5.0),
        ("verify", P.KEYWORD_ONLY, True),
        ("max_message_size", P.KEYWORD_ONLY, 64 * 1024 * 1024),
        ("max_in_flight", P.KEYWORD_ONLY, 1),
        ("name", P.KEYWORD_ONLY, None),
        ("reconnect_wait", P.KEYWORD_ONLY, 1.0),
        ("max_reconnect_wait", P.KEYWORD_ONLY, 60.0),
    ],
    "Pelorin.query_system_info": [("self", P.POSITIONAL_ONLY, P.empty), ("timeout", P.KEYWORD_ONLY, None)],
    "Pelorin.start_script": [("self", P.POSITIONAL_ONLY, P.empty), ("script_path", P.POSITIONAL_OR_KEYWORD, P.empty),
                             ("timeout", P.KEYWORD_ONLY, None)],
    "Pelorin.stop_script": [("self", P.POSITIONAL_ONLY, P.empty), ("script_path", P.POSITIONAL_OR_KEYWORD, P.empty),
                            ("timeout", P.KEYWORD_ONLY, None)],
    "Pelorin.play_sequence": [("self", P.POSITIONAL_ONLY, P.empty),
                              ("project_path", P.POSITIONAL_OR_KEYWORD, P.empty), ("timeout", P.KEYWORD_ONLY, None)],
    "Pelorin.close": [("self", P.POSITIONAL_ONLY, P.empty)],
    "Pelorin.__aenter__": [("self", P.POSITIONAL_ONLY, P.empty)],
    "Pelorin.__aexit__": [(name, P.POSITIONAL_ONLY, P.empty) for name in ("self", "exc_type", "exc", "traceback")],
}
RESULT_CLASSES = ("PelorinSystemInfo", "Script", "PlayingSequence")


def named(module, dotted: str):
    obj = module
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


def test_help_renders_every_public_name(pelorin_remote):
    text = pydoc.plain(pydoc.render_doc(pelorin_remote))
    for name in pelorin_remote.__all__:
        assert f"class {name}(" in text or f"\n    {name}(" in text, name
        # Each on its own too, as help(pelorin_remote.X) renders it.
        assert name in pydoc.plain(pydoc.render_doc(getattr(pelorin_remote, name)))
    # The signatures and the methods' docstrings are part of it.
    assert "connect(url, auth_token, *, open_timeout=10.0," in text
    assert "start_script(self, /, script_path, *, timeout=None)" in text
    assert "Starts the script at script_path on the system." in text


@pytest.mark.parametrize("dotted", SIGNATURES)
def test_signatures(pelorin_remote, dotted):
    signature = inspect.signature(named(pelorin_remote, dotted))
    assert [(p.name, p.kind, p.default) for p in signature.parameters.values()] == SIGNATURES[dotted]


def test_signature_binds_as_the_callable_does(pelorin_remote):
    # What inspect binds, the callable accepts (and the reverse): keywords
    # by the names inspect shows.
    signature = inspect.signature(pelorin_remote.connect)
    with pytest.raises(TypeError):
        signature.bind("ws://x", "t", 1.0)
    with pytest.raises(TypeError):
        pelorin_remote.connect("ws://x", "t", 1.0)
    assert signature.bind(url="ws://x", auth_token="t", verify=False).arguments["verify"] is False


def test_every_method_has_a_docstring(pelorin_remote):
    Pelorin = pelorin_remote.Pelorin
    for dotted in SIGNATURES:
        doc = named(pelorin_remote, dotted).__doc__
        assert doc and not doc.startswith(dotted.split(".")[-1] + "("), dotted
    # The pinned texts stay what they were.
    assert Pelorin.__doc__ == "A remote Pelorin system"
    assert pelorin_remote.connect.__doc__.startswith("Connects to the given remote Pelorin system")


def test_classes_belong_to_the_module(pelorin_remote):
    for name in ("Pelorin", *RESULT_CLASSES):
        cls = getattr(pelorin_remote, name)
        assert (cls.__module__, cls.__name__, cls.__qualname__) == ("pelorin_remote", name, name)
    assert pelorin_remote.PelorinError.__module__ == "pelorin"


def answering(request, connection):
    answers = {SYSTEM_INFO: {"system": {"serial": "SN-1", "name": None, "version": "2.0"}},
               TRIGGER: {"manuallyTriggerScript": {"script": {"status": "RUNNING"}}},
               PLAY: {"playSequence": {"id": "seq:1"}}}
    return graphql_response(request, data=answers[request["document"]])


async def one_result_each(pelorin_remote, gateway):
    gateway.respond = answering
    system = await pelorin_remote.connect(gateway.url, "token")
    got = [await system.query_system_info(), await system.start_script("s"), await system.stop_script("s"),
           await system.play_sequence("p")]
    await system.close()
    return got


async def test_results_are_instances_of_the_module_classes(pelorin_remote, gateway):
    info, started, stopped, sequence = await one_result_each(pelorin_remote, gateway)
    assert isinstance(info, pelorin_remote.PelorinSystemInfo)
    assert isinstance(started, pelorin_remote.Script) and isinstance(stopped, pelorin_remote.Script)
    assert isinstance(sequence, pelorin_remote.PlayingSequence)
    assert not isinstance(info, pelorin_remote.Script)


async def test_results_pickle_by_value(pelorin_remote, gateway):
    for result in await one_result_each(pelorin_remote, gateway):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            copy = pickle.loads(pickle.dumps(result, protocol))
            assert type(copy) is type(result) and copy is not result
            assert copy == result and hash(copy) == hash(result) and repr(copy) == repr(result)
            # Still read-only.
            name = next(iter(n for n, v in vars(type(copy)).items() if inspect.isgetsetdescriptor(v)))
            with pytest.raises(AttributeError):
                setattr(copy, name, "x")


@pytest.mark.parametrize(
    "cls, values, text",
    [
        (int, ("x",), "_restore_result() needs a result class, not <class 'int'>"),
        ("PlayingSequence", ["seq"], "a result's fields must be a tuple of 1 values"),
        ("PlayingSequence", ("a", "b"), "a result's fields must be a tuple of 1 values"),
        ("PlayingSequence", (None,), "a result field must be a str, not 'NoneType'"),
        ("PelorinSystemInfo", ("s", 5, "v"), "a result field must be a str, not 'int'"),
    ],
)
def test_a_forged_pickle_makes_no_result(pelorin_remote, cls, values, text):
    cls = getattr(pelorin_remote, cls) if isinstance(cls, str) else cls
    with pytest.raises(TypeError) as caught:
        pelorin_remote._restore_result(cls, values)
    assert str(caught.value) == text


def test_optional_fields_restore_as_none(pelorin_remote):
    info = pelorin_remote._restore_result(pelorin_remote.PelorinSystemInfo, ("s", None, "v"))
    assert (info.serial, info.name, info.version) == ("s", None, "v")
    assert pelorin_remote._restore_result(pelorin_remote.Script, (None,)).status is None


class BytesPath:
    def __fspath__(self) -> bytes:
        return b"/ca.pem"


class FailingPath:
    def __fspath__(self) -> str:
        raise OSError("no path here")


async def test_verify_takes_a_path_like(pelorin_remote, certs):
    answer = lambda request, connection: graphql_response(request, data={
        "system": {"serial": "SN-TLS", "name": None, "version": "1"}})
    with Gateway(answer, tls=Certificates.server_context(certs.trusted)) as gateway:
        url = f"wss://localhost:{gateway.port}"
        assert isinstance(certs.ca, Path)
        system = await pelorin_remote.connect(url, "token", verify=certs.ca)
        assert (await system.query_system_info()).serial == "SN-TLS"
        await system.close()
        # A Path that names the wrong CA fails as its str does.
        failures = []
        for verify in (certs.other_ca, str(certs.other_ca)):
            with pytest.raises(pelorin_remote.ConnectError) as caught:
                await pelorin_remote.connect(url, "token", verify=verify)
            failures.append(str(caught.value))
        assert failures[0] == failures[1] and "certificate verify failed" in failures[0]


@pytest.mark.parametrize(
    "verify, error, text",
    [
        (Path("ca\0.pem"), ValueError, "verify: embedded null character in path"),
        (BytesPath(), TypeError, "verify must be True, False or a path (str), not 'BytesPath'"),
        (FailingPath(), OSError, "no path here"),
    ],
)
def test_path_likes_that_cannot_serve(pelorin_remote, verify, error, text):
    with pytest.raises(error) as caught:
        pelorin_remote.connect("wss://127.0.0.1:1", "token", verify=verify)
    assert str(caught.value) == text


# -- dropping a connection without closing it


def unclosed_warnings(caught) -> list[str]:
    return [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]


async def dropped(pelorin_remote, url: str, how) -> list[str]:
    """The ResourceWarnings of dropping a connection after a call and
    `how(system)`."""
    system = await pelorin_remote.connect(url, "token")
    # The module lets go of its own references to connect()'s future, which
    # holds the object too, at its next entry: a call.
    await system.query_system_info()
    closing = await how(system)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del system
        gc.collect()
    if closing is not None:
        await closing
    # The record does not keep the object: the connection goes all the same.
    assert all(w.source is None for w in caught)
    return unclosed_warnings(caught)


async def test_an_unclosed_connection_warns_when_dropped(pelorin_remote, gateway):
    gateway.respond = answering
    async def nothing(system):
        pass

    async def closing(system):
        await system.close()

    async def dropped_while_closing(system):
        return system.close()  # the closing goes on without the object

    async def ended_by_the_gateway(system):
        gateway.connections[-1].close(1001, "going away")
        assert await asyncio.to_thread(wait_until, lambda: system.closed)

    found = await dropped(pelorin_remote, gateway.url, nothing)
    assert found == [f"unclosed <Pelorin {gateway.url} open>"]
    # The connection is closed for the gateway all the same.
    assert await asyncio.to_thread(gateway.wait_all_closed)
    for how in (closing, dropped_while_closing, ended_by_the_gateway):
        assert await dropped(pelorin_remote, gateway.url, how) == [], how.__name__


DROP_SCRIPT = """
import asyncio, gc, os, sys, pelorin_remote

async def main():
    system = await pelorin_remote.connect(sys.argv[1], "token")
    kept.append(await pelorin_remote.connect(sys.argv[1], "token"))
    # An entry into the module, which lets go of its own references.
    await (await pelorin_remote.connect(sys.argv[1], "token")).close()
    pid = os.fork()
    if pid == 0:
        # The child inherited both: they are the parent's, nothing to warn of.
        del system
        kept.clear()
        gc.collect()
        sys.stderr.flush()
        os._exit(0)
    os.waitpid(pid, 0)
    print("child done", flush=True)
    del system
    gc.collect()

kept = []  # still open at exit: the interpreter's end says nothing
asyncio.run(main())
"""


def test_warnings_only_where_it_is_safe_and_meaningful(module_env, gateway):
    done = subprocess.run([sys.executable, "-X", "dev", "-c", DROP_SCRIPT, gateway.url], env=module_env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "child done\n"
    # One warning: the parent's dropped connection, after the child ended.
    assert done.stderr.count("ResourceWarning: unclosed") == 1, done.stderr
    assert f"ResourceWarning: unclosed <Pelorin {gateway.url} open>" in done.stderr
