"""PelorinError, InternalError, and the argument binding shared by every
function and method of the module."""

from __future__ import annotations

import pytest


def test_pelorin_error_class(pelorin_remote):
    PelorinError = pelorin_remote.PelorinError
    assert PelorinError.__name__ == "PelorinError"
    assert PelorinError.__module__ == "pelorin"
    assert PelorinError.__bases__ == (Exception,)
    assert PelorinError.__doc__ and "__notes__" in PelorinError.__doc__
    # Its own: only what pickling needs (the class's module, "pelorin", can't be imported).
    assert not [n for n in vars(PelorinError)
                if n not in ("__module__", "__weakref__", "__doc__", "__dict__", "__reduce__")]


def test_pelorin_error_is_an_ordinary_exception_class(pelorin_remote):
    PelorinError = pelorin_remote.PelorinError
    with pytest.raises(PelorinError) as caught:
        raise PelorinError("text", 2, None)
    assert caught.value.args == ("text", 2, None)
    try:
        raise PelorinError()
    except Exception as error:
        assert error.args == ()
    assert str(PelorinError("only")) == "only"


def test_internal_error_passes_except_exception(probe):
    InternalError = probe.classes()["InternalError"]
    assert issubclass(InternalError, BaseException)
    assert not issubclass(InternalError, Exception)
    assert InternalError.__doc__ and "BaseException" in InternalError.__doc__
    with pytest.raises(InternalError, match="^the description$"):
        try:
            probe.raise_internal("the description")
        except Exception:  # must not catch it
            pytest.fail("InternalError was caught as an Exception")
    # A crash that carries no description gets the generic text.
    with pytest.raises(InternalError, match="failed internally"):
        probe.raise_internal()


class Text(str):
    pass


class UnnamedMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return super().__getattribute__(name)


class Unnamed(metaclass=UnnamedMeta):
    pass


# (call, expected TypeError message); `c` is connect, `p` the probe with its
# binder entry points Probe.none(), Probe.one(first) and
# Probe.three(first, second, third).
BINDING_ERRORS = [
    (lambda c, p: c(), "connect() missing 2 required positional arguments: 'url' and 'auth_token'"),
    (lambda c, p: c("ws://h"), "connect() missing 1 required positional argument: 'auth_token'"),
    (lambda c, p: c(auth_token="t"), "connect() missing 1 required positional argument: 'url'"),
    (lambda c, p: c("a", "b", "c"), "connect() takes 2 positional arguments but 3 were given"),
    (lambda c, p: c("a", url="b"), "connect() got multiple values for argument 'url'"),
    (lambda c, p: c("a", "b", url="c"), "connect() got multiple values for argument 'url'"),
    (lambda c, p: c(bogus="x"), "connect() got an unexpected keyword argument 'bogus'"),
    (lambda c, p: c("a", "b", bogus="x"), "connect() got an unexpected keyword argument 'bogus'"),
    (lambda c, p: p.bind0(1), "Probe.none() takes 0 positional arguments but 1 was given"),
    (lambda c, p: p.bind0(x=1), "Probe.none() got an unexpected keyword argument 'x'"),
    (lambda c, p: p.bind1("a", "b"), "Probe.one() takes 1 positional arguments but 2 were given"),
    (lambda c, p: p.bind1(), "Probe.one() missing 1 required positional argument: 'first'"),
    (lambda c, p: p.bind3(), "Probe.three() missing 3 required positional arguments: 'first', 'second', and 'third'"),
    (lambda c, p: p.bind3("a"), "Probe.three() missing 2 required positional arguments: 'second' and 'third'"),
    (lambda c, p: p.bind3(second="b"), "Probe.three() missing 2 required positional arguments: 'first' and 'third'"),
    # Keywords are checked in the order given, before anything is missing.
    (lambda c, p: p.bind3("a", first="x", bogus=1), "Probe.three() got multiple values for argument 'first'"),
    (lambda c, p: p.bind3("a", bogus=1, first="x"), "Probe.three() got an unexpected keyword argument 'bogus'"),
    # The count comes before the keywords.
    (lambda c, p: p.bind1("a", "b", bogus=1), "Probe.one() takes 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(pelorin_remote, probe, call, message):
    with pytest.raises(TypeError) as caught:
        call(pelorin_remote.connect, probe)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


CONVERSION_ERRORS = [
    (lambda c, p: c(1, "t"), "url", "int"),
    (lambda c, p: c("ws://h", None), "auth_token", "NoneType"),
    (lambda c, p: c(url=b"ws://h", auth_token="t"), "url", "bytes"),
    # Converted in parameter order, whatever the order of the keywords.
    (lambda c, p: c(auth_token=2.5, url=[]), "url", "list"),
    (lambda c, p: p.bind3("a", "b", Unnamed()), "third", "<failed to extract type name>"),
    (lambda c, p: p.bind1(first=Text.mro), "first", "builtin_function_or_method"),
]


@pytest.mark.parametrize("call, parameter, type_name", CONVERSION_ERRORS)
def test_conversion_errors_name_the_parameter_and_chain_the_cause(pelorin_remote, probe, call, parameter,
                                                                    type_name):
    with pytest.raises(TypeError) as caught:
        call(pelorin_remote.connect, probe)
    conversion = f"'{type_name}' object cannot be converted to 'str'"
    assert str(caught.value) == f"argument '{parameter}': {conversion}"
    cause = caught.value.__cause__
    assert type(cause) is TypeError and str(cause) == conversion
    assert caught.value.__suppress_context__


def test_texts_are_taken_as_utf8(probe):
    assert probe.bind3("ascii", "é€😀", "") == ("ascii", "é€😀", "")
    assert probe.bind3(third="c", first="a", second="b") == ("a", "b", "c")
    assert probe.bind1(Text("subclass")) == ("subclass",)
    assert type(probe.bind1(Text("subclass"))[0]) is str
    assert probe.bind0() == ()


def test_a_lone_surrogate_raises_the_interpreters_encode_error(pelorin_remote, probe):
    with pytest.raises(UnicodeEncodeError) as caught:
        pelorin_remote.connect("ws://h\udc80", "t")
    assert caught.value.encoding == "utf-8"
    assert "surrogates not allowed" in str(caught.value)
    with pytest.raises(UnicodeEncodeError):
        probe.bind1("\ud800")
