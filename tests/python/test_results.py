"""The result classes PelorinSystemInfo, Script and PlayingSequence: what
Python sees of the classes, and the rules of their attributes."""

from __future__ import annotations

import asyncio
import weakref

import pytest

from catalogue import PLAY, SYSTEM_INFO, TRIGGER, succeed
from gateway import graphql_response


class Text(str):
    pass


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
        assert cls.__doc__ is None
        assert cls.__bases__ == (object,)
        assert not hasattr(pelorin_remote, name)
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
        # object's comparison, hashing and text form.
        assert cls.__eq__ is object.__eq__ and cls.__hash__ is object.__hash__
        assert cls.__repr__ is object.__repr__


async def test_equal_contents_compare_unequal(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "token")
    gateway.respond = succeed
    first, second = await system.query_system_info(), await system.query_system_info()
    assert (first.serial, first.name, first.version) == (second.serial, second.name, second.version)
    assert first != second and first == first
    assert len({first, second}) == 2
    # Snapshots: changing one changes nothing else.
    first.serial = "changed"
    assert second.serial == "X100"


# (class, attribute, whether None may be written)
ATTRIBUTES = [
    ("PelorinSystemInfo", "serial", False),
    ("PelorinSystemInfo", "name", True),
    ("PelorinSystemInfo", "version", False),
    ("Script", "status", True),
    ("PlayingSequence", "id", False),
]


@pytest.mark.parametrize("class_name, attribute, optional", ATTRIBUTES)
async def test_attribute_rules(pelorin_remote, gateway, class_name, attribute, optional):
    result = (await results(pelorin_remote, gateway))[class_name]
    assert type(result).__dict__[attribute].__doc__ is None
    original = getattr(result, attribute)
    assert type(original) is str

    def refused(value, error, message):
        with pytest.raises(error) as caught:
            setattr(result, attribute, value)
        assert message is None or str(caught.value) == message
        assert caught.value.__cause__ is None
        assert getattr(result, attribute) == original  # a failed write leaves the value

    # Writes need a str (a subclass is stored as its text).
    refused(5, TypeError, "'int' object cannot be converted to 'str'")
    refused(b"x", TypeError, "'bytes' object cannot be converted to 'str'")
    refused(Text, TypeError, "'type' object cannot be converted to 'str'")
    refused("\udc80", UnicodeEncodeError, None)
    if not optional:
        refused(None, TypeError, "'NoneType' object cannot be converted to 'str'")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(result, attribute)
    assert getattr(result, attribute) == original

    for value in ("", "é€😀\x00", Text("subclass")):
        setattr(result, attribute, value)
        read = getattr(result, attribute)
        assert read == value and type(read) is str
    assert getattr(result, attribute) is not read  # a new str on each read
    if optional:
        setattr(result, attribute, None)
        assert getattr(result, attribute) is None
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(result, attribute)
        assert getattr(result, attribute) is None
        setattr(result, attribute, "back")
        assert getattr(result, attribute) == "back"


async def test_absent_values_read_as_none(pelorin_remote, gateway):
    answers = {SYSTEM_INFO: {"system": {"serial": "s", "version": "v"}},
               TRIGGER: {"manuallyTriggerScript": {"script": {"status": None}}}}
    made = await results(pelorin_remote, gateway, answers)
    assert made["PelorinSystemInfo"].name is None
    assert made["Script"].status is None
    made["Script"].status = "RUNNING"
    assert made["Script"].status == "RUNNING"


async def test_results_outlive_their_connection(pelorin_remote, gateway):
    made = await results(pelorin_remote, gateway, {PLAY: {"playSequence": {"id": "seq-1"}}})
    # The Pelorin object is gone, and with it the connection.
    await asyncio.sleep(0)
    assert await asyncio.to_thread(gateway.connections[0].wait_closed)
    assert made["PlayingSequence"].id == "seq-1"
    assert made["PelorinSystemInfo"].name == "Stage"
