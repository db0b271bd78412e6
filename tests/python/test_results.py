"""The result classes PelorinSystemInfo, Script and PlayingSequence: what
Python sees of the classes, their read-only attributes, and their values
(text form, equality, hashing)."""

from __future__ import annotations

import asyncio
import weakref

import pytest

from catalogue import PLAY, SYSTEM_INFO, TRIGGER, succeed
from gateway import graphql_response


async def results(pelorin_remote, gateway, data=None):
    """One result of each class, from a new connection."""
    answers = data or {}
    gateway.respond = lambda request, connection: (
        graphql_response(request, data=answers[request["document"]]) if request["document"] in answers
        else succeed(request))
    system = await pelorin_remote.connect(gateway.url, "token")
    return {
        "PelorinSystemInfo": await system.query_system_info(),
        "Script": await system.start_script("s"),
        "PlayingSequence": await system.play_sequence("p"),
    }


async def test_classes(pelorin_remote, gateway):
    for name, result in (await results(pelorin_remote, gateway)).items():
        cls = type(result)
        assert cls.__name__ == cls.__qualname__ == name
        # Documented, each attribute named.
        fields = [name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"]
        assert fields and all(f"{name}," in cls.__doc__ for name in fields), cls.__doc__
        assert cls.__bases__ == (object,)
        assert getattr(pelorin_remote, name) is cls and cls.__module__ == "pelorin_remote"
        for make in (cls, lambda: cls("x"), lambda: cls.__new__(cls)):
            with pytest.raises(TypeError, match="^No constructor defined$"):
                make()
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})
        # No instance dictionary, no weak references, no other attributes.
        assert not hasattr(result, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(result)
        with pytest.raises(AttributeError):
            result.other = "x"


async def test_results_are_values(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "token")
    gateway.respond = succeed
    first, second = await system.query_system_info(), await system.query_system_info()
    assert first is not second
    assert first == second and not first != second
    assert hash(first) == hash(second) and len({first, second}) == 1
    # Other classes, and other values, are not equal.
    script = await system.start_script("s")
    assert first != script and script != "RUNNING" and first != (first.serial, first.name, first.version)
    with pytest.raises(TypeError):
        first < second  # noqa: B015 (no ordering)


async def test_text_forms(pelorin_remote, gateway):
    answers = {SYSTEM_INFO: {"system": {"serial": "SN-0001", "name": "Main hall", "version": "2.4.1"}},
               TRIGGER: {"manuallyTriggerScript": {"script": {"status": "RUNNING"}}},
               PLAY: {"playSequence": {"id": "seq:x"}}}
    made = await results(pelorin_remote, gateway, answers)
    assert repr(made["PelorinSystemInfo"]) == "PelorinSystemInfo(serial='SN-0001', name='Main hall', version='2.4.1')"
    assert repr(made["Script"]) == "Script(status='RUNNING')"
    assert repr(made["PlayingSequence"]) == "PlayingSequence(id='seq:x')"
    absent = await results(pelorin_remote, gateway, {SYSTEM_INFO: {"system": {"serial": "s'\\", "version": "v"}}})
    serial = "s'\\"  # a quote and a backslash, written as Python writes them
    assert repr(absent["PelorinSystemInfo"]) == f"PelorinSystemInfo(serial={serial!r}, name=None, version='v')"
    assert str(absent["PelorinSystemInfo"]) == repr(absent["PelorinSystemInfo"])


# (class, attribute, whether None may be written)
ATTRIBUTES = [
    ("PelorinSystemInfo", "serial", False),
    ("PelorinSystemInfo", "name", True),
    ("PelorinSystemInfo", "version", False),
    ("Script", "status", True),
    ("PlayingSequence", "id", False),
]


@pytest.mark.parametrize("class_name, attribute, optional", ATTRIBUTES)
async def test_attributes_are_read_only(pelorin_remote, gateway, class_name, attribute, optional):
    result = (await results(pelorin_remote, gateway))[class_name]
    assert type(result).__dict__[attribute].__doc__ is None
    original = getattr(result, attribute)
    assert type(original) is str
    for value in ("x", None, 5):
        with pytest.raises(AttributeError):
            setattr(result, attribute, value)
    with pytest.raises(AttributeError):
        delattr(result, attribute)
    assert getattr(result, attribute) == original


async def test_absent_values_read_as_none(pelorin_remote, gateway):
    answers = {SYSTEM_INFO: {"system": {"serial": "s", "version": "v"}},
               TRIGGER: {"manuallyTriggerScript": {"script": {"status": None}}}}
    made = await results(pelorin_remote, gateway, answers)
    assert made["PelorinSystemInfo"].name is None
    assert made["Script"].status is None


async def test_results_outlive_their_connection(pelorin_remote, gateway):
    made = await results(pelorin_remote, gateway, {PLAY: {"playSequence": {"id": "seq-1"}}})
    # The Pelorin object is gone, and with it the connection.
    await asyncio.sleep(0)
    assert await asyncio.to_thread(gateway.connections[0].wait_closed)
    assert made["PlayingSequence"].id == "seq-1"
    assert made["PelorinSystemInfo"].name == "Stage"
