"""A lint of the C++ sources for the mistakes the compiler lets through and the box pays for:
reference counting by hand in module code (one missed path is a leak or a freed object in use),
a Python error set without unwinding (the caller goes on as if nothing failed, and the error
surfaces later, somewhere else, or as a SystemError), a function the interpreter calls that is
not wrapped by the guard (a C++ exception unwinding into the interpreter ends the process), and
a noexcept frame that a call into the interpreter can unwind through (a daemon thread that the
interpreter ends at exit is unwound out of whatever call it waits in; crossing a noexcept frame
that unwind becomes std::terminate, an abort at every such exit). It reads the sources only, so
it runs wherever the suite runs, emulated targets included.

host/ is where the owning reference type, the guard and `raise` live: it may count references
and set errors itself, but an error it sets must be followed by the throw there too."""

import re
from pathlib import Path

import pytest

from conftest import native_only

# The lint reads source text: what it finds is the same on every CPU, and under an emulator it
# costs a tenth of the whole suite's time there.
pytestmark = native_only("reads the sources, the same on every CPU")

ROOT = Path(__file__).resolve().parent.parent
HOST = ROOT / "host"
MODULES = ROOT / "usr" / "lib" / "enigma2" / "python"


def sources():
    found = sorted(HOST.glob("*.hpp")) + sorted(HOST.glob("*.cpp"))
    found += sorted(p for p in MODULES.rglob("*") if p.suffix in (".cpp", ".hpp"))
    found += sorted((ROOT / "tests").glob("*.cpp"))
    return found


def in_host(path):
    return HOST in Path(path).resolve().parents


# -- reading C++ ------------------------------------------------------------------------------

_RAW = re.compile(r'R"([^(\s]*)\(')


def code_only(text):
    """The text with comments and the contents of string and character literals blanked out
    (newlines kept), so that a name in a comment or a message is not taken for a call."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif (m := _RAW.match(text, i)) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def closing(code, start):
    """The index just past the bracket that closes the one at `start`."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = []
    for i in range(start, len(code)):
        if code[i] in pairs:
            stack.append(pairs[code[i]])
        elif stack and code[i] == stack[-1]:
            stack.pop()
            if not stack:
                return i + 1
    return len(code)


def top_level_items(body):
    """The comma-separated items of an initializer list's body."""
    items, depth, start = [], 0, 0
    for i, c in enumerate(body):
        if c in "({[<":
            depth += 1
        elif c in ")}]>":
            depth -= 1
        elif c == "," and depth == 0:
            items.append(body[start:i])
            start = i + 1
    items.append(body[start:])
    return [item.strip() for item in items if item.strip()]


def line_of(code, index):
    return code.count("\n", 0, index) + 1


def function_body(code, name):
    """The body of the function `name` defined in this file, or None."""
    for m in re.finditer(r"\b%s\s*\(" % re.escape(name), code):
        after = closing(code, m.end() - 1)
        rest = re.match(r"\s*(?:noexcept\s*)?(?:->\s*[\w:*& ]+)?\{", code[after:])
        if rest:
            brace = after + rest.end() - 1
            return code[brace + 1:closing(code, brace) - 1]
    return None


def in_catch_handler(code, index):
    """Whether the innermost block around `index` is a catch handler."""
    depth = 0
    for i in range(index - 1, -1, -1):
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            if depth == 0:
                return re.search(r"catch\s*\([^()]*\)\s*$", code[:i]) is not None
            depth -= 1
    return False


# -- the rules --------------------------------------------------------------------------------

_REFCOUNT = re.compile(r"\bPy_X?(?:INC|DEC)REF\s*\(")
# Calls that set a new error. PyErr_SetRaisedException and PyErr_Restore put back one taken
# earlier (host::Caught), which is not a new failure.
_SETS_ERROR = re.compile(r"\bPyErr_(?!SetRaisedException\b)(Set\w*|Format\w*|NoMemory|BadArgument|BadInternalCall)\s*\(")
_GUARDED = re.compile(r"^\s*return\s+(?:host::)?(?:guard|guard_status)\s*\(")
# Slots the interpreter calls that cannot raise (or hold data, not functions).
_SLOTS_THAT_CANNOT_FAIL = {
    "Py_tp_traverse", "Py_tp_clear", "Py_tp_dealloc", "Py_tp_free", "Py_tp_doc", "Py_tp_methods",
    "Py_tp_members", "Py_tp_getset", "Py_tp_base", "Py_tp_bases",
    "Py_mod_multiple_interpreters", "Py_mod_gil",
}


def refcount_faults(code, host_file):
    if host_file:
        return []
    return [(line_of(code, m.start()), "bare reference counting: own it with host::Ref")
            for m in _REFCOUNT.finditer(code)]


def error_faults(code, host_file):
    faults = []
    for m in _SETS_ERROR.finditer(code):
        line = line_of(code, m.start())
        if not host_file:
            faults.append((line, f"PyErr_{m.group(1)} in module code: set and throw with host::raise"))
            continue
        end = closing(code, m.end() - 1)
        # va_end may come between: it must, in a function that formats its own arguments.
        if re.match(r"\s*;(?:\s*va_end\s*\(\s*\w+\s*\)\s*;)?\s*throw\b", code[end:]):
            continue
        if in_catch_handler(code, m.start()):
            continue  # the guard turning a C++ exception into the Python one it returns
        faults.append((line, f"PyErr_{m.group(1)} not followed by the throw"))
    return faults


def guarded_function(code, value):
    """Whether the function named by a slot or method table's value runs under the guard."""
    if re.search(r"\bhost::entry\s*<", value):
        return True
    value = re.sub(r"reinterpret_cast\s*<[^>]*>|const_cast\s*<[^>]*>", "", value)
    value = re.sub(r"<[^<>]*>", "", value)  # a template's arguments: the function is the template
    names = re.findall(r"[A-Za-z_]\w*", value)
    if not names:
        return False
    body = function_body(code, names[-1])
    return body is not None and _GUARDED.match(body) is not None


def entry_faults(code):
    faults = []
    # Method tables: one entry, or an array of them ending in the sentinel.
    for m in re.finditer(r"\bPyMethodDef\s+(\w+)\s*(\[\s*\])?\s*=\s*", code):
        start = m.end()
        if not m.group(2):
            if not re.match(r"host::def\s*<", code[start:]):
                faults.append((line_of(code, start), f"{m.group(1)} is not made by host::def<>"))
            continue
        body = code[start + 1:closing(code, start) - 1]
        for item in top_level_items(body):
            if re.match(r"host::def\s*<", item):
                continue
            fields = top_level_items(item.strip("{}"))
            if all(f in ("nullptr", "NULL", "0") for f in fields):
                continue
            if len(fields) < 2 or not re.search(r"\bhost::entry\s*<", fields[1]):
                faults.append((line_of(code, start), f"an entry of {m.group(1)} is not wrapped by host::entry<>"))
    # Type and module slots.
    for m in re.finditer(r"\b(?:PyType_Slot|PyModuleDef_Slot)\s+(\w+)\s*\[\s*\]\s*=\s*", code):
        start = m.end()
        body = code[start + 1:closing(code, start) - 1]
        for item in top_level_items(body):
            fields = top_level_items(item.strip("{}"))
            if len(fields) != 2 or fields[0] in ("0", "NULL") or fields[0] in _SLOTS_THAT_CANNOT_FAIL:
                continue
            if not guarded_function(code, fields[1]):
                faults.append((line_of(code, start), f"slot {fields[0]} of {m.group(1)} does not run under the guard"))
    # The init function only hands the definition over: all work is in Py_mod_exec.
    for m in re.finditer(r"\bPyMODINIT_FUNC\s+(\w+)\s*\(", code):
        body = function_body(code, m.group(1))
        if body is None or not re.fullmatch(r"\s*return\s+PyModuleDef_Init\s*\([^;]*\)\s*;\s*", body):
            faults.append((line_of(code, m.start()), f"{m.group(1)} does more than PyModuleDef_Init"))
    return faults


# -- noexcept and the interpreter ---------------------------------------------------------------
#
# A function "reaches the interpreter" when its body calls the C API, or calls a function of the
# tree that does (by name: the sources are small and their names distinct enough). Calls that
# can neither run Python code nor wait for the interpreter lock do not count.

_CANNOT_UNWIND = {"Py_INCREF", "Py_XINCREF", "Py_NewRef", "Py_XNewRef", "Py_TYPE", "Py_IS_TYPE"}
_NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype",
                  "static_assert", "defined", "noexcept", "throw", "static_cast", "reinterpret_cast",
                  "const_cast", "assert", "offsetof", "alignas", "requires"}
_DEF_NAME = re.compile(r"(?<![\w.>])(~?[A-Za-z_]\w*)\s*\(")
_SPECIFIERS = re.compile(r"(?:\s*(?:const|override|final|noexcept\s*(?:\([^()]*\))?|->\s*[\w:*&<>, ]+?(?=\s*[{:])))*")
_CALL = re.compile(r"(?P<qual>(?:[A-Za-z_]\w*\s*::\s*)*)(?P<name>[A-Za-z_]\w*)\s*(?:<[^<>;(){}]*>)?\s*\(")
_CLASS = re.compile(r"\b(?:class|struct)\s+(\w+)[^;{()]*\{")


class Definition:
    def __init__(self, name, owner, specifiers, body, line):
        self.name, self.owner, self.specifiers, self.body, self.line = name, owner, specifiers, body, line

    @property
    def noexcept(self):
        """Declared noexcept (noexcept(false) is the opposite)."""
        return re.search(r"\bnoexcept\b(?!\s*\(\s*false\s*\))", self.specifiers) is not None

    @property
    def may_throw(self):
        return re.search(r"\bnoexcept\s*\(\s*false\s*\)", self.specifiers) is not None


def _skip_initializers(code, i):
    """The index of the body's brace after a constructor's member initializers at `i` (a ':')."""
    i += 1
    while True:
        m = re.match(r"\s*[\w:]+\s*", code[i:])
        if not m or i + m.end() >= len(code) or code[i + m.end()] not in "({":
            return None
        i = closing(code, i + m.end())
        m = re.match(r"\s*([,{])", code[i:])
        if not m:
            return None
        if m.group(1) == "{":
            return i + m.end() - 1
        i += m.end()


def definitions(code):
    """The functions defined in `code` (constructors, destructors and lambdas with a parameter
    list included), each with its owner: the class it is defined in, or that qualifies it."""
    classes = [(m.group(1), m.end() - 1, closing(code, m.end() - 1)) for m in _CLASS.finditer(code)]
    found = []
    for m in _DEF_NAME.finditer(code):
        name = m.group(1)
        if name.lstrip("~") in _NOT_FUNCTIONS:
            continue
        after = closing(code, m.end() - 1)
        specs = _SPECIFIERS.match(code, after)
        brace = specs.end()
        while brace < len(code) and code[brace] in " \t\n":
            brace += 1
        if brace < len(code) and code[brace] == ":" and code[brace + 1:brace + 2] != ":":
            brace = _skip_initializers(code, brace)
        if brace is None or brace >= len(code) or code[brace] != "{":
            continue
        qualifier = re.search(r"(\w+)\s*::\s*$", code[:m.start()])
        inside = [c for c in classes if c[1] < m.start() < c[2]]
        owner = qualifier.group(1) if qualifier else (inside[-1][0] if inside else None)
        body = code[m.start():closing(code, brace)]  # with the initializers, which run in it too
        found.append(Definition(name, owner, code[after:specs.end()], body, line_of(code, m.start())))
    return found


def calls(body):
    """(qualifier, name, is_member_call) of each call in a function's text, its own head left out."""
    head = body.index("(")
    out = []
    for m in _CALL.finditer(body, head + 1):
        name, qual = m.group("name"), re.sub(r"\s", "", m.group("qual"))
        if name in _NOT_FUNCTIONS or qual.startswith("std::"):
            continue
        before = body[:m.start()].rstrip()
        if not qual and before.endswith("::"):
            continue  # the C library's own (::close)
        out.append((qual.rstrip(":"), name, before.endswith(".") or before.endswith("->")))
    return out


def reaching_names(defs):
    """The set of definitions (by identity) that reach the interpreter."""
    by_name = {}
    for d in defs:
        by_name.setdefault(d.name, []).append(d)
    reach = set()

    def reaches(qual, name, member):
        if name.startswith(("Py", "_Py")):
            return name not in _CANNOT_UNWIND
        named = by_name.get(name, [])
        if member:
            # obj.name(...): only member functions of that name, and only when all of them do
            # (the object's class is not known here).
            members = [d for d in named if d.owner is not None]
            return bool(members) and all(id(d) in reach for d in members)
        if qual:
            owned = [d for d in named if d.owner == qual.rsplit("::", 1)[-1]]
            named = owned or named
        return any(id(d) in reach for d in named)

    changed = True
    while changed:
        changed = False
        for d in defs:
            if id(d) not in reach and any(reaches(*c) for c in calls(d.body)):
                reach.add(id(d))
                changed = True
    return reach


def _tree_definitions():
    return [d for p in sources() for d in definitions(code_only(p.read_text(encoding="utf-8")))]


def noexcept_faults(code, tree_defs):
    own = definitions(code)
    reach = reaching_names(own + tree_defs)
    faults = []
    for d in own:
        if id(d) not in reach:
            continue
        if d.noexcept:
            faults.append((d.line, f"{d.name} is noexcept but reaches the interpreter"))
        elif d.name.startswith("~") and not d.may_throw:
            faults.append((d.line, f"{d.name} reaches the interpreter: declare it noexcept(false)"))
    return faults


def lint(text, host_file, tree_defs=None):
    code = code_only(text)
    if tree_defs is None:
        tree_defs = _tree_definitions()
    return sorted(refcount_faults(code, host_file) + error_faults(code, host_file) + entry_faults(code)
                  + noexcept_faults(code, tree_defs))


# -- the tree, and each fault put into a copy of one of its files ------------------------------

def test_sources_are_found():
    names = {p.name for p in sources()}
    assert {"py.hpp", "module.hpp", "module.cpp", "gui_calls.cpp", "http.cpp", "http_bridge.cpp", "watchdog.cpp",
            "http_failures.cpp", "name_lookup.cpp", "log_scan_probe.cpp"} <= names


@pytest.fixture(scope="module")
def tree_defs():
    return _tree_definitions()


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(ROOT)))
def test_the_tree_is_clean(path, tree_defs):
    faults = lint(path.read_text(encoding="utf-8"), in_host(path), tree_defs)
    assert not faults, "\n".join(f"{path.relative_to(ROOT)}:{line}: {what}" for line, what in faults)


TALVO_BUILD = "usr/lib/enigma2/python/TALVO/TALVO_build/"
TALVO_DESCR = "usr/lib/enigma2/python/Components/Converter/TalvoDescr/"

# (file, text in it, what to put there instead, the fault expected)
FAULTS = [
    (TALVO_BUILD + "gui_calls.cpp", "q->module = Py_NewRef(module);",
     "Py_INCREF(module);\n    q->module = module;", "bare reference counting"),
    (TALVO_BUILD + "module.cpp", "    state_of(module).ca_file = (", "    Py_XDECREF(st.ca_file);\n    state_of(module).ca_file = (",
     "bare reference counting"),
    (TALVO_DESCR + "lookups.cpp", "host::replace_slot(st.lookups, std::move(schedule));",
     "Py_XDECREF(st.lookups);\n    st.lookups = schedule.release();", "bare reference counting"),
    (TALVO_BUILD + "settings.cpp", 'host::raise(PyExc_ValueError, "the key text is empty");',
     'PyErr_SetString(PyExc_ValueError, "the key text is empty");\n        return {};', "PyErr_SetString in module code"),
    (TALVO_DESCR + "lookup.cpp", 'host::raise(PyExc_LookupError, "the search answer has no results");',
     'PyErr_SetString(PyExc_LookupError, "the search answer has no results");\n        throw host::PyErrorSet{};',
     "PyErr_SetString in module code"),
    (TALVO_DESCR + "cleaning.cpp", "host::raise(PyExc_SystemError,", "PyErr_Format(PyExc_SystemError,",
     "PyErr_Format in module code"),
    ("host/facilities.hpp", "raise(PyExc_NameError, \"name '%s' is not defined\", name);",
     "PyErr_Format(PyExc_NameError, \"name '%s' is not defined\", name);", "PyErr_Format not followed by the throw"),
    ("host/py.hpp", "    PyErr_SetObject(type, value);\n    throw PyErrorSet{};",
     "    PyErr_SetObject(type, value);", "PyErr_SetObject not followed by the throw"),
    ("host/module.hpp", "    return guard_status([&] { load_module<Load>(module); });",
     "    load_module<Load>(module);\n    return 0;", "slot Py_mod_exec"),
    (TALVO_DESCR + "module.cpp", "PyModuleDef definition = ",
     "int exec_here(PyObject* module) {\n    load(module);\n    return 0;\n}\n\n"
     "PyModuleDef_Slot own_slots[] = {\n    {Py_mod_exec, reinterpret_cast<void*>(exec_here)},\n    {0, nullptr},\n};\n\n"
     "PyModuleDef definition = ", "slot Py_mod_exec of own_slots"),
    (TALVO_BUILD + "gui_calls.cpp", 'host::def<pump_tick>("pump", "pump($self)\\n--\\n\\nRuns the calls posted by the refresh worker."),',
     '{"pump", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pump_tick)), METH_VARARGS | METH_KEYWORDS, '
     '"pump($self)"},', "an entry of queue_methods"),
    ("host/classes.hpp", "    {Py_tp_getset, method_getset},",
     "    {Py_tp_getset, method_getset},\n    {Py_tp_repr, reinterpret_cast<void*>(method_repr)},", "slot Py_tp_repr"),
    (TALVO_BUILD + "screen.cpp", 'PyMethodDef close_def = host::def<close>("close", ',
     'PyMethodDef close_def = PyMethodDef("close", ', "close_def is not made by host::def<>"),
    ("tests/log_scan_probe.cpp", "PyMODINIT_FUNC PyInit_log_scan_probe() { return PyModuleDef_Init(&definition); }",
     "PyMODINIT_FUNC PyInit_log_scan_probe() {\n    PyObject* m = PyModule_Create(&definition);\n    return m;\n}",
     "does more than PyModuleDef_Init"),
    # noexcept where a daemon thread's end at exit unwinds: from the C API called in the body,
    # through a function of the same file, through one of another file, and a destructor.
    ("host/http.cpp", "void Reply::close() {", "void Reply::close() noexcept {",
     "close is noexcept but reaches the interpreter"),
    (TALVO_BUILD + "gui_calls.cpp", "void worker_started(PyObject* queue) {",
     "void worker_started(PyObject* queue) noexcept {", "worker_started is noexcept"),
    ("host/py.hpp", "    static Caught take() {", "    static Caught take() noexcept {", "take is noexcept"),
    (TALVO_BUILD + "gui_calls.cpp",
     "const std::atomic<bool>& closed_flag(PyObject* queue) noexcept { return as_queue(queue)->closed; }",
     "const std::atomic<bool>& closed_flag(PyObject* queue) noexcept {\n    is_open(as_queue(queue));\n"
     "    return as_queue(queue)->closed;\n}", "closed_flag is noexcept"),
    ("host/py.hpp", "    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}",
     "    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {\n        log_line(\"moved\");\n    }",
     "Ref is noexcept"),
    ("host/http.cpp", "Reply::~Reply() noexcept(false) {", "Reply::~Reply() {",
     "~Reply reaches the interpreter: declare it noexcept(false)"),
]


@pytest.mark.parametrize("rel, before, after, fault", FAULTS, ids=[f"{f[0].rsplit('/', 1)[-1]}:{f[3]}" for f in FAULTS])
def test_each_fault_in_a_copy_of_a_source_is_caught(tmp_path, tree_defs, rel, before, after, fault):
    original = (ROOT / rel).read_text(encoding="utf-8")
    assert original.count(before) == 1, "the fault's anchor has moved: update this case"
    copy = tmp_path / Path(rel).name
    copy.write_text(original.replace(before, after), encoding="utf-8")
    found = lint(copy.read_text(encoding="utf-8"), rel.startswith("host/"), tree_defs)
    assert any(fault in what for _, what in found), found
    assert lint(original, rel.startswith("host/"), tree_defs) == []


def test_names_in_comments_and_texts_are_not_code():
    text = '''
        // Py_DECREF(p) would be wrong here
        /* PyErr_SetString(PyExc_ValueError, "x"); */
        const char* doc = "never Py_INCREF(x); PyErr_Format(...)";
        const char* re = R"re(Py_XDECREF\\(x\\))re";
        char quote = '"';
        int after() { Py_INCREF(x); }
    '''
    assert [line for line, _ in lint(text, host_file=False)] == [7]


def test_a_guarded_slot_function_passes():
    text = '''
        PyObject* queue_repr(PyObject* self) {
            return host::guard([&] { return host::str("queue").release(); });
        }
        PyType_Slot slots[] = {
            {Py_tp_repr, reinterpret_cast<void*>(queue_repr)},
            {0, nullptr},
        };
    '''
    assert lint(text, host_file=False) == []
