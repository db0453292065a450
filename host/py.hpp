// The small C++ layer over the CPython C API that both extension modules use.
//
// Ownership is explicit: `Ref` owns one strong reference and is move-only; a borrowed
// pointer is never stored in a `Ref` without taking a reference (`Ref::borrow`).
// Errors: whenever the C API reports a failure, a Python exception is set and the
// helpers throw `PyErrorSet`. Every function the interpreter calls goes through
// `guard`, which lets that Python error stand and turns any other C++ exception into
// a Python one, so no C++ exception ever unwinds into the interpreter.
//
// Thread exit at interpreter shutdown: a daemon thread that wants the interpreter lock
// back once finalization has begun is ended by the interpreter: up to 3.13 with
// pthread_exit, which unwinds the thread's stack through our frames as a forced unwind,
// with no thread state; from 3.14 on the interpreter parks the thread instead, waiting for
// good, and nothing unwinds. It may start in any call into the interpreter that lets the
// lock go for a while (a socket read, a print, a Python call) and in host::Unlocked taking
// the lock back. So nothing that runs during unwinding may touch the interpreter without a
// thread state (`Ref` leaves its reference then: the interpreter is going away), the unwind
// must be let through (`guard` rethrows what it catches without a thread state), no frame
// it can cross may be noexcept, and no destructor that runs while an error unwinds may call
// into the interpreter at all: the forced unwind out of it would be std::terminate, an abort.
//
// Only the stable ABI of 3.11 is used (Py_LIMITED_API): one build of a module loads in
// every interpreter from 3.11 on.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace host {

namespace detail {
// Set from the moment this thread lets the interpreter lock go (host::Unlocked) until it
// has it back: its end at shutdown begins in the taking back, and counts as without it.
inline thread_local bool lock_given_up = false;
// Set by an exit hook of the interpreter's own (atexit, installed at module load), which
// runs before any daemon thread can be ended: from then on a thread may be unwound out of
// any call into the interpreter, and no thread can tell whether it still has its thread
// state (the stable ABI has no way to ask). References are left from here on, which at
// exit costs nothing.
inline std::atomic<bool> exiting{false};
}  // namespace detail

// Whether this thread has a thread state, that is, may use the C API at all. It has
// none while it lets others run (host::Unlocked), and once the interpreter exits none
// that we could rely on.
inline bool has_thread_state() noexcept {
    return !detail::lock_given_up && !detail::exiting.load(std::memory_order_acquire);
}

// Thrown when a Python exception is set and the caller must unwind. A debug build checks
// at the throw that one is: a throw without it reaches the guard as a SystemError with
// nothing to say where it came from.
struct PyErrorSet {
    PyErrorSet() { assert(!has_thread_state() || PyErr_Occurred() != nullptr); }
};

// Sets `type` with a message formatted as PyErr_Format formats it (%S, %R, %zd, ...), and unwinds.
[[noreturn]] inline void raise(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw PyErrorSet{};
}

// Sets `type` with `value` as the exception's argument, and unwinds.
[[noreturn]] inline void raise_value(PyObject* type, PyObject* value) {
    PyErr_SetObject(type, value);
    throw PyErrorSet{};
}

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // Releasing a reference may run Python code (a finalizer), and with it the thread's
    // exit at shutdown: neither may be noexcept.
    Ref& operator=(Ref&& other) noexcept(false) {
        if (this != &other) drop(std::exchange(p_, std::exchange(other.p_, nullptr)));
        return *this;
    }
    ~Ref() noexcept(false) { drop(p_); }

    // Takes over a new reference (may be null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Takes a new reference to a borrowed object (may be null).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (the interpreter, usually).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    Ref copy() const noexcept { return borrow(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    static void drop(PyObject* p) {
        // Without a thread state this is the thread being ended at shutdown: the
        // reference is left to the interpreter, which is going away.
        if (p != nullptr && has_thread_state()) Py_DECREF(p);
    }
    PyObject* p_ = nullptr;
};

// A new reference from the C API: null means an error is set.
inline Ref check(PyObject* p) {
    if (p == nullptr) throw PyErrorSet{};
    return Ref::steal(p);
}

// An int status from the C API: negative means an error is set.
inline int check(int status) {
    if (status < 0) throw PyErrorSet{};
    return status;
}

// The exception that is being handled, taken off the thread state so that further
// C API calls are allowed; `rethrow` puts it back and unwinds. Not noexcept: normalizing
// the exception may run its class's Python code, and putting one back releases whatever
// was pending.
class Caught {
public:
    static Caught take() {
        Caught c;
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        Ref owned_type = Ref::steal(type), owned_tb = Ref::steal(tb);
        if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
        c.exc_ = Ref::steal(value);
        return c;
    }
    // Whether an exception was taken.
    explicit operator bool() const noexcept { return static_cast<bool>(exc_); }
    // Whether the exception is an instance of `type` (a class or a tuple of classes).
    bool is(PyObject* type) const { return exc_ && PyErr_GivenExceptionMatches(exc_.get(), type) != 0; }
    // The exception object (null when there was none); it stays ours.
    PyObject* get() const noexcept { return exc_.get(); }
    // Puts the exception back as the pending error (nothing when there was none).
    void restore() {
        if (!exc_) return;
        PyObject* value = exc_.release();
        PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
        PyErr_Restore(type, value, PyException_GetTraceback(value));
    }
    // GCC builds this wrongly for its callers without -fno-ipa-modref (see CMakeLists.txt):
    // they would release the exception again after handing it back.
    [[noreturn]] void rethrow() {
        restore();
        throw PyErrorSet{};
    }

private:
    Ref exc_;
};

// ---------------------------------------------------------------------------
// Values

inline Ref str(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref integer(long v) { return check(PyLong_FromLong(v)); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

// The UTF-8 text of a str object (valid while the object lives).
inline std::string_view utf8(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) throw PyErrorSet{};
    return {p, static_cast<std::size_t>(n)};
}

// `format(obj, "")`, which is how an f-string field shows a value.
inline Ref text_of(PyObject* obj) { return check(PyObject_Format(obj, nullptr)); }

inline bool truthy(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

// A tuple of the items (borrowed here, referenced by the tuple).
inline Ref tuple(std::initializer_list<PyObject*> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) check(PyTuple_SetItem(t.get(), i++, Py_NewRef(item)));
    return t;
}

// The item at `i` of a tuple (borrowed: the tuple keeps it), checked.
inline PyObject* item(PyObject* tuple, Py_ssize_t i) {
    PyObject* p = PyTuple_GetItem(tuple, i);
    if (p == nullptr) throw PyErrorSet{};
    return p;
}

// The name of an object's type (its __name__), for messages.
inline Ref type_name(PyObject* obj) { return check(PyType_GetName(Py_TYPE(obj))); }

// `a + b + ...` for str parts, as plain concatenation.
inline Ref concat(std::initializer_list<PyObject*> parts) {
    Ref empty = str("");
    Ref seq = tuple(parts);
    return check(PyUnicode_Join(empty.get(), seq.get()));
}

// ---------------------------------------------------------------------------
// Attribute access and calls

// An attribute or keyword name, interned. The interpreter's attribute cache keeps a
// reference to the name of each lookup it caches and finds an entry only by the
// name's identity: a fresh str per lookup never hits, and every one of them stays alive
// in the cache until something else takes its slot, so memory would creep up with
// each lookup of a type whose version changes. An interned name is one object for all.
inline Ref name(const char* s) { return check(PyUnicode_InternFromString(s)); }

// With a name made once (interned, kept in module state) for the names used on every call.
inline Ref getattr(PyObject* obj, PyObject* name) { return check(PyObject_GetAttr(obj, name)); }
inline void setattr(PyObject* obj, PyObject* name, PyObject* value) { check(PyObject_SetAttr(obj, name, value)); }

inline Ref getattr(PyObject* obj, const char* attr) {
    Ref n = name(attr);
    return check(PyObject_GetAttr(obj, n.get()));
}
inline void setattr(PyObject* obj, const char* attr, PyObject* value) {
    Ref n = name(attr);
    check(PyObject_SetAttr(obj, n.get(), value));
}
inline Ref getitem(PyObject* obj, PyObject* key) { return check(PyObject_GetItem(obj, key)); }
inline Ref getitem(PyObject* obj, const char* key) { return getitem(obj, str(key).get()); }
inline void setitem(PyObject* obj, const char* key, PyObject* value) {
    Ref k = str(key);
    check(PyObject_SetItem(obj, k.get(), value));
}
// `key in container`, with the container's own rules (dict keys, list items, substrings).
inline bool contains(PyObject* container, const char* key) {
    Ref k = str(key);
    return check(PySequence_Contains(container, k.get())) != 0;
}

struct Kw {
    const char* name;
    PyObject* value;
};

// `f(*args, **kwargs)`; the arguments are borrowed for the call.
inline Ref call(PyObject* f, std::initializer_list<PyObject*> args = {}, std::initializer_list<Kw> kwargs = {}) {
    Ref positional = tuple(args);
    Ref named;
    if (kwargs.size() != 0) {
        named = check(PyDict_New());
        for (const Kw& kw : kwargs) check(PyDict_SetItem(named.get(), name(kw.name).get(), kw.value));
    }
    return check(PyObject_Call(f, positional.get(), named.get()));
}

inline Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {},
                       std::initializer_list<Kw> kwargs = {}) {
    Ref method = getattr(obj, name);
    return call(method.get(), args, kwargs);
}

inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {},
                       std::initializer_list<Kw> kwargs = {}) {
    Ref method = getattr(obj, name);
    return call(method.get(), args, kwargs);
}

inline Ref import(const char* module) { return check(PyImport_ImportModule(module)); }

// ---------------------------------------------------------------------------
// Entry points

// Runs `body` (which returns a new reference or throws) for the interpreter. Not
// noexcept, and the thread's forced unwind at shutdown passes through untouched.
template <typename Body>
PyObject* guard(Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error reported without an exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        // Unwinding without a thread state can only be this thread's end at shutdown
        // (every scope that gives the thread state up takes it back before it unwinds
        // further): it must go on, and nothing here may touch the interpreter.
        if (!has_thread_state()) throw;
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return nullptr;
}

// Same for slots that report failure with -1.
template <typename Body>
int guard_status(Body&& body) {
    PyObject* ok = guard([&]() -> PyObject* {
        std::forward<Body>(body)();
        return Py_NewRef(Py_None);
    });
    if (ok == nullptr) return -1;
    Py_DECREF(ok);
    return 0;
}

// The per-module state of a multi-phase module, as its definition sized it.
template <typename State>
State& module_state(PyObject* module) {
    void* st = PyModule_GetState(module);
    if (st == nullptr) throw PyErrorSet{};
    return *static_cast<State*>(st);
}

// Lets other threads run Python while the scope works on data that needs no interpreter
// (a buffer of an immutable object the caller keeps alive). Nothing inside may touch the C API.
// Taking the lock back is where the interpreter ends a daemon thread at shutdown, so the
// destructor lets that unwind out.
class Unlocked {
public:
    Unlocked() {
        detail::lock_given_up = true;
        state_ = PyEval_SaveThread();
    }
    ~Unlocked() noexcept(false) {
        PyEval_RestoreThread(state_);
        detail::lock_given_up = false;
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_ = nullptr;
};

// The calling convention of every function we expose: (self-or-module, args, kwargs).
using Impl = Ref (*)(PyObject* self, PyObject* args, PyObject* kwargs);

template <Impl F>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] { return F(self, args, kwargs).release(); });
}

// Parses positional-or-keyword parameters with the interpreter's own rules and
// messages. `format` is a PyArg format such as "OO:update_gui"; all are objects.
template <typename... Out>
void parse(PyObject* args, PyObject* kwargs, const char* format, std::initializer_list<const char*> names,
           Out**... out) {
    static_assert((std::is_same_v<Out, PyObject> && ...));
    const char* kwlist[sizeof...(Out) + 1];
    if (names.size() != sizeof...(Out)) {
        raise(PyExc_SystemError, "host::parse: names and outputs differ in number");
    }
    std::size_t i = 0;
    for (const char* n : names) kwlist[i++] = n;
    kwlist[i] = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), out...)) throw PyErrorSet{};
}

}  // namespace host
