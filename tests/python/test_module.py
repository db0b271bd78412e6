"""The package, its attributes, its native part and the Pelorin class."""

from __future__ import annotations

import inspect
import re
import subprocess
import sys
import types
import weakref

import pytest

def test_exports_in_order(pelorin_remote):
    kinds = ["ConnectError", "InvalidURL", "OpenTimeout", "ConnectionClosed", "GatewayError", "GraphQLError",
             "ProtocolError"]
    results = ["PelorinSystemInfo", "Script", "PlayingSequence"]
    fleet = ["Fleet", "Outcome", "Progress", "DeadlinePassed", "System", "InventoryError"]
    assert pelorin_remote.__all__ == ["connect", "Pelorin", "PelorinError", *kinds, *results, *fleet]
    # Submodules imported so far (pelorin_remote.testing, pelorin_remote.sync) are not exports.
    names = [n for n, v in vars(pelorin_remote).items()
             if not n.startswith("_") and not isinstance(v, types.ModuleType)]
    # Outside __all__: what a fault of the module itself raises.
    assert names == ["connect", "Pelorin", "PelorinError", *kinds, *results, "InternalError", "OperationCrashError",
                     *fleet]
    # Beside them: what unpickling a PelorinError or a result calls, and the
    # package's private modules (those imported so far).
    private = {n: v for n, v in vars(pelorin_remote).items() if n.startswith("_") and not n.startswith("__")}
    assert [n for n, v in private.items() if not isinstance(v, types.ModuleType)] == [
        "_restore_error", "_restore_result"]
    assert {"_native", "_connecting"} <= {n for n, v in private.items() if isinstance(v, types.ModuleType)}
    # The native part's names are the same objects.
    for name in [*pelorin_remote.__all__[1:-len(fleet)], "InternalError", "OperationCrashError", "_restore_error",
                 "_restore_result", "__version__"]:
        assert getattr(pelorin_remote, name) is getattr(pelorin_remote._native, name)


def test_docstrings(pelorin_remote):
    assert pelorin_remote.__doc__ == "Functions and classes for interacting with a remote Pelorin system."
    assert pelorin_remote.Pelorin.__doc__ == "A remote Pelorin system"
    doc = pelorin_remote.connect.__doc__
    for words in ("ws://host:port/path", "wss://host:port/path", "open_timeout", "ping_interval",
                  "ping_timeout", "verify", "max_message_size", "max_in_flight", "name", "async with", "async for"):
        assert words in doc


def test_connect_is_the_package_function_over_the_native_one(pelorin_remote):
    connect = pelorin_remote.connect
    assert connect.__module__ == "pelorin_remote"
    assert connect.__name__ == "connect"
    # The native one checks the arguments; both show the same signature.
    native = pelorin_remote._native.connect
    assert type(native).__name__ == "builtin_function_or_method"
    assert native.__self__ is pelorin_remote._native
    assert native.__text_signature__ == (
        "(url, auth_token, *, open_timeout=10.0, ping_interval=20.0, ping_timeout=20.0, close_timeout=5.0, verify=True,"
        " max_message_size=67108864, max_in_flight=1, name=None, reconnect_wait=1.0, max_reconnect_wait=60.0)")
    assert inspect.signature(connect) == inspect.signature(native)


def test_pelorin_cannot_be_constructed(pelorin_remote):
    Pelorin = pelorin_remote.Pelorin
    assert Pelorin.__name__ == "Pelorin"
    for make in (Pelorin, lambda: Pelorin("ws://x", "t"), lambda: Pelorin.__new__(Pelorin)):
        with pytest.raises(TypeError, match="^No constructor defined$"):
            make()


def test_pelorin_cannot_be_subclassed(pelorin_remote):
    with pytest.raises(TypeError):
        type("Derived", (pelorin_remote.Pelorin,), {})


async def test_pelorin_instance_has_no_dict_and_no_weakrefs(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "token")
    assert type(system) is pelorin_remote.Pelorin
    assert not hasattr(system, "__dict__")
    with pytest.raises(AttributeError):
        system.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(system)


@pytest.mark.parametrize("removed", [["pelorin_remote"], ["pelorin_remote", "pelorin_remote._native"]])
def test_second_initialisation_raises_import_error(module_env, removed):
    script = (
        "import sys, pelorin_remote\n"
        f"for name in {removed!r}: del sys.modules[name]\n"
        "try:\n"
        "    import pelorin_remote\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ImportError: "), done.stdout
    assert "only once per interpreter process" in done.stdout


def _module_file(pelorin_remote) -> str:
    return pelorin_remote._native.__file__


def test_only_the_init_function_is_exported(pelorin_remote):
    symbols = subprocess.run(["nm", "-D", "--defined-only", _module_file(pelorin_remote)],
                             capture_output=True, text=True, check=True).stdout.split()
    # Lines are "<address> <kind> <name>".
    assert symbols[2::3] == ["PyInit__native"]


def test_depends_only_on_the_c_and_cxx_runtimes_and_python(pelorin_remote):
    dynamic = subprocess.run(["readelf", "-d", _module_file(pelorin_remote)],
                             capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)
    allowed = re.compile(r"^(libc|libm|libstdc\+\+|libgcc_s|ld-linux-x86-64|libpython3\.\d+)\.so")
    assert needed and all(allowed.match(n) for n in needed), needed
