"""Tracebacks, coroutine states and code objects of native functions, next to the same `def`s.

Each native function of the test extension `_qm_testext` used here has a Python twin below with
the same name and signature; an exception raised through either must leave the same traceback
names, and a coroutine of either must go through the same inspect states.
"""

import inspect
import os
import sys
import traceback
import types
import warnings

import pytest

TESTEXT_DIR = os.environ.get("QM_TESTEXT_DIR")
if not TESTEXT_DIR:
    pytest.skip("QM_TESTEXT_DIR is not set (scripts/test.sh builds the test extension)", allow_module_level=True)
sys.path.insert(0, TESTEXT_DIR)
import _qm_testext as t  # noqa: E402

PY311 = sys.version_info >= (3, 11)


# Python twins of the native functions.


def fail_with(exc):
    raise exc


def relay(fn, *args):
    return fn(*args)


async def fail_async(exc):
    raise exc


async def relay_async(fn, *args):
    return fn(*args)


async def double_async(x: int) -> int:
    return x * 2


class Counter:
    def __init__(self, count: int) -> None:
        self.count = count

    def value(self):
        return self.count

    def fail(self, exc):
        raise exc


class SubCounter(Counter):
    def value(self):
        return super().value() + 100


twins = types.SimpleNamespace(
    fail_with=fail_with, relay=relay, fail_async=fail_async, relay_async=relay_async,
    double_async=double_async, Counter=Counter, SubCounter=SubCounter,
)


def drive(coro):
    """Runs a coroutine that never suspends to its end, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("the coroutine suspended")


def raise_from_python(exc):
    raise exc


async def awaiting(ns, exc):
    return await ns.relay_async(ns.fail_with, exc)


def entries(exc, skip=1):
    """(name, qualified name) of each traceback entry, without the first `skip` (the test's own frame)."""
    names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    qualnames = [frame.f_code.co_qualname if PY311 else None for frame, _ in traceback.walk_tb(exc.__traceback__)]
    return list(zip(names, qualnames))[skip:]


def raised(call, ns):
    """What `call(ns)` raised: type, text, traceback entries, and the same for its cause and context."""
    try:
        call(ns)
    except BaseException as exc:  # noqa: BLE001 - the exception is the observation
        linked = [(type(e), str(e), entries(e, skip=0)) if e else None for e in (exc.__cause__, exc.__context__)]
        return (type(exc), str(exc), entries(exc), *linked)
    raise AssertionError("nothing raised")


# -- A: traceback entries ---------------------------------------------------------------------

RAISES = {
    "function": lambda ns: ns.fail_with(ValueError("v")),
    "method": lambda ns: ns.Counter(1).fail(KeyError("k")),
    "method through the class": lambda ns: ns.Counter.fail(ns.Counter(1), KeyError("k")),
    "method using super": lambda ns: ns.SubCounter.value(object()),
    "nested native calls": lambda ns: ns.relay(ns.relay, ns.fail_with, ValueError("v")),
    "through a native call into python": lambda ns: ns.relay(raise_from_python, LookupError("l")),
    "error of a call made by the body": lambda ns: ns.relay(len, 5),
    "argument binding": lambda ns: ns.relay(ns.fail_with),
    "binding of the outer call": lambda ns: ns.fail_with(),
    "coroutine": lambda ns: drive(ns.fail_async(KeyError("k"))),
    "coroutine through a native call": lambda ns: drive(ns.relay_async(ns.fail_with, ValueError("v"))),
    "awaited coroutine": lambda ns: drive(awaiting(ns, ValueError("v"))),
    "coroutine by its await iterator": lambda ns: next(ns.fail_async(KeyError("k")).__await__()),
    "stop iteration from a coroutine": lambda ns: drive(ns.fail_async(StopIteration(5))),
    "coroutine driven from a native call": lambda ns: ns.relay(drive, ns.fail_async(KeyError("k"))),
    "throw into an unstarted coroutine": lambda ns: ns.double_async(1).throw(KeyError("k")),
    "throw stop iteration into an unstarted coroutine": lambda ns: ns.double_async(1).throw(StopIteration(5)),
}


@pytest.mark.parametrize("call", RAISES.values(), ids=RAISES.keys())
def test_traceback_names_native_functions_like_defs(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert raised(call, t) == raised(call, twins)


def test_traceback_entry_points_at_the_module_file_and_first_line():
    with pytest.raises(KeyError) as info:
        t.Counter(1).fail(KeyError("k"))
    (entry,) = traceback.extract_tb(info.value.__traceback__)[1:]
    code = t.Counter.fail.__code__
    assert (entry.name, entry.filename, entry.lineno) == ("fail", t.__file__, code.co_firstlineno)
    assert code.co_filename == t.__file__
    frame = list(traceback.walk_tb(info.value.__traceback__))[-1][0]
    assert frame.f_globals is t.__dict__
    # Tools that read the locals of each entry (pytest looks for __tracebackhide__) find none.
    assert frame.f_locals == {}
    assert "".join(traceback.format_exception(info.value)).endswith("KeyError: 'k'\n")


def test_traceback_entries_alive_together_have_frames_of_their_own():
    # Tracebacks of one function that are alive at the same time never share a frame, and a
    # frame freed by an earlier traceback looks as it did.
    def fail():
        try:
            t.fail_with(ValueError("v"))
        except ValueError as e:
            return e

    def last_frame(exc):
        return list(traceback.walk_tb(exc.__traceback__))[-1][0]

    fail()  # an earlier traceback, gone
    kept = [fail() for _ in range(3)]
    frames = [last_frame(e) for e in kept]
    assert len({id(frame) for frame in frames}) == 3
    for frame in frames:
        assert (frame.f_code.co_name, frame.f_globals, frame.f_locals) == ("fail_with", t.__dict__, {})
        assert frame.f_lineno == t.fail_with.__code__.co_firstlineno
        if PY311:
            assert frame.f_back is None


def test_traceback_entries_keep_the_exception_as_raised():
    cause = OSError("cause")
    exc = ValueError("v")
    exc.__cause__ = cause
    with pytest.raises(ValueError) as info:
        t.relay(t.fail_with, exc)
    assert info.value is exc and exc.__cause__ is cause and exc.__context__ is None
    assert [name for name, _ in entries(exc)] == ["relay", "fail_with"]


# -- B: coroutine states and attributes -------------------------------------------------------


def observed(ns, finish):
    """inspect's state and the cr_* attributes of a coroutine: created, inside its body, after `finish`."""
    seen = []

    def look():
        seen.append(state_of(coro))
        return "result"

    coro = ns.relay_async(look)
    seen.append(state_of(coro))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            finish(coro)
        except (StopIteration, KeyError):
            pass
    seen.append(state_of(coro))
    return seen


def state_of(coro):
    state, frame = inspect.getcoroutinestate(coro), coro.cr_frame
    return (
        state,
        coro.cr_running,
        coro.cr_await,
        getattr(coro, "cr_suspended", "absent"),
        type(frame),
        frame is coro.cr_frame,
        None if frame is None else frame.f_code.co_name,
        # What inspect reads on 3.10 for a coroutine that has not started.
        frame.f_lasti if state == inspect.CORO_CREATED and not PY311 else None,
    )


FINISH = {
    "run to the end": lambda coro: coro.send(None),
    "awaited": lambda coro: next(coro.__await__()),
    "closed before starting": lambda coro: coro.close(),
    "thrown into before starting": lambda coro: coro.throw(KeyError("k")),
}


@pytest.mark.parametrize("finish", FINISH.values(), ids=FINISH.keys())
def test_coroutine_states_like_async_def(finish):
    assert observed(t, finish) == observed(twins, finish)


def test_coroutine_goes_created_running_closed():
    seen = observed(t, FINISH["run to the end"])
    assert [s[0] for s in seen] == [inspect.CORO_CREATED, inspect.CORO_RUNNING, inspect.CORO_CLOSED]
    assert [s[4] for s in seen] == [types.FrameType, types.FrameType, type(None)]


def test_coroutine_attributes():
    coro = t.double_async(2)
    assert coro.cr_code is t.double_async.__code__
    assert coro.cr_await is None and coro.cr_origin is None
    frame = coro.cr_frame
    assert frame.f_globals is t.__dict__ and frame.f_back is None and frame.f_locals == {}
    coro.close()
    assert coro.cr_frame is None and coro.cr_code is t.double_async.__code__


def test_cr_suspended_exists_where_the_interpreter_has_it():
    native, python = t.double_async(1), double_async(1)
    try:
        assert hasattr(native, "cr_suspended") == hasattr(python, "cr_suspended") == PY311
    finally:
        native.close()
        python.close()


# -- C: throw into a coroutine, and a cleared coroutine ----------------------------------------


def steps_outcome(coro, steps):
    seen = []
    for step in steps:
        try:
            seen.append(("ok", step(coro)))
        except StopIteration as exc:
            seen.append(("stop", exc.value, [n for n, _ in entries(exc)]))
        except BaseException as exc:  # noqa: BLE001 - the exception is the observation
            seen.append((type(exc), str(exc), [n for n, _ in entries(exc)],
                         type(exc.__cause__), type(exc.__context__)))
    return seen


class StopSubclass(StopIteration):
    pass


def throw(make):
    """Throws a new exception from `make` (an exception keeps its traceback between runs)."""
    return lambda c: c.throw(make())


def send(c):
    return c.send(None)


THROWS = {
    "stop iteration instance before starting": [throw(lambda: StopIteration(5)), send],
    "stop iteration class before starting": [lambda c: c.throw(StopIteration), send],
    "stop iteration subclass before starting": [throw(lambda: StopSubclass(5)), send],
    "stop iteration after finishing": [send, throw(lambda: StopIteration(5))],
    "stop iteration after closing": [lambda c: c.close(), throw(lambda: StopIteration(5))],
    "stop async iteration before starting": [throw(StopAsyncIteration), send],
    "generator exit before starting": [throw(GeneratorExit), send],
}


@pytest.mark.parametrize("steps", THROWS.values(), ids=THROWS.keys())
def test_throw_like_async_def(steps):
    assert steps_outcome(t.double_async(3), steps) == steps_outcome(double_async(3), steps)


def cleared_coroutine():
    coro = t.double_async(3)
    awaiter = coro.__await__()
    t.gc_clear(coro)
    return coro, awaiter


CLEARED = {
    "repr": lambda c, a: repr(c).startswith("<coroutine object at 0x"),
    "name": lambda c, a: (c.__name__, c.__qualname__),
    "code and frame": lambda c, a: (c.cr_code, c.cr_frame, c.cr_running),
    "state": lambda c, a: inspect.getcoroutinestate(c),
    "send": lambda c, a: c.send(None),
    "await iterator": lambda c, a: next(a),
    "throw": lambda c, a: c.throw(KeyError("k")),
    "close": lambda c, a: c.close(),
    "cleared await iterator": lambda c, a: t.gc_clear(a) or next(a),
    "cleared await iterator send": lambda c, a: t.gc_clear(a) or a.send(None),
    "cleared await iterator throw": lambda c, a: t.gc_clear(a) or a.throw(KeyError("k")),
    "cleared await iterator close": lambda c, a: t.gc_clear(a) or a.close(),
}

CLEARED_EXPECTED = {
    "repr": ("ok", True),
    "name": ("ok", (None, None)),
    "code and frame": ("ok", (None, None, False)),
    "state": ("ok", inspect.CORO_CLOSED),
    "send": (RuntimeError, "cannot run a coroutine cleared by the garbage collector"),
    "await iterator": (RuntimeError, "cannot run a coroutine cleared by the garbage collector"),
    "throw": (RuntimeError, "cannot reuse already awaited coroutine"),
    "close": ("ok", None),
    "cleared await iterator": (RuntimeError, "cannot run a coroutine cleared by the garbage collector"),
    "cleared await iterator send": (RuntimeError, "cannot run a coroutine cleared by the garbage collector"),
    "cleared await iterator throw": (RuntimeError, "cannot run a coroutine cleared by the garbage collector"),
    "cleared await iterator close": (RuntimeError, "cannot run a coroutine cleared by the garbage collector"),
}


@pytest.mark.parametrize("name", CLEARED)
def test_cleared_coroutine_is_safe(name):
    coro, awaiter = cleared_coroutine()
    try:
        outcome = ("ok", CLEARED[name](coro, awaiter))
    except Exception as exc:  # noqa: BLE001 - the exception is the observation
        outcome = (type(exc), str(exc))
    assert outcome == CLEARED_EXPECTED[name]


def test_coroutine_of_a_cleared_function_does_not_run():
    fn = t.make_fresh_async()
    coro = fn(1)
    t.gc_clear(fn)
    assert repr(coro).startswith("<coroutine object at 0x")
    assert (coro.__name__, coro.cr_code, coro.cr_frame) == (None, None, None)
    with pytest.raises(RuntimeError, match="cleared by the garbage collector"):
        coro.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del coro  # no "never awaited" warning from a function without a name


# -- D: methods that use super() -------------------------------------------------------------


def test_method_using_super_has_the_class_cell_as_free_variable():
    native, python = t.SubCounter.value, SubCounter.value
    attrs = ("co_flags", "co_freevars", "co_cellvars", "co_nlocals", "co_varnames", "co_argcount")
    assert {a: getattr(native.__code__, a) for a in attrs} == {a: getattr(python.__code__, a) for a in attrs}
    assert native.__code__.co_freevars == ("__class__",)
    assert len(native.__closure__) == len(native.__code__.co_freevars) == 1
    assert native.__closure__[0].cell_contents is t.SubCounter
    assert inspect.signature(native) == inspect.signature(python)
    # The code and closure agree, as the function type checks it.
    types.FunctionType(native.__code__, {}, "value", None, native.__closure__)
    # Methods without the cell keep no free variables.
    assert t.Counter.value.__code__.co_freevars == Counter.value.__code__.co_freevars == ()


@pytest.mark.parametrize(
    "changes",
    [{"co_freevars": ("__class__",)}, {"co_freevars": ()}, {"co_name": "other"}, {"co_flags": 0x3}],
    ids=["same free variables", "no free variables", "name", "flags"],
)
def test_code_replace_of_a_method_using_super(changes):
    code = t.SubCounter.value.__code__
    replaced = code.replace(**changes)
    for attr, value in changes.items():
        assert getattr(replaced, attr) == value
    assert replaced.co_varnames == code.co_varnames and replaced.co_nlocals == code.co_nlocals
    assert t.SubCounter(3).value() == SubCounter(3).value() == 103
