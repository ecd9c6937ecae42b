"""Native calls and coroutines, repeated many times, keep no references and no memory.

Each case warms up, notes the reference counts of its argument objects and the resident set
size, makes 100,000 more calls and checks that both came back.
"""

import gc
import os
import sys
import warnings
import weakref

import pytest

TESTEXT_DIR = os.environ.get("QM_TESTEXT_DIR")
if not TESTEXT_DIR:
    pytest.skip("QM_TESTEXT_DIR is not set (scripts/test.sh builds the test extension)", allow_module_level=True)
sys.path.insert(0, TESTEXT_DIR)
import _qm_testext as t  # noqa: E402

CALLS = 100_000
WARM_UP = 2_000
RSS_TOLERANCE = 2 * 1024 * 1024
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE_SIZE


def drive(coro):
    """Runs a coroutine that never suspends to its end, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("the coroutine suspended")


def expect(exc_type, call):
    try:
        call()
    except exc_type:
        return
    raise AssertionError(f"{exc_type.__name__} not raised")


class Payload:
    """An argument whose reference count only this test changes."""


def read_frame_then_close(coro):
    assert coro.cr_frame is not None
    coro.close()


def refusing_metaclass(name, bases, namespace, **kwds):
    raise TypeError(name)


class Hooked:
    def __init_subclass__(cls, **kwds):
        super().__init_subclass__()


class Manager:
    def __init__(self, value, suppress=False):
        self.value, self.suppress = value, suppress

    def __enter__(self):
        return self.value

    def __exit__(self, exc_type, exc, tb):
        return self.suppress


class EnterOnly:
    def __enter__(self):
        return self


def cases():
    a, b, c, d, extra = Payload(), Payload(), Payload(), Payload(), Payload()
    manager, suppressing, enter_only = Manager(a), Manager(a, suppress=True), EnterOnly()
    # Traceback entries and coroutine frames hold the module's globals.
    module_globals = vars(t)
    # Keywords that are not the interned parameter names.
    key, count = "".join(["ke", "y"]), "".join(["co", "unt"])
    counter = t.Counter(a)
    counter_sub = t.SubCounter(1)
    return {
        "positional": (lambda: t.two(a, b), [a, b]),
        "defaults": (lambda: t.defaults(a), [a]),
        "keywords": (lambda: t.kwonly(a, b=b, c=c), [a, b, c]),
        "keywords for positional parameters": (lambda: t.defaults(a, c=c), [a, c]),
        "keywords for positional parameters by dict": (lambda: t.Counter(**{count: a}), [a]),
        "keywords by dict": (lambda: t.varargs_kwonly(a, b, **{key: c}), [a, b, c]),
        "varargs and kwargs": (lambda: t.everything(a, b, c, extra, d=d, other=extra), [a, b, c, d, extra]),
        "method": (lambda: counter.value(), [a, counter]),
        "classmethod and init": (lambda: t.Counter.make(a), [a]),
        "class call": (lambda: t.Record(a, size=b), [a, b]),
        "class call refused": (lambda: expect(TypeError, lambda: t.Counter(a, b)), [a, b]),
        "property": (lambda: counter.current, [a, counter]),
        "super": (lambda: t.SubCounter(1).value(), []),
        "super on an instance kept": (lambda: counter_sub.value(), [counter_sub]),
        "keyword vectorcall": (lambda: t.call_with_keywords(t.kwonly, a, b), [a, b]),
        "keyword vectorcall refused": (
            lambda: expect(TypeError, lambda: t.call_with_keywords(t.two, a, b)), [a, b]
        ),
        "global lookup": (lambda: t.read_global(), []),
        "missing global": (lambda: expect(NameError, t.read_missing_global), []),
        "raise": (lambda: expect(ValueError, lambda: t.fail_with(ValueError(a))), [a]),
        "missing argument": (lambda: expect(TypeError, lambda: t.many(a, b)), [a, b]),
        "unexpected keyword": (lambda: expect(TypeError, lambda: t.spelled(a, gamma=b, gamm=c)), [a, b, c]),
        "multiple values": (lambda: expect(TypeError, lambda: t.defaults(a, b, b=c)), [a, b, c]),
        "too many positional": (lambda: expect(TypeError, lambda: t.kwonly(a, b, c=c)), [a, b, c]),
        "coroutine": (lambda: drive(t.double_async([a])), [a]),
        "coroutine by await iterator": (lambda: expect(StopIteration, t.double_async([a]).__await__().__next__), [a]),
        "coroutine raising": (lambda: expect(KeyError, lambda: drive(t.fail_async(KeyError(a)))), [a]),
        "coroutine closed unstarted": (lambda: t.double_async([a]).close(), [a]),
        "coroutine thrown into": (lambda: expect(KeyError, lambda: t.double_async([a]).throw(KeyError(b))), [a, b]),
        "coroutine method": (lambda: drive(counter.fetch()), [a, counter]),
        "local function": (lambda: t.make_adder(a), [a]),
        "raise through nested native calls": (
            lambda: expect(ValueError, lambda: t.relay(t.relay, t.fail_with, ValueError(a))),
            [a, module_globals],
        ),
        "raise from a method": (
            lambda: expect(KeyError, lambda: counter.fail(KeyError(a))),
            [a, counter, module_globals],
        ),
        "coroutine raising through a native call": (
            lambda: expect(KeyError, lambda: drive(t.relay_async(t.fail_with, KeyError(a)))),
            [a, module_globals],
        ),
        "stop iteration thrown into a coroutine": (
            lambda: expect((RuntimeError, StopIteration), lambda: t.double_async(a).throw(StopIteration(b))),
            [a, b, module_globals],
        ),
        "coroutine frame": (lambda: read_frame_then_close(t.double_async(a)), [a, module_globals]),
        "with statement": (lambda: t.with_block(manager, t.one), [a, manager]),
        "with statement, block raising": (
            lambda: expect(KeyError, lambda: t.with_block(manager, lambda v: t.fail_with(KeyError(v)))),
            [a, manager, module_globals],
        ),
        "with statement, exception suppressed": (
            lambda: t.with_block(suppressing, lambda v: t.fail_with(KeyError(v))),
            [a, suppressing, module_globals],
        ),
        "with statement, no __exit__": (
            lambda: expect((TypeError, AttributeError), lambda: t.with_block(enter_only, t.one)),
            [enter_only],
        ),
    }


def class_statement_cases():
    a, b = Payload(), Payload()
    # The class statements read `value` from their module namespace; each class keeps it.
    module = {"__name__": "m", "value": a}
    return {
        "in a function": (lambda: t.run_class_statement(module, (Hooked,), {"k": b}, True), [a, b]),
        "at module level": (lambda: t.run_class_statement(module, (Payload,), {}), [a]),
        "failing": (
            lambda: expect(TypeError, lambda: t.run_class_statement(module, (), {"metaclass": refusing_metaclass})),
            [a],
        ),
    }


def assert_repeated_calls_keep_nothing(call, objects, runs=1):
    """`runs` > 1: a leak grows the resident set in every run, the allocator settling only once."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(WARM_UP):
            call()
        gc.collect()
        refs_before = [sys.getrefcount(o) for o in objects]
        growths = []
        for _ in range(runs):
            rss_before = rss()
            for _ in range(CALLS):
                call()
            gc.collect()
            growths.append(rss() - rss_before)
        refs_after = [sys.getrefcount(o) for o in objects]
    assert refs_after == refs_before
    # AddressSanitizer holds freed memory in quarantine, so the resident set says nothing there.
    if not os.environ.get("QM_SANITIZED"):
        assert min(growths) < RSS_TOLERANCE, f"resident set grew by {growths} bytes"


@pytest.mark.parametrize("name", list(cases()))
def test_repeated_calls_keep_nothing(name):
    assert_repeated_calls_keep_nothing(*cases()[name])


@pytest.mark.parametrize("name", list(class_statement_cases()))
def test_repeated_class_statements_keep_nothing(name):
    # Each statement makes and drops a class with its functions and cells; on 3.13 the allocator
    # settles only after many of them.
    assert_repeated_calls_keep_nothing(*class_statement_cases()[name], runs=2)


def test_dropped_unstarted_coroutines_free_their_arguments():
    payload = Payload()
    before = sys.getrefcount(payload)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(CALLS // 10):
            t.double_async([payload])
        gc.collect()
    assert sys.getrefcount(payload) == before


def test_reference_cycles_are_collected():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fn = t.make_fresh()
        fn.self = fn  # through the function's __dict__
        adder = t.make_adder(None)
        adder.__closure__[0].cell_contents = adder  # through a closure cell
        box = []
        coro = t.double_async(box)
        box.append(coro)  # through a coroutine's arguments
        refs = [weakref.ref(o) for o in (fn, adder, coro)]
        del fn, adder, box, coro
        gc.collect()
    assert [r() for r in refs] == [None, None, None]


def python_init(self, name, size=0):
    self.name, self.size = name, size


def test_paths_past_the_caches_keep_nothing(monkeypatch):
    """The generic paths taken where a cache may not answer: defaults in a dict with a key that is not a str,
    a class whose __init__ is no longer native, a module namespace with a key that is not a str."""
    a, b = Payload(), Payload()
    monkeypatch.setattr(t.kwonly_defaults, "__kwdefaults__", {"b": a, 0: "a key that is not a str"})
    assert_repeated_calls_keep_nothing(lambda: t.kwonly_defaults(b, c=b), [a, b])
    monkeypatch.setattr(t.Record, "__init__", python_init)
    assert_repeated_calls_keep_nothing(lambda: t.Record(a, size=b), [a, b])
    monkeypatch.setitem(vars(t), "VALUE", a)
    monkeypatch.setitem(vars(t), 0, "a key that is not a str")
    assert_repeated_calls_keep_nothing(t.read_global, [a])
