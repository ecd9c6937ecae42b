"""A seeded random run over the runtime's caches: package calls between legal changes, native against Python twins.

    python cache_soak.py --seed N --steps M [--trace FILE] [--report-steps K] [--exclude REGEX] [--no-tamper]
                         [--every-eq]

Every step makes one change (or takes the latest one back) and then runs a few calls of package functions whose
native code goes through the runtime's caches: `t`, the error classes (made and raised), `.code`/`.msg`/`.value`
of the response codes, demo_site, the catch-all exception handler, build_final_router, register_router and
register_static_file (with a recording application), a fresh catalogue. Each call runs against the native package
and against its Python twin (twins.py), and the two outcomes must be equal: the value or the exception (type, args,
message, attributes, traceback entries with the tracer state of their frames), and what the call made happen on
the way (calls of replaced builtins, getters and descriptors, colliding keys acting on their dicts), in order.
With --every-eq every comparison with a colliding key counts too, including those that change nothing.

A change is made the same way on both sides: to the native object and to its twin, or once to what both share
(the builtins module, the enum module's descriptor, the settings object, the request classes, the collector, the
type cache). Every change can be taken back, and changes are taken back in the reverse order they were made, so
the run can go on for any number of steps. Randomness comes from one random.Random(seed) and nothing else: a seed
and a step count replay a run exactly.

Exit status: 0 when every outcome matched; 1 on the first difference (printed with the seed, the step and the
steps that led there); 2 when the harness itself fails. A crash of the interpreter is the harness's caller's
to report (run this in a subprocess); --trace FILE writes each step there as it starts, for replaying a crash.
"""

# The builtins this run replaces in the builtins module: its own code keeps using the interpreter's, bound here as
# module globals (found before builtins).
from builtins import Exception, KeyError, dict, isinstance, str  # noqa: A004

import argparse
import atexit
import builtins
import enum
import gc
import importlib
import os
import random
import re
import shlex
import shutil
import sys
import tempfile
import traceback
import types
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from twins import FakeApp, both_sides, describe, drive, twin_side  # noqa: E402

MISSING = object()


# -- what calls make happen on the way ---------------------------------------------------------------------------

# The file names the code objects of this script and of twins.py carry (as given when they were loaded).
HARNESS_FILES = {sys._getframe().f_code.co_filename, FakeApp.__init__.__code__.co_filename}


def package_side(filename):
    """Whether code of this file is package code of a side: a twin, or the harness calling native code."""
    return filename in HARNESS_FILES or filename.startswith("<twin of quillmarsh")


class Events:
    """What happened during the running call, per side: colliding keys compared, replaced builtins called, ...

    Only what the package's own code made happen is recorded: the code that compared the key or called the
    replacement is a twin function, or (for native code, which has no frame) the harness code that called into
    the package. What libraries do on the way is left out, since their own caches (functools.lru_cache in
    urllib.parse, say) make the second side's run differ from the first's."""

    def __init__(self):
        self.logs = {"native": [], "python": []}
        self.side = "native"
        # Whether every comparison with a colliding key is recorded, or only one that acts on its dict. A lookup
        # that a cache answers compares with no key; the interpreter's own lookups (3.11 on, for a dict with a key
        # that is not a str) compare every time: the count tells them apart even when the results agree.
        self.every_eq = False
        # True while a call runs: colliding keys act only then.
        self.calling = False

    def add(self, *what, depth=2):
        if package_side(sys._getframe(depth).f_code.co_filename):
            self.logs[self.side].append(what)


EVENTS = Events()


def token(obj):
    """A comparable word for an argument that a recorded call received."""
    if obj is None or type(obj) in (bool, int, str):
        return obj
    return type(obj).__qualname__


# -- replacements for builtins: they behave like the originals and record that they were called -------------------

REAL = {name: getattr(builtins, name) for name in ("isinstance", "hasattr", "str", "dict", "KeyError", "Exception")}


def recording_isinstance(obj, cls):
    EVENTS.add("isinstance", token(obj))
    return REAL["isinstance"](obj, cls)


def recording_hasattr(obj, name):
    EVENTS.add("hasattr", token(obj), name)
    return REAL["hasattr"](obj, name)


class RecordingClassMeta(type):
    """A stand-in for a builtin class: isinstance/issubclass answer for the original, calling it makes an instance
    of the original and is recorded."""

    def __instancecheck__(cls, obj):
        EVENTS.add("instancecheck", cls.__name__, token(obj))
        return REAL["isinstance"](obj, cls.__mro__[1])

    def __subclasscheck__(cls, sub):
        return issubclass(sub, cls.__mro__[1])

    def __call__(cls, *args, **kwargs):
        EVENTS.add("call", cls.__name__, *[token(a) for a in args])
        return cls.__mro__[1](*args, **kwargs)


class RecordingStr(str, metaclass=RecordingClassMeta):
    pass


class RecordingDict(dict, metaclass=RecordingClassMeta):
    pass


class Odd(Exception):
    """An exception whose str() tells a replaced `str` from the original."""


def labelled_str(label):
    """A new `str` replacement: it marks what it makes for an Odd exception, and nothing else holds it."""

    def str(obj=""):  # noqa: A001 - it stands for the builtin
        EVENTS.add("labelled str", label, token(obj))
        return f"{label}:{REAL['str'](obj)}" if type(obj) is Odd else REAL["str"](obj)

    return str


def labelled_hasattr(label):
    def hasattr(obj, name):  # noqa: A001
        EVENTS.add("labelled hasattr", label, token(obj), name)
        return REAL["hasattr"](obj, name)

    return hasattr


BUILTIN_REPLACEMENTS = {
    "isinstance": [recording_isinstance],
    "hasattr": [recording_hasattr],
    "str": [RecordingStr],
    "dict": [RecordingDict],
    # Same behaviour for a KeyError, another object; and one that no longer catches it.
    "KeyError": [(KeyError, ZeroDivisionError), (IndexError,)],
    "Exception": [(Exception,)],
}


# -- colliding keys ----------------------------------------------------------------------------------------------

class CollidingKey:
    """A dict key with the hash of `name`: looking `name` up in its dict compares with it (when the key comes first
    on the probe path), and its __eq__ records that and may act on the dict once."""

    def __init__(self, name, action, target=None, victim=None, replacement=None):
        self.name = name
        self.action = action
        self.target = target
        self.victim = victim
        self.replacement = replacement
        self.done = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not EVENTS.calling:
            # The harness's own changes and their undoing find their entries undisturbed.
            return False
        acting = self.action in ("delete", "rebind") and not self.done and self.target is not None
        if acting or EVENTS.every_eq:
            EVENTS.add("eq", self.name, self.action, token(other))
        if self.action == "raise":
            raise LookupError(f"colliding key for {self.name}")
        if acting:
            self.done = True
            if self.action == "delete":
                self.target.pop(self.victim, None)
            elif self.action == "rebind":
                self.target[self.victim] = self.replacement
        return False

    def __repr__(self):
        return f"<key colliding with {self.name!r}>"


def insert_before(d, name, key, value):
    """Puts `key` into `d` where a lookup of `name` meets it first: `name` (if present) is put back after it."""
    present = name in d
    old = d.pop(name) if present else None
    d[key] = value
    if present:
        d[name] = old


# -- mutations ---------------------------------------------------------------------------------------------------

class Mutation:
    """A change made to both sides (or once, to what they share) and taken back later."""

    shared = False
    undoable = True

    def __init__(self, label):
        self.label = label
        self.states = {}

    def apply(self, side):
        self.states[side.label if side else "shared"] = self.do(side)

    def undo(self, side):
        self.undo_with(side, self.states.pop(side.label if side else "shared"))

    def do(self, side):
        raise NotImplementedError

    def undo_with(self, side, state):
        raise NotImplementedError

    def __repr__(self):
        return self.label


class SetAttr(Mutation):
    """target.name = value; taken back to the target's own previous entry (or none)."""

    def __init__(self, label, target, name, value, shared=False, delete=False):
        super().__init__(label)
        self.target, self.name, self.value, self.shared, self.delete = target, name, value, shared, delete

    def do(self, side):
        obj = self.target(side)
        own = getattr(obj, "__dict__", {})
        old = own.get(self.name, MISSING) if isinstance(own, (dict, types.MappingProxyType)) else MISSING
        if self.delete:
            delattr(obj, self.name)
        else:
            setattr(obj, self.name, self.value(side))
        return obj, old

    def undo_with(self, side, state):
        obj, old = state
        if old is MISSING:
            if self.name in getattr(obj, "__dict__", {}):
                delattr(obj, self.name)
        else:
            setattr(obj, self.name, old)


class SetItem(Mutation):
    """d[key] = value (or del d[key]); taken back to the previous entry. The key is put where it was only if it was
    absent; an existing key keeps its place."""

    def __init__(self, label, target, key, value, shared=False, delete=False):
        super().__init__(label)
        self.target, self.key, self.value, self.shared, self.delete = target, key, value, shared, delete

    def do(self, side):
        d = self.target(side)
        old = d[self.key] if self.key in d else MISSING
        if self.delete:
            del d[self.key]
        else:
            d[self.key] = self.value(side)
        return d, old

    def undo_with(self, side, state):
        d, old = state
        if old is MISSING:
            d.pop(self.key, None)
        else:
            d[self.key] = old


class Colliding(Mutation):
    """A colliding key put before `name` in a dict that is looked up; taken back by removing it."""

    def __init__(self, label, target, name, action, victim=None, replacement=None, shared=False):
        super().__init__(label)
        self.target, self.name, self.action = target, name, action
        self.victim, self.replacement, self.shared = victim, replacement, shared

    def do(self, side):
        d = self.target(side)
        replacement = self.replacement(side) if self.replacement else None
        key = side.name(CollidingKey(self.name, self.action, d, self.victim, replacement), f"colliding key {self.label}") \
            if side else CollidingKey(self.name, self.action, d, self.victim, replacement)
        before = dict(d) if self.action in ("delete", "rebind") else None
        insert_before(d, self.name, key, "colliding key value")
        return d, key, before

    def undo_with(self, side, state):
        d, key, before = state
        del d[key]
        if before is not None:
            # What its __eq__ may have changed.
            for k, v in before.items():
                if d.get(k, MISSING) is not v:
                    d[k] = v


class Call(Mutation):
    """Changes made by functions: do(side) returns the state that undo(side, state) needs."""

    def __init__(self, label, do, undo, shared=False):
        super().__init__(label)
        self._do, self._undo, self.shared = do, undo, shared

    def do(self, side):
        return self._do(side)

    def undo_with(self, side, state):
        self._undo(side, state)


class Once(Mutation):
    """Something done once to what both sides share, with nothing to take back."""

    shared = True
    undoable = False

    def __init__(self, label, action):
        super().__init__(label)
        self.action = action

    def do(self, side):
        self.action()

    def undo_with(self, side, state):
        pass


# -- the package's objects, by side ------------------------------------------------------------------------------

FIXED_CODE_ERRORS = ["ForbiddenError", "NotFoundError", "ServerError", "GatewayError", "AuthorizationError",
                     "ConflictError"]
ERRORS_WITH_KWDEFAULTS = FIXED_CODE_ERRORS + ["RequestError", "BaseExceptionMixin", "TokenError", "HTTPError",
                                              "CustomError"]
MEMBERS = [("CustomResponseCode", "HTTP_200"), ("CustomResponseCode", "HTTP_400"), ("CustomResponseCode", "HTTP_500"),
           ("CustomErrorCode", "CAPTCHA_ERROR")]
KEYS = ["response.success", "response.error", "error.captcha.error", "error.language_not_found", "error",
        "response", "missing.key", "pydantic.anything", "", ".", "response.success.more", "qm.greeting",
        "服务器内部错误", 5, None]
LANGUAGES = ["zh-CN", "en-US", "xx", 7]

# Global names each module's functions read when they run, with what a change may bind them to.
def _settings_stub(**values):
    return types.SimpleNamespace(**values)


GLOBALS = {
    "i18n": {
        "settings": lambda s: _settings_stub(I18N_DEFAULT_LANGUAGE="en-US"),
        "KeyError": lambda s: (IndexError,),
        "isinstance": lambda s: recording_isinstance,
        "dict": lambda s: RecordingDict,
    },
    "response_code": {
        "t": lambda s: s.name(lambda key, default=None, **kw: ("translated", key), "stub t"),
    },
    "errors": {
        "ForbiddenError": lambda s: s.errors.NotFoundError,
        "CustomErrorCode": lambda s: s.response_code.CustomResponseCode,
    },
    "exception_handler": {
        # What a def statement run per call reads for the new function's __module__.
        "__name__": lambda s: "renamed.exception_handler",
        "JSONResponse": lambda s: s.name(lambda **kw: ("json response", kw), "stub JSONResponse"),
        "Exception": lambda s: (Exception,),
        "Request": lambda s: str,
        "hasattr": lambda s: recording_hasattr,
        "str": lambda s: labelled_str("module str"),
    },
    "demo_site": {
        "settings": lambda s: _settings_stub(DEMO_MODE=True, DEMO_MODE_EXCLUDE=set()),
        "errors": lambda s: types.SimpleNamespace(ForbiddenError=s.errors.ConflictError),
    },
    "registrar": {
        "settings": lambda s: _settings_stub(DEMO_MODE=True, FASTAPI_STATIC_FILES=False),
        "Depends": lambda s: s.name(lambda dependency=None, **kw: ("depends", dependency), "stub Depends"),
        "demo_site": lambda s: s.errors.ForbiddenError,
        "build_final_router": lambda s: s.name(lambda: "stub router", "stub build_final_router"),
        "UPLOAD_DIR": lambda s: UPLOAD_STANDIN,
        "StaticFiles": lambda s: s.name(lambda **kw: ("static files", sorted(kw)), "stub StaticFiles"),
    },
}

UPLOAD_STANDIN = tempfile.mkdtemp(prefix="qm-soak-upload-")
atexit.register(shutil.rmtree, UPLOAD_STANDIN, True)


def fresh_text(*parts):
    """A str made at run time: nothing else holds it, so it is freed once its holder lets it go."""
    return "".join(str(p) for p in parts)


def native_init_replacement(label):
    def __init__(self, *, msg=label, data=None, background=None, **more):
        EVENTS.add("replaced __init__", label)
        self.msg = msg
        self.data = data
        self.background = background

    return __init__


class Generator:
    """Draws the changes and calls of one run."""

    def __init__(self, rng, native, python, exclude=None):
        self.rng = rng
        # Changes whose label matches are drawn again (to look past a known difference).
        self.exclude = exclude
        self.native = native
        self.python = python
        # The settings object both sides share (a module's `settings` may be rebound meanwhile).
        self.settings = importlib.import_module("quillmarsh.core.conf").settings
        self.counter = 0
        # Live changes whose objects later changes act on, by kind.
        self.holders = []  # (mutation, "kwdefaults" | "builtins") with a per-side namespace object

    def next_id(self):
        self.counter += 1
        return self.counter

    # ---- changes ----

    def mutation(self, active):
        rng = self.rng
        kinds = [
            (8, self.m_global), (3, self.m_delete_global), (4, self.m_colliding_global), (5, self.m_builtin),
            (2, self.m_colliding_builtin), (4, self.m_module_builtins), (4, self.m_holder_store),
            (7, self.m_kwdefaults), (2, self.m_defaults), (6, self.m_class_attr), (4, self.m_init_new),
            (3, self.m_property), (2, self.m_bases), (2, self.m_class_assign), (5, self.m_enum_descriptor),
            (3, self.m_member), (3, self.m_request), (4, self.m_settings), (6, self.m_catalogue),
            (2, self.m_getattr), (2, self.m_gc), (2, self.m_type_cache),
        ]
        total = sum(w for w, _ in kinds)
        while True:
            pick = rng.uniform(0, total)
            for weight, kind in kinds:
                pick -= weight
                if pick <= 0:
                    break
            m = kind(active)
            if m is not None and not (self.exclude and self.exclude.search(m.label)):
                return m

    def m_global(self, active):
        module = self.rng.choice(sorted(GLOBALS))
        name = self.rng.choice(sorted(GLOBALS[module]))
        make = GLOBALS[module][name]
        return SetAttr(f"rebind {module}.{name}", lambda s: s.modules[module], name, make)

    def m_delete_global(self, active):
        module = self.rng.choice(sorted(GLOBALS))
        name = self.rng.choice(sorted(GLOBALS[module]) + ["__builtins__"])
        return SetAttr(f"delete {module}.{name}", lambda s: s.modules[module], name, None, delete=True)

    def m_colliding_global(self, active):
        module = self.rng.choice(sorted(GLOBALS))
        name = self.rng.choice(sorted(GLOBALS[module]))
        action = self.rng.choice(["count", "count", "rebind", "delete", "raise"])
        if action == "raise" and name.startswith("__"):
            # CPython 3.12 and 3.13 crash when a def's lookup of __name__ in its globals raises (the function
            # being made loses a reference to its code object): that is the interpreter's fault, not one to test.
            action = "count"
        make = GLOBALS[module][name]
        return Colliding(f"colliding key ({action}) for {module}.{name}", lambda s: vars(s.modules[module]), name,
                         action, victim=name, replacement=make)

    def m_builtin(self, active):
        name = self.rng.choice(sorted(BUILTIN_REPLACEMENTS))
        if name == "hasattr" and self.rng.random() < 0.3:
            return SetAttr("delete builtins.hasattr", lambda s: builtins, name, None, shared=True, delete=True)
        value = self.rng.choice(BUILTIN_REPLACEMENTS[name])
        return SetAttr(f"rebind builtins.{name} to {describe_plain(value)}", lambda s: builtins, name,
                       lambda s: value, shared=True)

    def m_colliding_builtin(self, active):
        name = self.rng.choice(["isinstance", "hasattr", "str", "dict", "KeyError"])
        return Colliding(f"colliding key (count) for builtins.{name}", lambda s: vars(builtins), name, "count",
                         shared=True)

    def m_module_builtins(self, active):
        module = self.rng.choice(["exception_handler", "exception_handler", "i18n", "registrar"])
        kind = self.rng.choice(["dict", "module", "instance"])
        n = self.next_id()
        names = ["hasattr", "str", "isinstance", "Exception"]

        def do(side):
            mod = side.modules[module]
            old = mod.__dict__.get("__builtins__", MISSING)
            if kind == "dict":
                holder = {k: REAL[k] for k in names}
                namespace = holder
            elif kind == "module":
                holder = types.ModuleType(f"qm_builtins_{n}")
                for k in names:
                    setattr(holder, k, REAL[k])
                namespace = vars(holder)
            else:
                class Namespace:
                    pass

                holder = Namespace()
                for k in names:
                    setattr(holder, k, REAL[k])
                namespace = holder.__dict__
            side.name(namespace, f"builtins namespace {n}")
            side.name(holder, f"builtins holder {n}")
            mod.__builtins__ = holder if kind == "module" else namespace
            return mod, old, holder, kind

        def undo(side, state):
            mod, old, holder, _ = state
            if old is MISSING:
                mod.__dict__.pop("__builtins__", None)
            else:
                mod.__builtins__ = old

        m = Call(f"{module}.__builtins__ = a {kind} ({n})", do, undo)
        m.holder_kind = "builtins"
        return m

    def m_holder_store(self, active):
        holders = [m for m in active if getattr(m, "holder_kind", None)]
        if not holders:
            return None
        parent = self.rng.choice(holders)
        n = self.next_id()
        if parent.holder_kind == "builtins":
            name = self.rng.choice(["str", "str", "hasattr"])
            delete = self.rng.random() < 0.15

            def value(side):
                return side.name(labelled_str(f"str {n}") if name == "str" else labelled_hasattr(f"hasattr {n}"),
                                 f"replacement {name} {n}")
        else:
            name = self.rng.choice(["msg", "msg", "data", "background", "code"])
            delete = self.rng.random() < 0.15

            def value(side):
                return fresh_text("default ", n)

        def store(side):
            holder = parent.states[side.label][2]
            kind = parent.states[side.label][3]
            if kind == "dict":
                old = holder.get(name, MISSING)
                if delete:
                    holder.pop(name, None)
                else:
                    holder[name] = value(side)
            else:
                old = holder.__dict__.get(name, MISSING)
                if delete:
                    if name in holder.__dict__:
                        delattr(holder, name)
                else:
                    setattr(holder, name, value(side))
            return holder, kind, old

        def undo(side, state):
            holder, kind, old = state
            if kind == "dict":
                if old is MISSING:
                    holder.pop(name, None)
                else:
                    holder[name] = old
            elif old is MISSING:
                if name in holder.__dict__:
                    delattr(holder, name)
            else:
                setattr(holder, name, old)

        verb = "delete" if delete else "store"
        return Call(f"{verb} {name} in the holder of [{parent.label}]", store, undo)

    def m_kwdefaults(self, active):
        cls = self.rng.choice(ERRORS_WITH_KWDEFAULTS)
        kind = self.rng.choice(["dict", "dict", "none", "partial", "instance", "colliding", "colliding", "item"])
        n = self.next_id()
        params = {"RequestError": ["code", "msg", "data", "background"], "TokenError": ["msg", "headers"],
                  "HTTPError": ["code", "msg", "headers"], "CustomError": ["error", "data", "background"]}.get(
            cls, ["msg", "data", "background"])
        victim = self.rng.choice(params)
        later = self.rng.choice(params)
        delete_item = self.rng.random() < 0.5

        def values():
            return {p: (fresh_text(p, "-", n) if p in ("msg", "data") else None) for p in params
                    if p not in ("code", "error")}

        def do(side):
            init = getattr(side.errors, cls).__dict__["__init__"]
            old = init.__kwdefaults__
            old_items = dict(old) if old is not None else None
            holder = None
            if kind == "dict":
                init.__kwdefaults__ = values()
            elif kind == "none":
                init.__kwdefaults__ = None
            elif kind == "partial":
                d = values()
                d.pop(victim, None)
                init.__kwdefaults__ = d
            elif kind == "instance":
                class Defaults:
                    pass

                holder = Defaults()
                for k, v in values().items():
                    setattr(holder, k, v)
                init.__kwdefaults__ = holder.__dict__
                side.name(holder.__dict__, f"kwdefaults namespace {n}")
            elif kind == "colliding":
                d = {}
                for p, v in values().items():
                    if p == later:
                        d[side.name(CollidingKey(later, "delete", d, victim), f"colliding key {n}")] = None
                    d[p] = v
                init.__kwdefaults__ = d
            elif kind == "item":
                if old is None:
                    raise TypeError("no keyword-only defaults to change")
                if victim in old and delete_item:
                    del old[victim]
                else:
                    old[victim] = fresh_text("item ", n)
            # The namespace object (if any) and its kind where m_holder_store looks for them.
            return init, old, holder, "instance", old_items

        def undo(side, state):
            init, old, _, _, old_items = state
            if old is not None:
                old.clear()
                old.update(old_items)
            init.__kwdefaults__ = old

        m = Call(f"{cls}.__init__.__kwdefaults__: {kind} (victim {victim}, colliding with {later}) #{n}", do, undo)
        if kind == "instance":
            m.holder_kind = "kwdefaults"
        return m

    def m_defaults(self, active):
        value = self.rng.choice([("dflt",), None, ("response.success", "fallback"), (None,), ()])

        def do(side):
            f = side.i18n.I18n.__dict__["t"]
            old = f.__defaults__
            f.__defaults__ = value
            return f, old

        def undo(side, state):
            state[0].__defaults__ = state[1]

        return Call(f"I18n.t.__defaults__ = {value!r}", do, undo)

    def m_class_attr(self, active):
        rng = self.rng
        choice = rng.randrange(5)
        if choice == 0:
            cls = rng.choice(FIXED_CODE_ERRORS + ["TokenError"])
            value = rng.choice([999, "code text", None])
            return SetAttr(f"{cls}.code = {value!r}", lambda s: getattr(s.errors, cls), "code", lambda s: value)
        if choice == 1:
            value = rng.choice([777, None])
            return SetAttr(f"BaseExceptionMixin.code = {value!r}", lambda s: s.errors.BaseExceptionMixin, "code",
                           lambda s: value)
        if choice == 2:
            cls = rng.choice(FIXED_CODE_ERRORS)
            return SetAttr(f"delete {cls}.code", lambda s: getattr(s.errors, cls), "code", None, delete=True)
        if choice == 3:
            name = rng.choice(["locales", "current_language"])
            value = {"locales": lambda s: {"en-US": {"response": {"success": "class-level"}}},
                     "current_language": lambda s: "en-US"}[name]
            return SetAttr(f"I18n.{name} = class attribute", lambda s: s.i18n.I18n, name, value)
        name = rng.choice(["locales", "current_language"])
        return SetAttr(f"delete i18n.{name}", lambda s: s.i18n.i18n, name, None, delete=True)

    def m_init_new(self, active):
        rng = self.rng
        n = self.next_id()
        choice = rng.randrange(5)
        cls = rng.choice(FIXED_CODE_ERRORS + ["RequestError", "CustomError"])
        if choice == 0:
            init = native_init_replacement(f"init {n}")
            return SetAttr(f"{cls}.__init__ = Python function #{n}", lambda s: getattr(s.errors, cls), "__init__",
                           lambda s: init)
        if choice == 1:
            init = native_init_replacement(f"base init {n}")
            return SetAttr(f"BaseExceptionMixin.__init__ = Python function #{n}", lambda s: s.errors.BaseExceptionMixin,
                           "__init__", lambda s: init)
        if choice == 2:
            def new(klass, *args, **kwargs):
                EVENTS.add("replaced __new__", klass.__name__)
                return Exception.__new__(klass, *args)

            return SetAttr(f"{cls}.__new__ = staticmethod #{n}", lambda s: getattr(s.errors, cls), "__new__",
                           lambda s: staticmethod(new))
        if choice == 3:
            return SetAttr(f"delete {cls}.__init__", lambda s: getattr(s.errors, cls), "__init__", None, delete=True)

        def i18n_init(self):
            EVENTS.add("replaced I18n.__init__")
            self.locales = {"en-US": {"response": {"success": "replaced init"}}}
            self.current_language = "en-US"

        return SetAttr(f"I18n.__init__ = Python function #{n}", lambda s: s.i18n.I18n, "__init__", lambda s: i18n_init)

    def m_property(self, active):
        rng = self.rng
        name = rng.choice(["code", "msg"])
        n = self.next_id()
        choice = rng.randrange(4)

        def getter(self):
            EVENTS.add("replaced getter", name, n)
            return (name, n, self._name_)

        if choice == 0:
            return SetAttr(f"CustomCodeBase.{name} = new property #{n}", lambda s: s.response_code.CustomCodeBase,
                           name, lambda s: property(getter))
        if choice == 1:
            def bump(side):
                # The interpreter's own attribute-read specialisation (3.12 on) keeps the getter it found until
                # the class changes: the twin's class is changed and changed back, so that the twin shows what
                # a generic read gives. The native class is left alone.
                if side.twin:
                    side.response_code.CustomCodeBase._qm_bump = None
                    del side.response_code.CustomCodeBase._qm_bump

            def do(side):
                prop = side.response_code.CustomCodeBase.__dict__[name]
                saved = (prop.fget, prop.fset, prop.fdel, prop.__doc__)
                prop.__init__(getter)
                bump(side)
                return prop, saved

            def undo(side, state):
                prop, saved = state
                prop.__init__(*saved)
                bump(side)

            return Call(f"CustomCodeBase.{name}.__init__(new getter #{n})", do, undo)
        if choice == 2:
            return SetAttr(f"delete CustomCodeBase.{name}", lambda s: s.response_code.CustomCodeBase, name, None,
                           delete=True)
        cls = rng.choice(["CustomResponseCode", "CustomErrorCode"])
        return SetAttr(f"{cls}.{name} = new property #{n}", lambda s: getattr(s.response_code, cls), name,
                       lambda s: property(getter))

    def m_bases(self, active):
        rng = self.rng
        cls = rng.choice(FIXED_CODE_ERRORS)
        n = self.next_id()
        kind = rng.choice(["extra", "sibling"])

        def do(side):
            klass = getattr(side.errors, cls)
            old = klass.__bases__
            if kind == "extra":
                def __init__(self, *, msg="extra", data=None, background=None):
                    EVENTS.add("extra base __init__", n)
                    side.errors.BaseExceptionMixin.__init__(self, msg=f"extra {msg}", data=data, background=background)

                base = type(f"ExtraBase{n}", (side.errors.BaseExceptionMixin,), {"code": 418, "__init__": __init__})
            else:
                base = side.errors.NotFoundError if cls != "NotFoundError" else side.errors.ConflictError
            klass.__bases__ = (base,)
            return klass, old

        def undo(side, state):
            state[0].__bases__ = state[1]

        return Call(f"{cls}.__bases__ = ({kind} #{n},)", do, undo)

    def m_class_assign(self, active):
        rng = self.rng
        n = self.next_id()
        if rng.random() < 0.6:
            def do(side):
                catalogue = side.i18n.i18n

                def current_language(self):
                    EVENTS.add("subclass current_language", n)
                    return "en-US"

                sub = type("I18n", (side.i18n.I18n,), {"current_language": property(current_language)})
                old = catalogue.__class__
                catalogue.__class__ = sub
                return catalogue, old

            def undo(side, state):
                state[0].__class__ = state[1]

            return Call(f"i18n.__class__ = a subclass with a current_language property #{n}", do, undo)
        cls, member = rng.choice(MEMBERS)
        other = "CustomErrorCode" if cls == "CustomResponseCode" else "CustomResponseCode"

        def do(side):
            m = getattr(getattr(side.response_code, cls), member)
            old = m.__class__
            m.__class__ = getattr(side.response_code, other)
            return m, old

        def undo(side, state):
            state[0].__class__ = state[1]

        return Call(f"{cls}.{member}.__class__ = {other}", do, undo)

    def m_enum_descriptor(self, active):
        rng = self.rng
        n = self.next_id()
        descriptor = enum.Enum.__dict__["value"]
        dtype = type(descriptor)
        choice = rng.randrange(4)
        if choice == 0:
            original = dtype.__dict__["__get__"]

            def __get__(self, instance, ownerclass=None):
                result = original(self, instance, ownerclass)
                if instance is not None and getattr(self.fget, "__name__", None) == "value":
                    EVENTS.add("replaced __get__", n)
                    if type(result) is tuple and result and type(result[0]) is int:
                        return (result[0] + 1,) + result[1:]
                return result

            return SetAttr(f"{dtype.__name__}.__get__ = wrapper #{n}", lambda s: dtype, "__get__", lambda s: __get__,
                           shared=True)
        if choice == 1:
            def do(side):
                get = dtype.__dict__["__get__"]
                if not isinstance(get, types.FunctionType):
                    raise TypeError("__get__ is not a Python function")
                copy = types.FunctionType(get.__code__, get.__globals__, get.__name__, get.__defaults__,
                                          get.__closure__)

                def forward(self, instance, ownerclass=None):
                    result = copy(self, instance, ownerclass)
                    if instance is not None and getattr(self.fget, "__name__", None) == "value":
                        EVENTS.add("replaced __get__ code", n, depth=3)
                        if type(result) is tuple and result and type(result[0]) is int:
                            return (-result[0],) + result[1:]
                    return result

                namespace = {}
                exec("def __get__(self, instance, ownerclass=None):\n"
                     "    return _qm_forward_get(self, instance, ownerclass)\n", namespace)
                old_global = get.__globals__.get("_qm_forward_get", MISSING)
                get.__globals__["_qm_forward_get"] = forward
                old_code = get.__code__
                get.__code__ = namespace["__get__"].__code__
                return get, old_code, old_global

            def undo(side, state):
                get, old_code, old_global = state
                get.__code__ = old_code
                if old_global is MISSING:
                    get.__globals__.pop("_qm_forward_get", None)
                else:
                    get.__globals__["_qm_forward_get"] = old_global

            return Call(f"{dtype.__name__}.__get__.__code__ = forwarding code #{n}", do, undo, shared=True)
        if choice == 2:
            def do(side):
                removed = []
                for klass in dtype.__mro__[:-1]:
                    for name in ("__set__", "__delete__"):
                        if name in klass.__dict__:
                            removed.append((klass, name, klass.__dict__[name]))
                            delattr(klass, name)
                return removed

            def undo(side, removed):
                for klass, name, value in reversed(removed):
                    setattr(klass, name, value)

            return Call(f"{dtype.__name__} without __set__/__delete__", do, undo, shared=True)

        def fget(self):
            # Called by the enum module's __get__ (a Python frame) or straight from native code, which has
            # none: either way the read of `.value` is attributed to the code that made it.
            caller = sys._getframe(1).f_code.co_filename
            EVENTS.add("replaced fget", n, depth=3 if caller.endswith(("enum.py", "types.py")) else 2)
            return self._value_

        return SetAttr(f"Enum.value.fget = new function #{n}", lambda s: descriptor, "fget", lambda s: fget,
                       shared=True)

    def m_member(self, active):
        rng = self.rng
        cls, member = rng.choice(MEMBERS)
        n = self.next_id()
        name = rng.choice(["value", "value", "_value_"])
        value = rng.choice([(201, "response.error"), (n, "error.captcha.error"), ("not", "a code")])

        def target(side):
            return getattr(getattr(side.response_code, cls), member).__dict__

        return SetItem(f"{cls}.{member}.__dict__[{name!r}] = {value!r}", target, name, lambda s: value)

    def m_request(self, active):
        from starlette.datastructures import URL
        from starlette.requests import HTTPConnection, Request

        rng = self.rng
        n = self.next_id()
        choice = rng.randrange(3)
        if choice == 0:
            method = rng.choice(["DELETE", "GET", "POST"])

            def getter(self):
                EVENTS.add("replaced Request.method", n)
                return method

            return SetAttr(f"Request.method = property -> {method} #{n}", lambda s: Request, "method",
                           lambda s: property(getter), shared=True)
        if choice == 1:
            def url(self):
                EVENTS.add("replaced HTTPConnection.url", n)
                return URL("http://testserver/api/v1/auth/login")

            return SetAttr(f"HTTPConnection.url = property #{n}", lambda s: HTTPConnection, "url",
                           lambda s: property(url), shared=True)

        def path(self):
            EVENTS.add("replaced URL.path", n)
            return "/api/v1/auth/logout"

        return SetAttr(f"URL.path = property #{n}", lambda s: URL, "path", lambda s: property(path), shared=True)

    def m_settings(self, active):
        rng = self.rng
        choice = rng.randrange(4)
        settings = self.settings
        if choice == 0:
            value = rng.choice([True, False])
            return SetAttr(f"settings.DEMO_MODE = {value}", lambda s: settings, "DEMO_MODE", lambda s: value,
                           shared=True)
        if choice == 1:
            value = rng.choice(LANGUAGES)
            return SetAttr(f"settings.I18N_DEFAULT_LANGUAGE = {value!r}", lambda s: settings, "I18N_DEFAULT_LANGUAGE",
                           lambda s: value, shared=True)
        if choice == 2:
            value = rng.choice([True, False])
            return SetAttr(f"settings.FASTAPI_STATIC_FILES = {value}", lambda s: settings, "FASTAPI_STATIC_FILES",
                           lambda s: value, shared=True)
        pair = rng.choice([("PUT", "/api/v1/tasks/demo/7"), ("DELETE", "/api/v1/auth/login")])
        return SetAttr(f"settings.DEMO_MODE_EXCLUDE = {{{pair}}}", lambda s: settings, "DEMO_MODE_EXCLUDE",
                       lambda s: {pair}, shared=True)

    def m_catalogue(self, active):
        rng = self.rng
        choice = rng.randrange(7)
        if choice == 0:
            value = rng.choice(LANGUAGES)
            return SetAttr(f"i18n.current_language = {value!r}", lambda s: s.i18n.i18n, "current_language",
                           lambda s: value)
        if choice == 1:
            return SetAttr("i18n.locales = {}", lambda s: s.i18n.i18n, "locales", lambda s: {})
        if choice == 2:
            lang = rng.choice(["zh-CN", "en-US"])
            text = rng.choice(["Hello {name}", "plain", "", "{0}"])
            return SetItem(f"i18n.locales[{lang!r}]['qm'] = {{'greeting': {text!r}}}",
                           lambda s: s.i18n.i18n.locales[lang], "qm", lambda s: {"greeting": text})
        if choice == 3:
            lang = rng.choice(["zh-CN", "en-US"])
            name = rng.choice(["response", "error", "success", "captcha"])
            action = rng.choice(["count", "count", "delete", "raise"])
            where = (lambda s: s.i18n.i18n.locales[lang]) if name in ("response", "error") else (
                lambda s: s.i18n.i18n.locales[lang]["response" if name == "success" else "error"])
            return Colliding(f"colliding key ({action}) for {name!r} in the {lang} catalogue", where, name, action,
                             victim=name)
        if choice == 4:
            lang = rng.choice(["zh-CN", "en-US"])

            def do(side):
                locales = side.i18n.i18n.locales
                old = locales.get(lang, MISSING)
                if old is MISSING:
                    raise KeyError(lang)
                locales[lang] = ObservedDict(old)
                return locales, old

            def undo(side, state):
                state[0][lang] = state[1]

            return Call(f"i18n.locales[{lang!r}] = a dict subclass", do, undo)
        if choice == 5:
            def do(side):
                catalogue = side.i18n.i18n
                old = catalogue.__dict__
                catalogue.__dict__ = {"locales": old.get("locales", {}), "current_language": "en-US"}
                return catalogue, old

            def undo(side, state):
                state[0].__dict__ = state[1]

            return Call("i18n.__dict__ = a new dict", do, undo)
        lang = rng.choice(["zh-CN", "en-US"])
        return SetItem(f"del i18n.locales[{lang!r}]['response']", lambda s: s.i18n.i18n.locales[lang], "response",
                       None, delete=True)

    def m_getattr(self, active):
        n = self.next_id()
        target = self.rng.choice(["I18n", "CustomCodeBase"])

        def __getattr__(self, name):
            EVENTS.add("__getattr__", target, name, n)
            if name == "current_language":
                return "en-US"
            if name == "locales":
                return {"en-US": {"response": {"success": "from __getattr__"}}}
            raise AttributeError(name)

        where = (lambda s: s.i18n.I18n) if target == "I18n" else (lambda s: s.response_code.CustomCodeBase)
        return SetAttr(f"{target}.__getattr__ = function #{n}", where, "__getattr__", lambda s: __getattr__)

    def m_gc(self, active):
        return Once("gc.collect()", gc.collect)

    def m_type_cache(self, active):
        return Once("sys._clear_type_cache()", sys._clear_type_cache)

    # ---- calls ----

    def call(self):
        rng = self.rng
        kinds = [(8, self.c_t), (8, self.c_error), (4, self.c_raise), (8, self.c_member), (5, self.c_demo_site),
                 (4, self.c_handler), (1, self.c_router), (2, self.c_register_router), (1, self.c_static),
                 (2, self.c_catalogue), (2, self.c_coroutine_frame), (1, self.c_unawaited)]
        total = sum(w for w, _ in kinds)
        pick = rng.uniform(0, total)
        for weight, kind in kinds:
            pick -= weight
            if pick <= 0:
                return kind()
        return kinds[-1][1]()

    def c_t(self):
        rng = self.rng
        # A constant key, the same text made anew (another object, maybe at a freed one's address), or a str
        # subclass (plain, or with its own split).
        key = rng.choice(KEYS)
        shape = rng.random()
        if type(key) is str and shape < 0.2:
            text = key
            key = KeyText(fresh_text(text))
        elif type(key) is str and shape < 0.3:
            key = (SubclassKey if shape < 0.25 else SplitsOwnWay)(key)
        args = (key,) if rng.random() < 0.7 else (key, rng.choice(["default text", None, 0]))
        kwargs = {} if rng.random() < 0.7 else {"name": "Ann"}
        via = rng.choice(["module", "instance"])
        def resolved():
            return tuple(a.make() if type(a) is KeyText else a for a in args)

        if via == "module":
            return f"i18n.t{args!r} {kwargs}", lambda s: s.i18n.t(*resolved(), **kwargs)
        return f"i18n.i18n.t{args!r} {kwargs}", lambda s: s.i18n.i18n.t(*resolved(), **kwargs)

    def error_arguments(self, cls):
        rng = self.rng
        params = {"RequestError": ["code", "msg", "data", "background"], "TokenError": ["msg", "headers"],
                  "HTTPError": ["code", "msg", "headers"], "CustomError": ["error", "data", "background"]}.get(
            cls, ["msg", "data", "background"])
        chosen = [p for p in params if rng.random() < 0.4]
        if cls == "CustomError" and "error" not in chosen and rng.random() < 0.9:
            chosen.append("error")
        if cls == "HTTPError" and "code" not in chosen and rng.random() < 0.9:
            chosen.append("code")
        member = rng.choice(MEMBERS)
        values = {"msg": rng.choice(["custom message", None, 5]), "data": rng.choice([None, {"k": 1}, "data"]),
                  "background": None, "code": rng.choice([418, 500]), "headers": rng.choice([None, {"X": "1"}])}
        extra = {"unexpected": 1} if rng.random() < 0.05 else {}
        positional = (1,) if rng.random() < 0.03 else ()

        def arguments(side):
            kw = {}
            for p in chosen:
                kw[p] = getattr(getattr(side.response_code, member[0]), member[1]) if p == "error" else values[p]
            kw.update(extra)
            return positional, kw

        return f"{positional} {chosen} {member[1]} {extra}", arguments

    def c_error(self):
        cls = self.rng.choice(ERRORS_WITH_KWDEFAULTS)
        label, arguments = self.error_arguments(cls)

        def call(side):
            args, kwargs = arguments(side)
            return getattr(side.errors, cls)(*args, **kwargs)

        return f"errors.{cls}({label})", call

    def c_raise(self):
        cls = self.rng.choice(ERRORS_WITH_KWDEFAULTS)
        if self.rng.random() < 0.3:
            def call(side):
                raise getattr(side.errors, cls)

            return f"raise errors.{cls}", call
        label, arguments = self.error_arguments(cls)

        def call(side):
            args, kwargs = arguments(side)
            raise getattr(side.errors, cls)(*args, **kwargs)

        return f"raise errors.{cls}({label})", call

    def c_member(self):
        cls, member = self.rng.choice(MEMBERS)
        name = self.rng.choice(["code", "code", "msg", "msg", "value", "name"])

        def call(side):
            return getattr(getattr(getattr(side.response_code, cls), member), name)

        return f"{cls}.{member}.{name}", call

    def request(self):
        """A label and a function making the request: one for each side (a request keeps its URL once read)."""
        from starlette.requests import Request

        method, path = self.rng.choice([("GET", "/api/v1/tasks/demo/7"), ("PUT", "/api/v1/tasks/demo/7"),
                                        ("OPTIONS", "/api/v1/tasks/demo/7"), ("POST", "/api/v1/auth/login")])

        def make():
            return Request({"type": "http", "method": method, "path": path, "raw_path": path.encode(),
                            "query_string": b"", "headers": [], "root_path": "", "scheme": "http",
                            "server": ("127.0.0.1", 8000), "client": ("127.0.0.1", 50000)})

        return f"{method} {path}", make

    def c_demo_site(self):
        label, request = self.request()
        return f"demo_site({label})", lambda s: drive(s.demo_site.demo_site(request()))

    def c_coroutine_frame(self):
        label, request = self.request()
        tamper = self.rng.random() < 0.5
        n = self.next_id()

        def call(side):
            coro = side.demo_site.demo_site(request())
            frame = coro.cr_frame
            state = (frame.f_trace is None, frame.f_trace_lines,
                     sorted(k for k in frame.f_locals if isinstance(k, str) and k.startswith("qm_planted")))
            if tamper:
                tamper_frame(frame, n)
            del frame
            coro.close()
            return state

        return f"demo_site({label}).cr_frame{' tampered' if tamper else ''}", call

    def c_handler(self):
        rng = self.rng
        kind = rng.choice(["ValueError", "ForbiddenError", "Odd", "CustomError"])

        def exc(side):
            if kind == "ValueError":
                return ValueError("boom")
            if kind == "Odd":
                return Odd("odd")
            if kind == "CustomError":
                return side.errors.CustomError(error=side.response_code.CustomErrorCode.CAPTCHA_ERROR)
            return side.errors.ForbiddenError(msg="handler")

        def call(side):
            app = FakeApp()
            side.exception_handler.register_exception(app)
            _, key, handler = app.calls[-1]
            ann = handler.__annotations__
            builtins_of = handler.__builtins__
            return key, handler, ann, builtins_of if id(builtins_of) in side.named else (
                "the builtins module's dict" if builtins_of is vars(builtins) else "other"), drive(
                handler(None, exc(side)))

        return f"exception handler({kind})", call

    def c_router(self):
        return "build_final_router()", lambda s: s.tools.build_final_router()

    def c_register_router(self):
        def call(side):
            app = FakeApp()
            side.registrar.register_router(app)
            return app.calls

        return "register_router(app)", call

    def c_static(self):
        def call(side):
            app = FakeApp()
            side.registrar.register_static_file(app)
            return app.calls

        return "register_static_file(app)", call

    def c_unawaited(self):
        label, request = self.request()

        def call(side):
            # A coroutine dropped before it ran warns, also when it is an object reused from an earlier one.
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                side.demo_site.demo_site(request())
                gc.collect()
            return [(w.category.__name__, str(w.message)) for w in caught]

        return f"demo_site({label}) never awaited", call

    def c_catalogue(self):
        return "I18n()", lambda s: s.i18n.I18n()


class KeyText:
    """A key made anew for each side's call: equal text, another object."""

    def __init__(self, text):
        self.text = text

    def make(self):
        return fresh_text(self.text)

    def __repr__(self):
        return f"fresh {self.text!r}"


class SubclassKey(str):
    pass


class SplitsOwnWay(str):
    def split(self, sep=None, maxsplit=-1):
        EVENTS.add("own split", str.__str__(self))
        return ["response", "error"]


class ObservedDict(dict):
    """A translation table that records its membership tests and reads (a dict subclass: read through its
    methods, not as a plain dict)."""

    def __contains__(self, key):
        EVENTS.add("contains", token(key))
        return dict.__contains__(self, key)

    def __getitem__(self, key):
        EVENTS.add("getitem", token(key))
        return dict.__getitem__(self, key)


def describe_plain(value):
    if isinstance(value, tuple):
        return "(" + ", ".join(v.__name__ for v in value) + ",)"
    return getattr(value, "__name__", repr(value))


def tamper_frame(frame, n):
    """What a debugger may leave on a frame: a tracer, no line events, a name in its locals."""

    def tracer(frame, event, arg):
        return tracer

    frame.f_trace = tracer
    frame.f_trace_lines = False
    try:
        frame.f_locals[f"qm_planted_{n}"] = n
    except Exception:  # noqa: BLE001 - a frame that keeps no such name is left as it is
        pass


PACKAGE_FILES = ("quillmarsh", "<twin of quillmarsh")


def tamper_traceback(exc, n):
    """Tampers with the frames of the package's functions in the traceback of `exc`."""
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename.startswith(PACKAGE_FILES) or "/quillmarsh/" in tb.tb_frame.f_code.co_filename:
            tamper_frame(tb.tb_frame, n)
        tb = tb.tb_next


class Difference(Exception):
    pass


def clip(outcome, limit=4000):
    text = repr(outcome)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} characters)"


class Run:
    def __init__(self, seed, trace=None, report_steps=40, exclude=None, tamper=True, python_both=False):
        self.seed = seed
        self.rng = random.Random(seed)
        self.native, self.python = both_sides()
        if python_both:
            # A check of the harness itself: a second twin stands where the native package would.
            self.native = twin_side(self.native, "native")
        self.sides = (self.native, self.python)
        self.gen = Generator(self.rng, self.native, self.python, exclude)
        self.tamper = tamper
        # The options that shape the run, for the replay line of a report.
        self.flags = ((f" --exclude {shlex.quote(exclude.pattern)}" if exclude else "") + ("" if tamper else " --no-tamper")
                      + (" --every-eq" if EVENTS.every_eq else ""))
        self.active = []
        self.history = []
        self.trace = trace
        self.report_steps = report_steps
        self.calls = 0

    def log(self, text):
        self.history.append(text)
        if len(self.history) > 4 * self.report_steps:
            del self.history[: -2 * self.report_steps]
        if self.trace:
            self.trace.write(text + "\n")
            self.trace.flush()

    def on_both(self, action, label):
        """Runs action(side) on each side; both must succeed, or fail alike."""
        results = []
        for side in self.sides:
            EVENTS.side = side.label
            try:
                action(side)
                results.append(("ok",))
            except Exception as e:  # noqa: BLE001
                results.append(("raised", describe(e, side)))
        if results[0] != results[1]:
            raise Difference(f"{label}: native {results[0]!r}, python {results[1]!r}")
        return results[0][0] == "ok"

    def apply(self, m):
        self.log(f"apply   {m.label}")
        if m.shared:
            EVENTS.side = "native"
            try:
                m.apply(None)
            except Exception as e:  # noqa: BLE001 - a change that cannot be made is left out
                self.log(f"        (not made: {type(e).__name__}: {e})")
                return
            if m.undoable:
                self.active.append(m)
            return
        if self.on_both(m.apply, f"making the change [{m.label}]"):
            self.active.append(m)
        else:
            self.log("        (not made on either side)")

    def undo_last(self):
        m = self.active.pop()
        self.log(f"undo    {m.label}")
        if m.shared:
            m.undo(None)
        else:
            for side in self.sides:
                m.undo(side)

    def check_call(self, step):
        label, call = self.gen.call()
        tamper = self.rng.random() < 0.3 and self.tamper
        n = self.gen.next_id()
        self.log(f"call    {label}")
        outcomes = []
        for side in self.sides:
            EVENTS.side = side.label
            start = len(EVENTS.logs[side.label])
            exc = value = None
            EVENTS.calling = True
            try:
                value = call(side)
            except Exception as e:  # noqa: BLE001
                exc = e
            finally:
                EVENTS.calling = False
            # What the call made happen, without what describing its outcome does.
            events = EVENTS.logs[side.label][start:]
            del EVENTS.logs[side.label][start:]
            result = ("raised", describe(exc, side)) if exc is not None else ("returned", describe(value, side))
            value = None
            del EVENTS.logs[side.label][start:]
            if exc is not None and tamper:
                tamper_traceback(exc, n)
            exc = None
            outcomes.append((result, events))
        self.calls += 1
        if outcomes[0] != outcomes[1]:
            raise Difference(f"call [{label}]:\n  native: {clip(outcomes[0])}\n  python: {clip(outcomes[1])}")

    def step(self, step):
        rng = self.rng
        self.log(f"-- step {step}")
        r = rng.random()
        if self.active and (r < 0.3 or len(self.active) >= 8):
            self.undo_last()
        elif self.active and r < 0.33:
            while self.active:
                self.undo_last()
        else:
            self.apply(self.gen.mutation(self.active))
        for _ in range(rng.randint(1, 3)):
            self.check_call(step)

    def run(self, steps):
        for step in range(steps):
            self.step(step)
        while self.active:
            self.undo_last()
        # With every change taken back, the package answers as at the start.
        for _ in range(20):
            self.check_call(steps)

    def report(self, step, error):
        lines = [f"DIFFERENCE seed={self.seed} step={step}", str(error), "",
                 "changes in force (oldest first):"]
        lines += [f"  {m.label}" for m in self.active] or ["  (none)"]
        lines += ["", f"last steps (replay: cache_soak.py --seed {self.seed} --steps {step + 1}{self.flags}):"]
        lines += [f"  {h}" for h in self.history[-self.report_steps:]]
        return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--steps", type=int, required=True)
    parser.add_argument("--trace", help="write every step to this file as it starts")
    parser.add_argument("--report-steps", type=int, default=40, help="how many of the last steps a report shows")
    parser.add_argument("--exclude", help="a regular expression: changes whose label matches are not made")
    parser.add_argument("--no-tamper", action="store_true", help="leave the frames of tracebacks alone")
    parser.add_argument("--every-eq", action="store_true",
                        help="record every comparison with a colliding key, not only those that change its dict")
    parser.add_argument("--python-both", action="store_true",
                        help="run a second Python twin in place of the native package (checks the harness itself)")
    args = parser.parse_args(argv)
    trace = open(args.trace, "w", encoding="utf-8") if args.trace else None
    exclude = re.compile(args.exclude) if args.exclude else None
    EVENTS.every_eq = args.every_eq
    try:
        run = Run(args.seed, trace, args.report_steps, exclude, not args.no_tamper, args.python_both)
    except Exception:  # noqa: BLE001
        traceback.print_exc()
        return 2
    step = 0
    try:
        for step in range(args.steps):
            run.step(step)
        step = args.steps
        while run.active:
            run.undo_last()
        for _ in range(20):
            run.check_call(step)
    except Difference as d:
        print(run.report(step, d), flush=True)
        return 1
    except Exception:  # noqa: BLE001
        print(run.report(step, "the harness failed:\n" + traceback.format_exc()), flush=True)
        return 2
    print(f"ok seed={args.seed} steps={args.steps} calls={run.calls}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
