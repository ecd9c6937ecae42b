"""The native runtime seen from Python, through the test-only extension `_qm_testext`.

Most checks compare a native function with a plain `def` of the same signature: whatever
the interpreter does for the `def` (binding, error texts, introspection), the native
function has to do too.
"""

import asyncio
import collections.abc
import dataclasses
import functools
import gc
import inspect
import io
import operator
import os
import sys
import textwrap
import traceback
import types
import typing
import warnings

import pytest

TESTEXT_DIR = os.environ.get("QM_TESTEXT_DIR")
if not TESTEXT_DIR:
    pytest.skip("QM_TESTEXT_DIR is not set (scripts/test.sh builds the test extension)", allow_module_level=True)
sys.path.insert(0, TESTEXT_DIR)
import _qm_testext as t  # noqa: E402

PY313 = sys.version_info >= (3, 13)


# Python twins of the test extension's functions: same names, same signatures, each
# returning its arguments in code-object order as the native bodies do.


def everything(a, b: int = 2, /, c=3, *args, d, e: str = "e", **kwargs) -> tuple:
    "Binds every kind of parameter."
    return (a, b, c, d, e, args, kwargs)


def one(a):
    return (a,)


def two(a, b):
    return a


def many(a, b, c, d):
    return (a, b, c, d)


def posonly(a, b, /):
    return (a, b)


def posonly_kwargs(a, /, **kw):
    return (a, kw)


def defaults(a, b=1, c=2):
    return (a, b, c)


def kwonly(a, *, b, c):
    return a


def kwonly_defaults(a, *, b=1, c):
    return (a, b, c)


def varargs_kwonly(*args, key):
    return (key, args)


def spelled(xy, *, gamma, alpha=1):
    return (xy, gamma, alpha)


def nothing():
    return None


async def double_async(x: int) -> int:
    return x * 2


class Counter:
    def __init__(self, count: int) -> None:
        self.count = count

    def value(self):
        return self.count


def outcome(call):
    """What a call did: ("ok", result) or (exception type, message)."""
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - the exception is the observation
        return (type(exc), str(exc))


# -- signatures and code objects ------------------------------------------------------------

SIGNATURE_TWINS = ["everything", "one", "two", "many", "posonly", "posonly_kwargs", "defaults", "kwonly",
                   "kwonly_defaults", "varargs_kwonly", "spelled", "nothing", "double_async"]


@pytest.mark.parametrize("name", SIGNATURE_TWINS)
def test_signature_matches_the_def(name):
    native, python = getattr(t, name), globals()[name]
    sig, expected = inspect.signature(native), inspect.signature(python)
    assert sig == expected
    assert [(p.name, p.kind, p.default, p.annotation) for p in sig.parameters.values()] == [
        (p.name, p.kind, p.default, p.annotation) for p in expected.parameters.values()
    ]
    assert sig.return_annotation == expected.return_annotation


def test_signature_objects_are_the_definition_time_objects():
    sig = inspect.signature(t.everything)
    assert str(sig) == "(a, b: int = 2, /, c=3, *args, d, e: str = 'e', **kwargs) -> tuple"
    assert sig.parameters["b"].annotation is int
    assert sig.parameters["e"].annotation is str
    assert sig.return_annotation is tuple
    assert t.everything.__defaults__ == (2, 3)
    assert t.everything.__kwdefaults__ == {"e": "e"}
    assert t.everything.__annotations__ == {"b": int, "e": str, "return": tuple}
    assert typing.get_type_hints(t.everything) == {"b": int, "e": str, "return": tuple}
    # Functions without defaults or annotations: None, None and an empty dict, as for a def.
    assert (t.two.__defaults__, t.two.__kwdefaults__, t.two.__annotations__) == (None, None, {})


@pytest.mark.parametrize("name", SIGNATURE_TWINS)
def test_code_object_matches_the_def(name):
    code, expected = getattr(t, name).__code__, globals()[name].__code__
    assert isinstance(code, types.CodeType)
    for attr in ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_varnames", "co_nlocals", "co_name"):
        assert getattr(code, attr) == getattr(expected, attr), attr
    if sys.version_info >= (3, 11):
        assert code.co_qualname == expected.co_qualname


def test_code_flags_match_the_def():
    flags = {name: getattr(t, name).__code__.co_flags for name in SIGNATURE_TWINS}
    assert flags == {name: globals()[name].__code__.co_flags for name in SIGNATURE_TWINS}


def test_code_flags_of_a_local_function_with_a_closure():
    adder = t.make_adder(10)
    assert adder(5) == 15
    assert adder.__qualname__ == "make_adder.<locals>.adder"
    assert [c.cell_contents for c in adder.__closure__] == [10]
    code = adder.__code__
    assert not code.co_flags & (inspect.CO_GENERATOR | inspect.CO_COROUTINE | inspect.CO_VARARGS)
    assert code.co_flags & (inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS) == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert code.co_varnames == ("x",)


# -- function attributes ----------------------------------------------------------------------


def test_identity_attributes():
    f = t.everything
    assert type(f).__name__ == "function"
    assert (f.__name__, f.__qualname__, f.__module__) == ("everything", "everything", "_qm_testext")
    assert f.__doc__ == "Binds every kind of parameter."
    assert f.__globals__ is t.__dict__
    assert f.__closure__ is None
    assert f.__dict__ == {}
    assert repr(f).startswith("<function everything at 0x")
    assert t.Counter.value.__qualname__ == "Counter.value"
    assert t.Counter.value.__module__ == "_qm_testext"
    # A function, not a builtin: inspect.isroutine is what FastAPI asks first.
    assert inspect.isroutine(f)
    assert not inspect.isbuiltin(f)
    for hidden in ("__signature__", "__text_signature__", "__wrapped__"):
        assert not hasattr(f, hidden)
    for read_only in ("__globals__", "__code__", "__closure__", "__builtins__"):
        with pytest.raises(AttributeError):
            setattr(t.make_fresh(), read_only, None)


def fresh(a, b=1, *, c=2):
    return (a, b, c)


# (description, change applied to the function, call made afterwards)
ATTRIBUTE_CHANGES = [
    ("rename", lambda f: setattr(f, "__name__", "other"), lambda f: f.__name__),
    ("name not str", lambda f: setattr(f, "__name__", 1), lambda f: f.__name__),
    ("qualname used in messages", lambda f: setattr(f, "__qualname__", "Renamed.f"), lambda f: f()),
    ("qualname not str", lambda f: setattr(f, "__qualname__", None), lambda f: f.__qualname__),
    ("delete qualname", lambda f: delattr(f, "__qualname__"), lambda f: f.__qualname__),
    ("defaults replaced", lambda f: setattr(f, "__defaults__", (10, 20)), lambda f: f()),
    ("defaults removed", lambda f: setattr(f, "__defaults__", None), lambda f: f(1)),
    ("defaults deleted", lambda f: delattr(f, "__defaults__"), lambda f: f(1)),
    ("defaults not tuple", lambda f: setattr(f, "__defaults__", [1]), lambda f: f(1)),
    ("kwdefaults replaced", lambda f: setattr(f, "__kwdefaults__", {"c": 9}), lambda f: f(1)),
    ("kwdefaults removed", lambda f: setattr(f, "__kwdefaults__", None), lambda f: f(1)),
    ("kwdefaults not dict", lambda f: setattr(f, "__kwdefaults__", (1,)), lambda f: f(1)),
    # After a call has read the defaults, changes to the same dict are seen on the next call.
    ("kwdefaults changed after a call", lambda f: (f(1), f.__kwdefaults__.update(c=9)), lambda f: f(1)),
    ("kwdefault removed after a call", lambda f: (f(1), f.__kwdefaults__.pop("c")), lambda f: f(1)),
    ("kwdefaults replaced after a call", lambda f: (f(1), setattr(f, "__kwdefaults__", {"c": 8})), lambda f: f(1)),
    ("kwdefaults given a key", lambda f: (f(1), setattr(f, "__kwdefaults__", {}), f.__kwdefaults__.update(c=7)),
     lambda f: f(1)),
    ("annotations", lambda f: setattr(f, "__annotations__", {"a": int}), lambda f: str(inspect.signature(f))),
    ("annotations deleted", lambda f: delattr(f, "__annotations__"), lambda f: f.__annotations__),
    ("annotations not dict", lambda f: setattr(f, "__annotations__", 1), lambda f: f.__annotations__),
    ("doc", lambda f: setattr(f, "__doc__", "text"), lambda f: f.__doc__),
    ("doc deleted", lambda f: delattr(f, "__doc__"), lambda f: f.__doc__),
    ("module", lambda f: setattr(f, "__module__", "elsewhere"), lambda f: f.__module__),
    ("attribute", lambda f: setattr(f, "tag", 1), lambda f: (f.tag, f.__dict__)),
    ("dict replaced", lambda f: setattr(f, "__dict__", {"k": 2}), lambda f: (f.k, f.__dict__)),
    ("dict not dict", lambda f: setattr(f, "__dict__", 1), lambda f: f.__dict__),
]


@pytest.mark.parametrize("change, then", [c[1:] for c in ATTRIBUTE_CHANGES], ids=[c[0] for c in ATTRIBUTE_CHANGES])
def test_writable_attributes_behave_like_a_def(change, then):
    native = t.make_fresh()

    def python(a, b=1, *, c=2):
        return (a, b, c)

    # Same names on both sides, so that texts naming the function compare equal.
    python.__name__, python.__qualname__ = native.__name__, native.__qualname__
    assert outcome(lambda: change(native)) == outcome(lambda: change(python))
    assert outcome(lambda: then(native)) == outcome(lambda: then(python))


def test_copy_and_pickle_treat_functions_as_references():
    import copy
    import pickle

    # A def is copied as itself and pickled by its qualified name; so is a native function.
    for fn in (t.one, t.double_async, t.Counter.value):
        assert copy.copy(fn) is fn
        assert copy.deepcopy({"f": fn})["f"] is fn
        assert pickle.loads(pickle.dumps(fn)) is fn
    local = t.make_fresh()
    assert copy.deepcopy(local) is local


def test_local_functions_are_independent_objects():
    first, second = t.make_fresh(), t.make_fresh()
    first.__defaults__ = (7,)
    assert first(1) == (1, 7, 2)
    assert second(1) == (1, 1, 2)
    assert first.__qualname__ == "make_fresh.<locals>.fresh"


# -- docstrings ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj, as_written",
    [
        (lambda: t.three, "\n    Takes three.\n\n    Returns the first.\n    "),
        (lambda: t.Counter.value, "\n        The count.\n\n        Read from the instance.\n        "),
        (lambda: t.Counter, "\n    Counts.\n    "),
    ],
    ids=["function", "method", "class"],
)
def test_multiline_docstring_layout(obj, as_written):
    doc = obj().__doc__
    if PY313:
        # 3.13 drops the line feed and the indentation before the first text only.
        assert doc == as_written.lstrip("\n").lstrip(" ")
    else:
        assert doc == as_written


def test_docstring_starting_on_the_first_line_is_kept():
    assert t.many.__doc__ == "Takes four.\n\n    Returns them all.\n    "
    assert t.everything.__doc__ == "Binds every kind of parameter."
    assert t.nothing.__doc__ is None
    assert t.Point.total.__doc__ is None


# -- argument binding ---------------------------------------------------------------------------

# (function name, positional arguments, keyword arguments)
CALLS = [
    ("one", (), {}),
    ("one", (1,), {}),
    ("one", (1, 2), {}),
    ("one", (), {"a": 1}),
    ("one", (), {"b": 1}),
    ("one", (1,), {"a": 2}),
    ("one", (), {"a": 1, "b": 2}),
    ("two", (1,), {}),
    ("two", (1, 2, 3), {}),
    ("two", (), {"b": 2}),
    ("many", (), {}),
    ("many", (1,), {}),
    ("many", (1, 2), {}),
    ("many", (1, 2, 3), {}),
    ("many", (1, 2, 3, 4, 5), {}),
    ("many", (1,), {"d": 4}),
    ("many", (), {"d": 4, "c": 3, "b": 2, "a": 1}),
    ("posonly", (1, 2), {}),
    ("posonly", (), {"a": 1, "b": 2}),
    ("posonly", (1,), {"b": 2}),
    ("posonly", (1, 2, 3), {}),
    ("posonly_kwargs", (1,), {"a": 2}),
    ("posonly_kwargs", (), {"a": 1}),
    ("posonly_kwargs", (1, 2), {}),
    ("defaults", (), {}),
    ("defaults", (1,), {}),
    ("defaults", (1,), {"c": 5}),
    ("defaults", (1, 2), {"b": 3}),
    ("defaults", (1, 2, 3), {"d": 1}),
    ("defaults", (1, 2, 3, 4), {}),
    ("defaults", (1, 2, 3, 4), {"c": 1}),
    ("defaults", (1, 2, 3, 4, 5), {"x": 1}),
    ("kwonly", (1,), {}),
    ("kwonly", (1,), {"b": 2, "c": 3}),
    ("kwonly", (1, 2, 3), {}),
    ("kwonly", (1, 2), {"b": 1}),
    ("kwonly", (1, 2), {"b": 1, "c": 2}),
    ("kwonly_defaults", (1,), {}),
    ("kwonly_defaults", (1,), {"c": 3}),
    ("kwonly_defaults", (1, 2), {"c": 3}),
    ("varargs_kwonly", (), {}),
    ("varargs_kwonly", (1, 2), {"key": 3}),
    ("varargs_kwonly", (), {"key": 1, "args": 2}),
    ("everything", (), {}),
    ("everything", (1,), {}),
    ("everything", (1,), {"d": 4}),
    ("everything", (1, 2, 3, 4, 5), {"d": 6, "f": 7}),
    ("everything", (1,), {"b": 2, "d": 1}),
    ("everything", (1,), {"c": 5, "d": 1, "e": "x"}),
    ("everything", (1, 2, 3), {"c": 4, "d": 1}),
    ("nothing", (), {}),
    ("nothing", (1,), {}),
    ("nothing", (), {"x": 1}),
    # 3.13 suggests the closest parameter name for a mistyped keyword.
    ("spelled", (1,), {"gamm": 1}),
    ("spelled", (1,), {"gamma": 1, "alph": 2}),
    ("spelled", (1,), {"gamma": 1, "x": 2}),
    ("spelled", (), {"xyz": 1, "gamma": 1}),
    ("spelled", (1,), {"gamma": 1, "a": 2}),
    ("spelled", (1,), {"gamma": 1, "zzzzz": 2}),
]


@pytest.mark.parametrize("name, args, kwargs", CALLS)
def test_binding_matches_the_def(name, args, kwargs):
    native, python = getattr(t, name), globals()[name]
    assert outcome(lambda: native(*args, **kwargs)) == outcome(lambda: python(*args, **kwargs))


def test_binding_through_direct_keyword_calls():
    # Literal keywords reach the function through vectorcall with interned names.
    assert t.everything(1, 2, 3, 4, d=5, e="f", g=6) == (1, 2, 3, 5, "f", (4,), {"g": 6})
    assert t.kwonly_defaults(0, c=3) == (0, 1, 3)
    assert t.defaults(1, c=3) == (1, 1, 3)
    assert t.defaults(c=3, a=1, b=2) == (1, 2, 3)
    # A keyword built at run time is equal to the parameter name but not the same object.
    key, count = "".join(["ke", "y"]), "".join(["co", "unt"])
    assert t.varargs_kwonly(**{key: 1}) == (1, ())
    assert t.Counter(**{count: 4}).value() == 4


@pytest.mark.parametrize(
    "call",
    [
        lambda C: C(),
        lambda C: C(1, 2),
        lambda C: C(count=1, extra=2),
        lambda C: C(1).value(2),
        lambda C: C.value(),
    ],
)
def test_method_binding_errors_name_the_method(call):
    assert outcome(lambda: call(t.Counter)) == outcome(lambda: call(Counter))


# -- globals --------------------------------------------------------------------------------


def test_missing_global_raises_name_error_like_a_def():
    def read_missing_global():
        return NOT_THERE  # noqa: F821

    with pytest.raises(NameError) as native:
        t.read_missing_global()
    with pytest.raises(NameError) as python:
        read_missing_global()
    assert str(native.value) == str(python.value) == "name 'NOT_THERE' is not defined"
    assert native.value.name == python.value.name == "NOT_THERE"


def test_globals_are_looked_up_at_each_call(monkeypatch):
    assert t.read_global() == 1
    monkeypatch.setattr(t, "VALUE", 2)
    assert t.read_global() == 2
    # Without a module variable the builtins are consulted, also at call time.
    monkeypatch.delattr(t, "VALUE")
    with pytest.raises(NameError, match="name 'VALUE' is not defined"):
        t.read_global()
    import builtins

    monkeypatch.setattr(builtins, "VALUE", 3, raising=False)
    assert t.read_global() == 3


def test_repeated_global_lookups_see_every_change(monkeypatch):
    import builtins

    monkeypatch.delattr(t, "VALUE")
    monkeypatch.setattr(builtins, "VALUE", "builtin", raising=False)
    assert [t.read_global(), t.read_global()] == ["builtin", "builtin"]
    monkeypatch.setattr(builtins, "VALUE", "changed builtin")
    assert t.read_global() == "changed builtin"
    # A module variable made later hides the builtin, and uncovers it again when deleted.
    monkeypatch.setattr(t, "VALUE", "module", raising=False)
    assert [t.read_global(), t.read_global()] == ["module", "module"]
    monkeypatch.delattr(t, "VALUE")
    assert t.read_global() == "changed builtin"
    monkeypatch.delattr(builtins, "VALUE")
    with pytest.raises(NameError):
        t.read_global()



def attribute_outcome(read, obj):
    try:
        return ("value", read(obj))
    except Exception as e:
        return ("raised", type(e), e.args, getattr(e, "name", None), getattr(e, "obj", None))


def test_repeated_property_reads_see_every_change():
    # The verb calls a property's getter directly while the class is unchanged: every change
    # to the class, its bases or the property is seen, as by the interpreter's getattr.
    reference = operator.attrgetter("value")

    class Base:
        @property
        def value(self):
            return "base"

    class Holder(Base):
        pass

    holder = Holder()
    steps = [
        lambda: None,
        lambda: setattr(Base, "value", property(lambda self: "replaced")),
        lambda: Base.value.__init__(lambda self: "re-initialised"),
        lambda: setattr(Holder, "value", property(lambda self: "own")),
        lambda: delattr(Holder, "value"),
        lambda: delattr(Base, "value"),
        lambda: holder.__dict__.update(value="instance"),
        lambda: setattr(Base, "value", property(lambda self: "over the instance")),
        lambda: setattr(Base, "value", property(None)),
        lambda: setattr(Base, "value", type("Prop", (property,), {})(lambda self: "subclass")),
        lambda: setattr(Base, "value", functools.cached_property(lambda self: "cached")),
    ]
    for step in steps:
        step()
        for _ in range(2):
            assert attribute_outcome(t.read_value, holder) == attribute_outcome(reference, holder)


def test_repeated_reads_through_getattr_see_every_change():
    # On a class with __getattr__ the verb runs the instance lookup and then __getattr__, as
    # the interpreter's slot does; every change to the class or the instance is seen.
    reference = operator.attrgetter("value")

    class Base:
        def __getattr__(self, name):
            return f"getattr {name}"

    class Holder(Base):
        pass

    def fail(self):
        raise AttributeError("from the property")

    def refuse(self, name):
        raise AttributeError(f"no {name}")

    holder = Holder()
    steps = [
        lambda: None,
        lambda: holder.__dict__.update(value="instance"),
        lambda: holder.__dict__.pop("value"),
        lambda: setattr(Base, "value", "class attribute"),
        lambda: setattr(Base, "value", property(fail)),
        lambda: setattr(Base, "value", property(lambda self: "property")),
        lambda: delattr(Base, "value"),
        lambda: setattr(Base, "__getattr__", lambda self, name: f"replaced {name}"),
        lambda: setattr(Holder, "__getattr__", staticmethod(lambda name: f"static {name}")),
        lambda: setattr(Holder, "__getattr__", refuse),
        lambda: setattr(Holder, "__getattribute__", lambda self, name: f"getattribute {name}"),
        lambda: delattr(Holder, "__getattribute__"),
        lambda: delattr(Holder, "__getattr__"),
        lambda: delattr(Base, "__getattr__"),
        lambda: setattr(Base, "__getattr__", dict.get),
    ]
    for step in steps:
        step()
        for _ in range(2):
            assert attribute_outcome(t.read_value, holder) == attribute_outcome(reference, holder)


class SameHashAsValue:
    # A key that collides with "value" in a dict, so looking "value" up compares with it.
    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return hash("value")

    def __eq__(self, other):
        raise self.error


class LoudDict(dict):
    # The generic lookup reads a dict subclass as a dict: neither method is used.
    def __getitem__(self, key):
        return "from __getitem__"

    def __missing__(self, key):
        return "from __missing__"


def holder_class(kind):
    # A class whose instances keep "value" in their __dict__: with __getattr__ (a miss falls
    # back to it) or plain (a miss is the generic AttributeError; the long name shows where the
    # interpreter cuts it in the message).
    if kind == "getattr":
        class Holder:
            def __getattr__(self, name):
                return f"getattr {name}"
        return Holder
    return type("Holder" + "_long" * 30, (), {})


@pytest.mark.parametrize("kind", ["getattr", "plain"])
def test_reads_of_names_the_class_lacks_see_the_instance_dict(kind):
    # A name the class does not have is read from the instance's __dict__ (then __getattr__):
    # a replaced __dict__, a dict subclass, a key whose __eq__ raises, a name the class gains
    # and a class without __dict__ all read as the interpreter's getattr reads them.
    reference = operator.attrgetter("value")
    Holder = holder_class(kind)

    class Slotted:
        __slots__ = ()

        def __getattr__(self, name):
            return f"slotted {name}"

    holder, slotted = Holder(), Slotted()
    steps = [
        lambda: None,
        lambda: setattr(holder, "__dict__", {"value": "replaced dict"}),
        lambda: setattr(holder, "__dict__", LoudDict(value="dict subclass")),
        lambda: setattr(holder, "__dict__", LoudDict()),
        lambda: setattr(holder, "__dict__", {SameHashAsValue(AttributeError("from __eq__")): 1}),
        lambda: setattr(holder, "__dict__", {SameHashAsValue(ValueError("from __eq__")): 1}),
        lambda: setattr(holder, "__dict__", {}),
        lambda: setattr(Holder, "value", "class attribute"),
        lambda: holder.__dict__.update(value="instance over the class attribute"),
        lambda: setattr(Holder, "value", property(lambda self: "property over the instance")),
        lambda: delattr(Holder, "value"),
    ]
    for step in steps:
        step()
        for obj in (holder, slotted, holder):
            assert attribute_outcome(t.read_value, obj) == attribute_outcome(reference, obj)


class NamedStr(str):
    pass


@pytest.mark.parametrize("kind", ["getattr", "plain"])
def test_reads_of_names_the_class_lacks_check_the_remembered_dict_entry(kind):
    # The read first tries the entry where the name stood in the first dict read (the second
    # one here); dicts whose second entry is something else, or nothing, read as getattr does.
    reference = operator.attrgetter("value")
    Holder = holder_class(kind)

    def holder_with(entries):
        holder = Holder()
        holder.__dict__.update(entries)
        return holder

    removed = holder_with({"a": 1, "value": "removed", "b": 2})
    del removed.__dict__["value"]
    readded = holder_with({"a": 1, "value": "first", "b": 2})
    del readded.__dict__["value"]
    readded.value = "re-added at the end"
    spelled = "".join(["val", "ue"])  # equal to the name, another object
    objects = [
        holder_with({"a": 1, "value": "second entry"}),
        holder_with({"a": 1, "value": "same place, another dict"}),
        holder_with({"value": "first entry"}),
        holder_with({"a": 1, "b": 2, "value": "third entry"}),
        holder_with({"a": 1, "b": 2}),
        holder_with({"a": 1}),
        holder_with({}),
        removed,
        readded,
        holder_with({"a": 1, spelled: "key spelled at run time"}),
        holder_with({"a": 1, NamedStr("value"): "str subclass key"}),
        holder_with({"a": 1, "valuf": "same length, other text"}),
        holder_with({"a": 1, "välue": "same length, wider characters"}),
        holder_with({"a": 1, SameHashAsValue(AttributeError("from __eq__")): 1}),
        holder_with({"a": 1, "value": "second entry again"}),
    ]
    for obj in objects:
        for _ in range(2):
            assert attribute_outcome(t.read_value, obj) == attribute_outcome(reference, obj)


def store_value(obj, value):
    # A plain attribute store: once warm, the interpreter runs it through its specialised
    # instructions, which write the instance's values directly.
    obj.value = value


@pytest.mark.parametrize("kind", ["getattr", "plain"])
def test_repeated_reads_of_one_instance_dict_see_every_change(kind):
    # A read of the dict the name was last found in, unchanged since, reuses that value: every
    # way of changing the dict in between (attribute stores warm and cold, deletion, the dict's
    # own methods, a new dict in place of the old one) must be seen.
    reference = operator.attrgetter("value")
    Holder = holder_class(kind)
    holder, sharer = Holder(), Holder()

    def check(obj=holder):
        for _ in range(2):
            assert attribute_outcome(t.read_value, obj) == attribute_outcome(reference, obj)

    counter = iter(range(10**9))
    changes = [
        lambda: setattr(holder, "value", next(counter)),
        lambda: object.__setattr__(holder, "value", next(counter)),
        lambda: store_value(holder, next(counter)),
        lambda: delattr(holder, "value"),
        lambda: holder.__dict__.__setitem__("value", next(counter)),
        lambda: holder.__dict__.update(value=next(counter)),
        lambda: holder.__dict__.pop("value", None),
        lambda: holder.__dict__.setdefault("value", next(counter)),
        lambda: holder.__dict__.popitem() if holder.__dict__ else None,
        lambda: holder.__dict__.clear(),
        lambda: holder.__dict__.update({"other": 1, "value": next(counter)}),
        lambda: holder.__dict__.__ior__({"value": next(counter)}),
        # A new dict, most likely at the address the old one is freed from.
        lambda: setattr(holder, "__dict__", dict(holder.__dict__, value=next(counter))),
        lambda: setattr(sharer, "__dict__", holder.__dict__),
        lambda: setattr(sharer, "value", next(counter)),
    ]
    check()
    for change in changes * 3:
        change()
        check()
        check(sharer)
    # Stores in a loop warm the interpreter's specialised store instructions, on a fresh
    # instance (values kept inline where the interpreter does) and on one read before.
    for obj in (Holder(), holder):
        for i in range(300):
            store_value(obj, i)
            check(obj)


class DotStr(str):
    def split(self, sep=None, maxsplit=-1):
        return ["own split", sep]


def split_outcome(split, text):
    try:
        return ("value", split(text))
    except Exception as e:
        return ("raised", type(e), e.args)


def test_split_gives_a_new_list_of_the_same_parts_every_time():
    # The verb remembers the parts of recently split strings: every call still returns a new
    # list equal to str.split's, whatever the caller did to the previous one, for the same
    # object, an equal one made at run time, fresh strings that may reuse a freed address,
    # a long text, a str subclass with its own split, and something that is not a str.
    texts = ["response.success", "a..b", "", ".", "no dots", "é.ü.中文", "x" * 300 + ".y",
             DotStr("sub.class"), 7, None]
    for text in texts * 2:
        for _ in range(2):
            first = split_outcome(t.split_dots, text)
            assert first == split_outcome(operator.methodcaller("split", "."), text)
            if first[0] == "value":
                first[1].append("changed by the caller")
                assert t.split_dots(text) == text.split(".")
    for i in range(2000):
        text = "".join(["key.", str(i % 40)])  # a new object each time
        assert t.split_dots(text) == ["key", str(i % 40)]


def test_split_keeps_only_a_few_strings_alive():
    texts = ["".join(["dotted.", str(i)]) for i in range(500)]
    before = [sys.getrefcount(texts[i]) for i in range(len(texts))]
    for text in texts:
        t.split_dots(text)
        t.split_dots(text)
    del text
    kept = [i for i in range(len(texts)) if sys.getrefcount(texts[i]) != before[i]]
    assert 0 < len(kept) <= 16


def test_reads_through_getattr_on_a_settings_model():
    # Settings models define __getattr__ (for private attributes): fields come from the
    # instance, unknown names raise pydantic's AttributeError, with name and obj as getattr gives.
    import pydantic

    class Model(pydantic.BaseModel):
        value: int = 1

    for obj in (Model(), Model(value=5), Model.model_construct()):
        for _ in range(2):
            assert attribute_outcome(t.read_value, obj) == attribute_outcome(operator.attrgetter("value"), obj)

    class Other(pydantic.BaseModel):
        other: int = 1

    missing = Other()
    for _ in range(2):
        assert attribute_outcome(t.read_value, missing) == attribute_outcome(operator.attrgetter("value"), missing)


class NamedError(AttributeError):
    pass


@pytest.mark.parametrize("make_error", [
    lambda: AttributeError("plain"),
    lambda: AttributeError("named", name="other", obj=1),
    lambda: AttributeError("named only", name="other"),
    lambda: NamedError("subclass"),
    lambda: KeyError("not an attribute error"),
])
def test_property_errors_read_like_getattr(make_error):
    def fail(self):
        raise make_error()

    class Failing:
        value = property(fail)

    class Fallback:
        value = property(fail)

        def __getattr__(self, name):
            return f"fallback {name}"

    reference = operator.attrgetter("value")
    for cls in (Failing, Fallback):
        obj = cls()
        for _ in range(2):
            assert attribute_outcome(t.read_value, obj) == attribute_outcome(reference, obj), cls


# -- methods, classes, decorators ----------------------------------------------------------


def test_methods_bind_like_functions():
    c = t.Counter(5)
    method = c.value
    assert isinstance(method, types.MethodType)
    assert method.__func__ is t.Counter.__dict__["value"] is t.Counter.value
    assert method.__self__ is c
    assert method() == 5
    assert str(inspect.signature(method)) == "()"
    assert str(inspect.signature(t.Counter.value)) == "(self)"
    assert str(inspect.signature(t.Counter)) == "(count: int) -> None"
    assert t.Counter.__init__.__annotations__ == {"count": int, "return": None}
    # Looked up on the class (or with None) the descriptor gives the function itself.
    assert t.Counter.value.__get__(None, t.Counter) is t.Counter.value
    assert t.Counter.kind == "counter"
    assert (t.Counter.__module__, t.Counter.__qualname__) == ("_qm_testext", "Counter")


def test_classmethod_and_property():
    assert isinstance(t.Counter.__dict__["make"], classmethod)
    made = t.Counter.make(4)
    assert type(made) is t.Counter and made.value() == 4
    sub = t.SubCounter.make(1)
    assert type(sub) is t.SubCounter
    assert str(inspect.signature(t.Counter.make)) == "(n)"
    prop = t.Counter.__dict__["current"]
    assert isinstance(prop, property)
    assert t.Counter(3).current == 3
    with pytest.raises(AttributeError):
        t.Counter(3).current = 4


def test_super_through_the_class_cell():
    assert t.SubCounter(3).value() == 103
    (cell,) = t.SubCounter.__dict__["value"].__closure__
    assert cell.cell_contents is t.SubCounter
    # type.__new__ consumes the cell entry of the namespace.
    assert "__classcell__" not in t.SubCounter.__dict__
    assert t.SubCounter.__mro__ == (t.SubCounter, t.Counter, object)


def test_repeated_super_calls_see_every_change(monkeypatch):
    # A body's super() call reuses its previous lookup only while type(self) is unchanged:
    # other classes through the same body, replaced methods and a changed __class__ cell are
    # all seen, as super() sees them in a def.
    class PySub(t.Counter):
        def value(self):
            return super().value() + 100

    class Mid(t.Counter):
        def value(self):
            return 1

    class Native(t.SubCounter, Mid):
        pass

    class Python(PySub, Mid):
        pass

    def outcomes():
        # Native comes first and last: the next step's first call repeats the last lookup.
        pairs = [(Native, Python), (t.SubCounter, PySub), (type("N", (t.SubCounter,), {}), type("P", (PySub,), {})),
                 (Native, Python)]
        return [(outcome(lambda: n(3).value()), outcome(lambda: p(3).value())) for n, p in pairs for _ in range(2)]

    steps = [
        lambda: None,
        lambda: setattr(Mid, "value", lambda self: 7),
        lambda: setattr(Mid, "value", property(lambda self: lambda: 8)),
        lambda: setattr(Mid, "value", staticmethod(lambda: 9)),
        lambda: delattr(Mid, "value"),
        lambda: setattr(Mid, "value", None),
    ]
    for step in steps:
        step()
        for native, python in outcomes():
            assert native == python
    # The cell names another class: the search starts after that one.
    (native_cell,) = t.SubCounter.__dict__["value"].__closure__
    (python_cell,) = PySub.__dict__["value"].__closure__
    monkeypatch.setattr(native_cell, "cell_contents", t.Counter)
    monkeypatch.setattr(python_cell, "cell_contents", t.Counter)
    for _ in range(2):
        native, python = outcome(lambda: t.SubCounter(3).value()), outcome(lambda: PySub(3).value())
        assert native == python == (AttributeError, "'super' object has no attribute 'value'")


def test_dataclass_decorator_on_a_native_class():
    assert dataclasses.is_dataclass(t.Point)
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(t.Point)] == [
        ("x", int, dataclasses.MISSING),
        ("y", int, 0),
    ]
    p = t.Point(1, 2)
    assert repr(p) == "Point(x=1, y=2)"
    assert p == t.Point(x=1, y=2) and p != t.Point(1)
    assert p.total() == 3
    assert dataclasses.replace(p, y=5).total() == 6
    assert str(inspect.signature(t.Point)) == "(x: int, y: int = 0) -> None"
    assert t.Point.__annotations__ == {"x": int, "y": int}
    assert t.Point.total.__qualname__ == "Point.total"
    assert t.Point.total.__annotations__ == {"return": int}


# -- class statements -----------------------------------------------------------------------

# Python twins of the extension's module-level classes: the compiler decides what their
# namespaces hold and in which order.
CLASS_TWINS = '''
import dataclasses

class Counter:
    """
    Counts.
    """
    kind = "counter"
    def __init__(self, count: int) -> None:
        self.count = count
    async def fetch(self):
        return self.count
    def value(self):
        return self.count
    def fail(self, exc):
        raise exc
    def make(cls, n):
        return cls(n)
    make = classmethod(make)
    def current(self):
        return self.count
    current = property(current)

class SubCounter(Counter):
    def value(self):
        return super().value() + 100

@dataclasses.dataclass
class Point:
    x: int
    y: int = 0
    def total(self) -> int:
        return self.x + self.y

class Record:
    """A name and a size."""
    name: str
    size: int = 0
    def __init__(self, name, size=0):
        self.name = name
        self.size = size
        self.label = f"{name}:{size}"
'''


@pytest.fixture(scope="module")
def class_twins():
    namespace = {"__name__": "_qm_testext"}
    exec(compile(CLASS_TWINS, "<class twins>", "exec"), namespace)
    return namespace


@pytest.mark.parametrize(
    "name, static_attributes",
    [("Counter", ("count",)), ("SubCounter", ()), ("Point", ()), ("Record", ("label", "name", "size"))],
)
def test_class_namespace_order_and_static_attributes(class_twins, name, static_attributes):
    native, twin = getattr(t, name), class_twins[name]
    assert list(vars(native)) == list(vars(twin))
    if PY313:
        assert native.__static_attributes__ == twin.__static_attributes__ == static_attributes
    else:
        assert not hasattr(native, "__static_attributes__") and not hasattr(native, "__firstlineno__")


@pytest.mark.skipif(not PY313, reason="__firstlineno__ is new in 3.13")
def test_firstlineno_is_declared_or_one():
    assert (t.Record.__firstlineno__, t.Counter.__firstlineno__, t.Point.__firstlineno__) == (7, 1, 1)


# The class statement that run_class_statement runs natively.
PROBE = '''\
class Probe(*bases, **keywords):
    """Probe."""
    first: int
    attr = value
    def who(self):
        return __class__
'''
PROBE_IN_FUNCTION = "def run_class_statement(bases, keywords, value):\n" + textwrap.indent(PROBE, "    ") + (
    "    return Probe\n"
)


def run_probe(native, local, bases, keywords, value):
    """The Probe class statement, at module level or in a function, native or compiled here."""
    namespace = {"__name__": "probe_module", "__file__": "probe_module.py"}
    if native:
        namespace["value"] = value
        make = lambda: t.run_class_statement(namespace, bases, keywords, local, 2 if local else 1)  # noqa: E731
    elif local:
        exec(compile(PROBE_IN_FUNCTION, "probe_module.py", "exec"), namespace)
        make = lambda: namespace.pop("run_class_statement")(bases, keywords, value)  # noqa: E731
    else:
        namespace.update(bases=bases, keywords=keywords, value=value)
        make = lambda: (exec(compile(PROBE, "probe_module.py", "exec"), namespace), namespace["Probe"])[1]  # noqa: E731
    try:
        cls = make()
    except Exception as exc:  # noqa: BLE001 - the exception is the observation
        return ("raised", type(exc).__name__, str(exc))
    if not isinstance(cls, type):
        return ("made", cls)
    return (
        "made",
        cls.__name__,
        cls.__qualname__,
        cls.__module__,
        cls.__doc__,
        list(vars(cls)),
        cls.__dict__.get("__annotations__"),
        [c.__name__ for c in cls.__mro__],
        [(b if isinstance(b, type) else type(b)).__name__ for b in cls.__dict__.get("__orig_bases__", ())],
        type(cls).__name__,
        cls.__dict__["who"](None) is cls,
        getattr(cls, "__firstlineno__", None),
        ("bound" if namespace.get("Probe") is cls else "not bound") if not local else None,
    )


class Logged(list):
    """The events of one class statement, with objects reduced to their names."""

    def add(self, *event):
        self.append(tuple(getattr(e, "__name__", e) if isinstance(e, type) else e for e in event))


class LoggedNamespace(dict):
    def __init__(self, log, *args):
        super().__init__(*args)
        self.log = log

    def __setitem__(self, key, value):
        self.log.add("set", key)
        super().__setitem__(key, value)


class PlainMapping(collections.abc.MutableMapping):
    """A namespace that is not a dict: the body reaches it through the mapping protocol only."""

    def __init__(self, log):
        self.data, self.log = {}, log

    def __getitem__(self, key):
        self.log.add("get", key)
        return self.data[key]

    def __setitem__(self, key, value):
        self.log.add("set", key)
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


def logging_metaclass(log, namespace=LoggedNamespace, drop=(), new_class=False):
    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases, **kwds):
            log.add("prepare", name, *bases, sorted(kwds.items()))
            return namespace(log)

        def __new__(mcs, name, bases, ns, **kwds):
            log.add("new", name, *bases, list(ns), sorted(kwds.items()))
            body = {k: v for k, v in ns.items() if k not in drop}
            cls = super().__new__(mcs, name, bases, body, **kwds)
            if new_class:  # a second class from the same body: the cell holds the first
                body.pop("__classcell__", None)
                return super().__new__(mcs, name, bases, body, **kwds)
            return cls

        def __init__(cls, name, bases, ns, **kwds):
            log.add("init", name, sorted(kwds.items()))
            super().__init__(name, bases, ns)

    return Meta


def hooked_base(log):
    class Hooked:
        def __init_subclass__(cls, **kwds):
            log.add("init_subclass", cls, sorted(kwds.items()))
            super().__init_subclass__()

    return Hooked


class Named:
    def __init__(self, log):
        self.log = log

    def __set_name__(self, owner, name):
        self.log.add("set_name", owner, name)


class Entries:
    def __init__(self, log, result):
        self.log, self.result = log, result

    def __mro_entries__(self, bases):
        self.log.add("mro_entries", len(bases))
        return self.result


def metaclass_function(log):
    def make(name, bases, ns, **kwds):
        log.add("called", name, list(ns), sorted(kwds.items()))
        return f"made {name}"

    return make


def prepared_with(log, prepared):
    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases, **kwds):
            return LoggedNamespace(log, prepared)

    return Meta


class MetaA(type):
    pass


class MetaB(type):
    pass


class MetaAA(MetaA):
    pass


# Each case builds (bases, keywords, value) around one event log.
PROTOCOL_CASES = {
    "plain": lambda log: ((), {}, 1),
    "prepare, namespace order, metaclass": lambda log: ((), {"metaclass": logging_metaclass(log)}, 1),
    "keywords to prepare, new, init and init_subclass": lambda log: (
        (hooked_base(log),), {"metaclass": logging_metaclass(log), "flag": 1, "other": "x"}, 1),
    "init_subclass keywords": lambda log: ((hooked_base(log),), {"flag": True}, 1),
    "init_subclass refuses a keyword": lambda log: ((), {"flag": True}, 1),
    "set_name": lambda log: ((hooked_base(log),), {}, Named(log)),
    "mro_entries": lambda log: ((Entries(log, (hooked_base(log), MetaA("A", (), {}))), int), {}, 1),
    "mro_entries after a class": lambda log: ((int, Entries(log, (hooked_base(log),))), {}, 1),
    "mro_entries removing the base": lambda log: ((Entries(log, ()),), {}, 1),
    "mro_entries not a tuple": lambda log: ((Entries(log, [int]),), {}, 1),
    "metaclass from the first base": lambda log: ((MetaA("A", (), {}),), {}, 1),
    "most derived metaclass wins": lambda log: ((MetaA("A", (), {}), MetaAA("B", (), {})), {}, 1),
    "explicit metaclass weaker than a base's": lambda log: ((MetaAA("A", (), {}),), {"metaclass": MetaA}, 1),
    "metaclass conflict": lambda log: ((MetaA("A", (), {}), MetaB("B", (), {})), {}, 1),
    "explicit metaclass conflict": lambda log: ((MetaA("A", (), {}),), {"metaclass": MetaB}, 1),
    "metaclass that is a function": lambda log: ((int,), {"metaclass": metaclass_function(log), "k": 2}, 1),
    "prepare returns no mapping": lambda log: ((), {"metaclass": logging_metaclass(log, namespace=lambda log: 1)}, 1),
    "prepare of a function returns no mapping": lambda log: (
        (), {"metaclass": types.SimpleNamespace(__prepare__=lambda name, bases: 0)}, 1),
    "namespace that is not a dict": lambda log: ((), {"metaclass": logging_metaclass(log, namespace=PlainMapping)}, 1),
    "prepared __name__ and __annotations__": lambda log: (
        (), {"metaclass": prepared_with(log, {"__name__": "from_namespace", "__annotations__": {"pre": str}})}, 1),
    "classcell not passed on": lambda log: ((), {"metaclass": logging_metaclass(log, drop=("__classcell__",))}, 1),
    "classcell of another class": lambda log: ((), {"metaclass": logging_metaclass(log, new_class=True)}, 1),
}


@pytest.mark.parametrize("local", [False, True], ids=["module level", "in a function"])
@pytest.mark.parametrize("case", PROTOCOL_CASES.values(), ids=PROTOCOL_CASES.keys())
def test_class_protocol_like_the_statement(case, local):
    native_log, python_log = Logged(), Logged()
    native = run_probe(True, local, *case(native_log))
    python = run_probe(False, local, *case(python_log))
    assert native == python
    assert native_log == python_log


def decorated_class_statement(step):
    @step("outer")
    @step("inner")
    class Decorated(step("base"), metaclass=step("metaclass")):
        attr = step("body")

    return Decorated


def test_decorated_class_statement_evaluates_like_the_statement():
    # Decorator expressions first, then the bases and keywords, then the body; the class made
    # by the metaclass goes through the decorators bottom-up.
    def run(statement):
        log = Logged()

        def step(label):
            log.add("evaluate", label)
            if label == "base":
                return hooked_base(log)
            if label == "metaclass":
                return logging_metaclass(log)
            if label == "body":
                return label

            def decorate(cls):
                log.add("apply", label, cls.__qualname__)
                return cls

            return decorate

        cls = statement(step)
        return log, cls.__qualname__, cls.attr

    native = run(t.decorated_class_statement)
    assert native == run(decorated_class_statement)
    log = native[0]
    assert [e for e in log if e[0] in ("evaluate", "apply")] == [
        ("evaluate", "outer"),
        ("evaluate", "inner"),
        ("evaluate", "base"),
        ("evaluate", "metaclass"),
        ("evaluate", "body"),
        ("apply", "inner", "decorated_class_statement.<locals>.Decorated"),
        ("apply", "outer", "decorated_class_statement.<locals>.Decorated"),
    ]
    assert log.index(("evaluate", "metaclass")) < log.index(("evaluate", "body")) < [e[0] for e in log].index("new")


def test_class_statement_hands_no_callback_to_python(monkeypatch):
    # The body runs inside the class statement: nothing reaches Python that could run it
    # again once the statement is over (types.new_class would get it as exec_body).
    kept = []
    new_class = types.new_class

    def keeping_new_class(name, bases=(), kwds=None, exec_body=None):
        kept.append(exec_body)
        return new_class(name, bases, kwds, exec_body)

    monkeypatch.setattr(types, "new_class", keeping_new_class)
    frames, namespaces = [], []

    class Keeper(type):
        @classmethod
        def __prepare__(mcs, name, bases, **kwds):
            namespaces.append({})
            frames.append(sys._getframe(1))
            return namespaces[-1]

        def __new__(mcs, name, bases, ns, **kwds):
            frames.append(sys._getframe(1))
            return super().__new__(mcs, name, bases, ns)

    for local in (False, True):
        cls = t.run_class_statement({"__name__": "m", "value": 1}, (), {"metaclass": Keeper}, local)
        assert type(cls) is Keeper and cls.__dict__["who"](None) is cls
    assert kept == []
    # What the metaclass kept belongs to Python and stays usable after the statements: the
    # namespaces, and the frames that called the metaclass (this function's: the native
    # statement has no frame of its own).
    gc.collect()
    for ns in namespaces:
        ns["later"] = 1
        assert list(ns)[:2] == ["__module__", "__qualname__"] and ns["attr"] == 1
    assert {frame.f_code.co_name for frame in frames} == {"test_class_statement_hands_no_callback_to_python"}


@pytest.mark.parametrize("local", [False, True], ids=["module level", "in a function"])
def test_metaclass_caller_frame(local):
    # A native class statement has no Python frame of its own: the metaclass is called from
    # the Python code that runs the statements, as for a class statement in that code.
    seen = []

    class Inspecting(type):
        def __new__(mcs, name, bases, ns, **kwds):
            seen.append(sys._getframe(1).f_code.co_name)
            return super().__new__(mcs, name, bases, ns)

    t.run_class_statement({"__name__": "m", "value": 1}, (), {"metaclass": Inspecting}, local)
    namespace = {"run": t.run_class_statement, "meta": Inspecting}
    exec(compile("run({'__name__': 'm', 'value': 1}, (), {'metaclass': meta}, %r)" % local, "probe_module.py", "exec"),
         namespace)
    assert seen == ["test_metaclass_caller_frame", "<module>"]


def test_pydantic_parent_namespace_of_a_module_level_model():
    # Statements run by module-level code (as the package's modules are, under their own
    # "<module>" frame) make models that pydantic takes for module-level ones.
    pydantic = pytest.importorskip("pydantic")
    native_function = type(t.two)
    keywords = {"ignored_types": (native_function,)}
    for native in (True, False):
        namespace = {"__name__": "probe_module", "value": property(lambda self: 1)}
        if native:
            namespace.update(run=t.run_class_statement, bases=(pydantic.BaseModel,), keywords=keywords)
            exec(compile("cls = run(globals(), bases, keywords)", "probe_module.py", "exec"), namespace)
            cls = namespace["cls"]
        else:
            namespace.update(bases=(pydantic.BaseModel,), keywords=keywords)
            exec(compile(PROBE, "probe_module.py", "exec"), namespace)
            cls = namespace["Probe"]
        assert cls.__pydantic_parent_namespace__ is None
        assert list(cls.model_fields) == ["first"] and cls(first=3).first == 3


def test_class_statement_errors_leave_the_name_unbound():
    namespace = {"__name__": "m", "value": 1}
    with pytest.raises(TypeError, match="metaclass conflict"):
        t.run_class_statement(namespace, (MetaA("A", (), {}), MetaB("B", (), {})), {})
    assert "Probe" not in namespace


def test_lru_cache():
    cached = functools.lru_cache(maxsize=None)(t.one)
    assert cached(1) == (1,) and cached(1) == (1,) and cached(a=2) == (2,)
    info = cached.cache_info()
    assert (info.hits, info.misses) == (1, 2)
    assert cached.__wrapped__ is t.one
    assert (cached.__name__, cached.__qualname__, cached.__module__) == ("one", "one", "_qm_testext")
    assert str(inspect.signature(cached)) == "(a)"


def test_wraps_copies_the_metadata():
    native = t.make_fresh()
    native.tag = "kept"

    @functools.wraps(native)
    def wrapper(*args, **kwargs):
        return native(*args, **kwargs)

    assert wrapper.__wrapped__ is native
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
        "fresh",
        "make_fresh.<locals>.fresh",
        "_qm_testext",
        None,
    )
    assert wrapper.tag == "kept"
    assert inspect.signature(wrapper) == inspect.signature(native)
    assert wrapper(1, c=3) == (1, 1, 3)

    wrapped_doc = functools.wraps(t.everything)(lambda: None)
    assert wrapped_doc.__doc__ == "Binds every kind of parameter."
    assert wrapped_doc.__annotations__ == t.everything.__annotations__


def test_partial_signature():
    assert str(inspect.signature(functools.partial(t.many, 1, 2))) == "(c, d)"
    assert functools.partial(t.many, 1, 2)(3, d=4) == (1, 2, 3, 4)


# -- with statements --------------------------------------------------------------------------


def with_block(manager, block):
    with manager as value:
        block(value)


def with_no_target(manager, block):
    with manager:
        block()


class Stop(BaseException):
    pass


def describe(exc):
    """An exception reduced to what two runs of a statement can share."""
    if exc is None:
        return None
    return (type(exc).__name__, str(exc), describe(exc.__context__))


class Manager:
    """Logs what the statement does with it: the value __enter__ gives and what __exit__ gets."""

    def __init__(self, log, exit_result=None, exit_raises=None):
        self.log, self.exit_result, self.exit_raises = log, exit_result, exit_raises

    def __enter__(self):
        self.log.append(("enter",))
        return "value"

    def __exit__(self, exc_type, exc, tb):
        self.log.append((
            "exit",
            exc_type,
            describe(exc),
            tb is (exc.__traceback__ if exc is not None else None),
            sys.exc_info()[1] is exc,
        ))
        if self.exit_raises is not None:
            raise self.exit_raises
        return self.exit_result


class Falsy:
    def __bool__(self):
        return False


class Truthy:
    def __bool__(self):
        return True


class FailingBool:
    def __bool__(self):
        raise ValueError("no truth value")


def logging_descriptor(log, label, result=None):
    class Descriptor:
        def __get__(self, obj, owner=None):
            log.append(("get", label, type(obj).__name__, owner.__name__))

            def method(*args):
                log.append((label, len(args)))
                return result

            return method

    return Descriptor()


def manager_classes(log):
    """Managers of every shape the statement treats differently, each made by log -> manager."""

    class Descriptors:
        __enter__ = logging_descriptor(log, "enter", "described")
        __exit__ = logging_descriptor(log, "exit")

    class StaticAndClass:
        __enter__ = staticmethod(lambda: log.append(("static enter",)) or "static")
        __exit__ = classmethod(lambda cls, *args: log.append(("class exit", cls.__name__, len(args))))

    class CallableAttributes:
        # Objects without __get__: called as they are, without the manager.
        class Recorder:
            def __init__(self, label):
                self.label = label

            def __call__(self, *args):
                log.append((self.label, len(args)))
                return True

        __enter__ = Recorder("enter")
        __exit__ = Recorder("exit")

    class EnterOnly:
        def __enter__(self):
            log.append(("enter",))

    class ExitOnly:
        def __exit__(self, *args):
            log.append(("exit",))

    class Neither:
        pass

    class OnTheInstance:
        def __init__(self):
            self.__enter__ = lambda: log.append(("instance enter",))
            self.__exit__ = lambda *args: log.append(("instance exit",))

    class ThroughGetattr:
        def __getattr__(self, name):
            log.append(("getattr", name))
            return lambda *args: None

    class EnterProperty:
        @property
        def __enter__(self):
            raise AttributeError("from the property")

        def __exit__(self, *args):
            log.append(("exit",))

    class ExitProperty:
        def __enter__(self):
            log.append(("enter",))

        @property
        def __exit__(self):
            log.append(("exit property",))
            raise LookupError("from the property")

    class EnterRaises(Manager):
        def __enter__(self):
            raise KeyError("enter")

    return {
        "plain": Manager(log),
        "exit result falsy": Manager(log, exit_result=Falsy()),
        "exit result truthy": Manager(log, exit_result=Truthy()),
        "exit result without truth value": Manager(log, exit_result=FailingBool()),
        "exit raises": Manager(log, exit_raises=RuntimeError("in exit")),
        "descriptors": Descriptors(),
        "staticmethod and classmethod": StaticAndClass(),
        "callable attributes": CallableAttributes(),
        "enter only": EnterOnly(),
        "exit only": ExitOnly(),
        "neither": Neither(),
        "methods on the instance": OnTheInstance(),
        "methods through __getattr__": ThroughGetattr(),
        "enter property raises": EnterProperty(),
        "exit property raises": ExitProperty(),
        "enter raises": EnterRaises(log),
        "C methods": io.StringIO("text"),
    }


BLOCK_OUTCOMES = {
    "returns": None,
    "raises": lambda: ValueError("in the block"),
    "raises a BaseException": lambda: Stop("stop"),
}


def run_with(statement, manager_name, block_outcome, target=True):
    log = []
    manager = manager_classes(log)[manager_name]
    make_error = BLOCK_OUTCOMES[block_outcome]
    raised = make_error() if make_error else None

    def block(*value):
        log.append(("block", *(v if v is None or isinstance(v, str) else type(v).__name__ for v in value)))
        if raised is not None:
            raise raised

    try:
        statement(manager, block)
        result = ("completed",)
    except BaseException as exc:  # noqa: BLE001 - the exception is the observation
        result = ("raised", describe(exc), exc is raised)
    return log, result


@pytest.mark.parametrize("block_outcome", BLOCK_OUTCOMES)
@pytest.mark.parametrize("manager_name", list(manager_classes([])))
def test_with_statement_like_the_statement(manager_name, block_outcome):
    assert run_with(t.with_block, manager_name, block_outcome) == run_with(with_block, manager_name, block_outcome)
    assert run_with(t.with_no_target, manager_name, block_outcome) == run_with(
        with_no_target, manager_name, block_outcome
    )


def test_with_statement_errors_of_this_version():
    # The interpreter's own texts: AttributeError naming the method on 3.10, TypeError after.
    outcomes = {name: run_with(t.with_block, name, "returns")[1] for name in ("enter only", "exit only", "neither")}
    if sys.version_info >= (3, 11):
        protocol = "object does not support the context manager protocol"
        assert outcomes == {
            "enter only": ("raised", ("TypeError", f"'EnterOnly' {protocol} (missed __exit__ method)", None), False),
            "exit only": ("raised", ("TypeError", f"'ExitOnly' {protocol}", None), False),
            "neither": ("raised", ("TypeError", f"'Neither' {protocol}", None), False),
        }
    else:
        assert outcomes == {
            "enter only": ("raised", ("AttributeError", "__exit__", None), False),
            "exit only": ("raised", ("AttributeError", "__enter__", None), False),
            "neither": ("raised", ("AttributeError", "__enter__", None), False),
        }


# -- coroutine functions and coroutines ----------------------------------------------------


def test_coroutine_function_detection():
    c_instance = t.Counter(1)
    for fn in (t.double_async, t.fail_async, t.Counter.fetch, c_instance.fetch, functools.partial(t.double_async, 1)):
        assert inspect.iscoroutinefunction(fn), fn
        assert asyncio.iscoroutinefunction(fn), fn
    for fn in (t.two, t.everything, t.Counter.value, c_instance.value, t.make_fresh()):
        assert not inspect.iscoroutinefunction(fn), fn
        assert not asyncio.iscoroutinefunction(fn), fn
    assert t.double_async.__code__.co_flags & inspect.CO_COROUTINE
    assert not t.double_async.__code__.co_flags & (inspect.CO_GENERATOR | inspect.CO_ASYNC_GENERATOR)
    assert not inspect.isgeneratorfunction(t.double_async)
    assert not inspect.isasyncgenfunction(t.double_async)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="inspect.markcoroutinefunction is new in 3.12")
def test_markcoroutinefunction_sets_a_marker():
    fn = t.make_fresh()
    assert inspect.markcoroutinefunction(fn) is fn
    assert inspect.iscoroutinefunction(fn)


def test_coroutine_object_protocols():
    coro = t.double_async(3)
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert isinstance(coro, collections.abc.Awaitable)
        assert isinstance(coro, typing.Coroutine)
        assert asyncio.iscoroutine(coro)
        assert inspect.isawaitable(coro)
        assert (coro.__name__, coro.__qualname__) == ("double_async", "double_async")
        assert coro.cr_code is t.double_async.__code__
        assert coro.cr_running is False
        assert repr(coro).startswith("<coroutine object double_async at 0x")
        awaiter = coro.__await__()
        assert not isinstance(awaiter, type(coro))
        assert iter(awaiter) is awaiter
        for absent in ("__aenter__", "__exit__", "__enter__"):
            assert not hasattr(coro, absent)
    finally:
        coro.close()


def test_asyncio_run_and_await_inside_python_coroutine():
    assert asyncio.run(t.double_async(3)) == 6

    async def outer():
        first = await t.double_async(4)
        method = await t.Counter(7).fetch()
        gathered = await asyncio.gather(t.double_async(1), t.double_async(x=2))
        task = await asyncio.wait_for(asyncio.ensure_future(t.double_async(5)), timeout=5)
        return first, method, gathered, task

    assert asyncio.run(outer()) == (8, 7, [2, 4], 10)


def test_exceptions_from_async_bodies():
    boom = ValueError("boom")
    with pytest.raises(ValueError) as info:
        asyncio.run(t.fail_async(boom))
    assert info.value is boom

    async def outer():
        try:
            await t.fail_async(KeyError("k"))
        except KeyError as exc:
            return exc.args

    assert asyncio.run(outer()) == ("k",)
    # Binding errors happen at the call, before any coroutine exists, as for an async def.
    assert outcome(lambda: t.double_async()) == outcome(lambda: double_async())


@pytest.mark.parametrize("value, args", [(None, ()), (5, (5,)), ((1, 2), ((1, 2),))])
def test_finished_coroutine_stops_like_async_def(value, args):
    async def returns(v):
        return v

    for coro in (t.relay_async(lambda: value), returns(value)):
        with pytest.raises(StopIteration) as done:
            coro.send(None)
        assert done.value.args == args and done.value.value == value



@pytest.mark.parametrize("value", [None, 5, (1, 2)])
def test_finishing_inside_an_except_block_chains_like_async_def(value):
    async def returns(v):
        return v

    def context(coro):
        try:
            raise KeyError("being handled")
        except KeyError:
            try:
                coro.send(None)
            except StopIteration as done:
                return done.value, type(done.__context__)

    assert context(t.relay_async(lambda: value)) == context(returns(value))

def test_stop_iteration_inside_a_coroutine_becomes_runtime_error():
    async def fail_async(exc):
        raise exc

    results = []
    for fn in (t.fail_async, fail_async):
        stop = StopIteration(5)
        with pytest.raises(RuntimeError) as info:
            fn(stop).send(None)
        results.append((str(info.value), info.value.__cause__ is stop))
    assert results[0] == results[1] == ("coroutine raised StopIteration", True)


def test_coroutine_finishing_with_none_stops_like_async_def():
    async def relay_async(fn, *args):
        return fn(*args)

    def stop(coro):
        with pytest.raises(StopIteration) as info:
            coro.send(None)
        return info.value.args, info.value.value

    for result in (None, 5, (1, 2)):
        assert stop(t.relay_async(lambda r=result: r)) == stop(relay_async(lambda r=result: r))
    assert stop(t.relay_async(lambda: None)) == ((), None)


def drive(coro, steps):
    """Runs the steps against a coroutine; records each outcome, StopIteration by its value."""
    seen = []
    for step in steps:
        try:
            seen.append(("ok", step(coro)))
        except StopIteration as exc:
            seen.append(("stop", exc.value))
        except BaseException as exc:  # noqa: BLE001 - GeneratorExit is an outcome too
            seen.append((type(exc), str(exc)))
    return seen


def send(value):
    return lambda c: c.send(value)


def throw(*args):
    return lambda c: c.throw(*args)


def close(c):
    return c.close()


def await_next(c):
    return next(c.__await__())


COROUTINE_STEPS = {
    "send twice": [send(None), send(None)],
    "send value first": [send(1), send(None), send(None)],
    "throw instance": [throw(ValueError("x")), send(None)],
    "throw class": [throw(KeyError), send(None)],
    "throw generator exit": [throw(GeneratorExit)],
    "throw after done": [send(None), throw(KeyError("k"))],
    "throw after close": [close, throw(KeyError("k"))],
    "throw no argument": [throw(), send(None)],
    "throw non exception": [throw(1), send(None)],
    "throw instance and value": [throw(ValueError("a"), "b"), send(None)],
    "throw bad traceback": [throw(ValueError, None, 5), send(None)],
    "throw too many": [throw(ValueError, None, None, None), send(None)],
    "close then send": [close, send(None)],
    "close twice": [send(None), close, close],
    "await iterator": [await_next, await_next],
}


@pytest.mark.parametrize("steps", COROUTINE_STEPS.values(), ids=COROUTINE_STEPS.keys())
def test_coroutine_send_throw_close_like_async_def(steps):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        native = drive(t.double_async(3), steps)
        python = drive(double_async(3), steps)
    assert native == python


@pytest.mark.parametrize(
    "args, deprecated",
    [((ValueError("x"),), False), ((ValueError, ValueError("x")), sys.version_info >= (3, 12))],
    ids=["one argument", "three-argument form"],
)
def test_coroutine_throw_warnings_like_async_def(args, deprecated):
    def warned(coro):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(ValueError):
                coro.throw(*args)
        return [w.category for w in caught]

    assert warned(t.double_async(1)) == warned(double_async(1)) == ([DeprecationWarning] if deprecated else [])


def test_unawaited_coroutine_warns():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = t.double_async(1)
        del coro
        gc.collect()
        closed = t.double_async(1)
        closed.close()
        del closed
        finished = t.double_async(1)
        with pytest.raises(StopIteration):
            finished.send(None)
        del finished
        gc.collect()
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert messages == ["coroutine 'double_async' was never awaited"]


# -- import statements ----------------------------------------------------------------------


def python_namespace(statement, package=None):
    ns = {"__name__": package or "_qm_scratch", "__package__": package}
    exec(statement, ns)  # the interpreter's own statement, for comparison
    ns.pop("__builtins__")
    return ns


def import_outcome(run):
    try:
        return ("ok", run())
    except ImportError as exc:
        return (type(exc), str(exc), exc.name, exc.path, getattr(exc, "name_from", None),
                traceback.format_exception_only(type(exc), exc))


@pytest.mark.parametrize(
    "dotted, asname",
    [("os", None), ("os.path", None), ("xml.dom.minidom", None), ("os.path", "p"), ("xml.dom.minidom", "md"),
     ("email.mime.text", "text")],
)
def test_import_binds_like_the_statement(dotted, asname):
    statement = f"import {dotted}" + (f" as {asname}" if asname else "")
    assert t.run_import(dotted, asname) == python_namespace(statement)


@pytest.mark.parametrize("dotted", ["qm_no_such_module", "os.nope", "json.nope", "qm_no_such_module.sub"])
def test_import_of_a_missing_module(dotted):
    native = outcome(lambda: t.run_import(dotted))
    assert native == outcome(lambda: python_namespace(f"import {dotted}"))
    assert native[0] is ModuleNotFoundError


@pytest.mark.parametrize(
    "module, name, level, package",
    [
        ("collections", "OrderedDict", 0, None),
        ("collections", "abc", 0, None),
        ("importlib", "machinery", 0, None),
        ("json", "nope", 0, None),
        ("os", "pathh", 0, None),
        ("decoder", "JSONDecoder", 1, "json"),
        ("", "decoder", 1, "json"),
        ("charset", "Charset", 2, "email.mime"),
        ("decoder", "nope", 1, "json"),
        ("x", "y", 1, None),
        ("x", "y", 3, "email.mime"),
    ],
)
def test_from_import_like_the_statement(module, name, level, package):
    statement = f"from {'.' * level}{module} import {name}"
    assert import_outcome(lambda: t.run_from_import(module, name, level, package)) == import_outcome(
        lambda: python_namespace(statement, package)
    )


@pytest.fixture
def scratch_packages(tmp_path, monkeypatch):
    """A directory on sys.path for packages made by a test; their modules are dropped afterwards."""
    monkeypatch.syspath_prepend(str(tmp_path))
    before = set(sys.modules)
    yield tmp_path
    for name in set(sys.modules) - before:
        del sys.modules[name]


def test_from_import_falls_back_to_the_registered_submodule(scratch_packages):
    pkg = scratch_packages / "qm_rt_fallback"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "sub.py").write_text("")
    import qm_rt_fallback.sub

    # The parent lost the attribute (as during a circular import); sys.modules still has it.
    del qm_rt_fallback.sub
    assert t.run_from_import("qm_rt_fallback", "sub")["sub"] is sys.modules["qm_rt_fallback.sub"]
    assert python_namespace("from qm_rt_fallback import sub")["sub"] is sys.modules["qm_rt_fallback.sub"]


def test_from_import_of_a_missing_name_in_a_namespace_package(scratch_packages):
    (scratch_packages / "qm_rt_namespace").mkdir()
    assert import_outcome(lambda: t.run_from_import("qm_rt_namespace", "nope")) == import_outcome(
        lambda: python_namespace("from qm_rt_namespace import nope")
    )


def test_from_import_during_a_circular_import(scratch_packages):
    pkg = scratch_packages / "qm_rt_circular"
    pkg.mkdir()
    (pkg / "__init__.py").write_text(
        "import _qm_testext, traceback\n"
        "def attempt(run):\n"
        "    try:\n"
        "        run()\n"
        "    except ImportError as exc:\n"
        "        return (str(exc), exc.name, exc.path, traceback.format_exception_only(type(exc), exc))\n"
        "native = attempt(lambda: _qm_testext.run_from_import('qm_rt_circular', 'later'))\n"
        "def python():\n"
        "    from qm_rt_circular import later\n"
        "interpreter = attempt(python)\n"
        "later = 1\n"
    )
    import qm_rt_circular

    assert "partially initialized module 'qm_rt_circular'" in qm_rt_circular.interpreter[0]
    assert qm_rt_circular.native == qm_rt_circular.interpreter


def test_star_import_like_the_statement(scratch_packages):
    (scratch_packages / "qm_rt_public.py").write_text("a = 1\n_hidden = 2\nimport os\n")
    (scratch_packages / "qm_rt_listed.py").write_text("__all__ = ['_hidden']\na = 1\n_hidden = 2\n")
    (scratch_packages / "qm_rt_badall.py").write_text("__all__ = ['a', 1]\na = 1\n")
    for module in ("json", "qm_rt_public", "qm_rt_listed", "qm_rt_badall", "qm_rt_nonexistent"):
        assert outcome(lambda: t.run_star_import(module)) == outcome(
            lambda: python_namespace(f"from {module} import *")
        ), module
    assert set(t.run_star_import("qm_rt_public")) - {"__name__", "__package__"} == {"a", "os"}


# ---------------------------------------------------------------- calling a class


def call_outcome(call):
    """What a call gives: the instance's type and attributes, or the exception's type and text."""
    try:
        made = call()
    except Exception as e:  # noqa: BLE001 - every failure is compared
        return ("raised", type(e), str(e))
    return ("made", type(made), getattr(made, "__dict__", made))


CLASS_CALLS = {
    "positional": (lambda cls: cls(1), "Counter"),
    "keyword": (lambda cls: cls(count=2), "Counter"),
    "missing argument": (lambda cls: cls(), "Counter"),
    "too many": (lambda cls: cls(1, 2), "Counter"),
    "unexpected keyword": (lambda cls: cls(1, size=2), "Counter"),
    "by a dict": (lambda cls: cls(**{"count": 3}), "Counter"),
    "default and keyword": (lambda cls: cls("n", size=4), "Record"),
    "default": (lambda cls: cls("n"), "Record"),
    "subclass": (lambda cls: cls(5), "SubCounter"),
}


@pytest.mark.parametrize("name", list(CLASS_CALLS))
def test_calling_a_class_is_type_call(name):
    # A class whose __init__ is native is called without packing the arguments; what comes
    # out must be what type.__call__ makes of the same arguments.
    call, cls_name = CLASS_CALLS[name]
    cls = getattr(t, cls_name)
    assert call_outcome(lambda: call(cls)) == call_outcome(lambda: call(functools.partial(type.__call__, cls)))


def test_calling_a_class_follows_what_is_done_to_it_later():
    # __init__ and __new__ replaced (by Python or native functions) or removed after the class
    # statement: each call sees the class as it is then. A class statement of its own (the
    # native __init__ inherited from Counter), since a class keeps a __new__ slot once set.
    cls = t.run_class_statement({"__name__": "m", "value": 1}, (t.Counter,), {})

    def same(*args, **kwargs):
        native = call_outcome(lambda: cls(*args, **kwargs))
        assert native == call_outcome(lambda: type.__call__(cls, *args, **kwargs))
        return native

    assert same(1) == ("made", cls, {"count": 1})
    cls.__init__ = lambda self, n: setattr(self, "seen", n)
    assert same(7) == ("made", cls, {"seen": 7})
    cls.__init__ = t.make_adder  # native, but returns a function
    assert same() == ("raised", TypeError, "__init__() should return None, not 'function'")
    del cls.__init__
    assert same(9) == ("made", cls, {"count": 9})
    t.Counter.__init__, saved = object.__init__, t.Counter.__init__
    try:
        assert same()[:2] == ("made", cls)
        assert same(1) == ("raised", TypeError, "Probe() takes no arguments")
    finally:
        t.Counter.__init__ = saved
    cls.__new__ = staticmethod(lambda cls, *args: 42)
    assert same(1) == ("made", int, 42)
    # An object of another class is returned uninitialised; an instance of a subclass is
    # initialised through its own class.
    cls.__new__ = staticmethod(lambda cls, *args: object.__new__(t.SubCounter))
    assert same(8) == ("made", t.SubCounter, {})
    sub = type("Sub", (cls,), {})
    cls.__new__ = staticmethod(lambda cls, *args: object.__new__(sub))
    assert same(8) == ("made", sub, {"count": 8})
