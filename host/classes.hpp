// Functions and classes made at module load, as Python code would make them.
#pragma once

#include "py.hpp"

namespace host {

// The method table entry of one of our functions; `doc` starts with its signature
// line ("name($module, a, b)\n--\n\n") so that inspect.signature works.
template <Impl F>
PyMethodDef def(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>)), METH_VARARGS | METH_KEYWORDS, doc};
}

// A module-level function: a builtin bound to its module, so that the body can reach
// the module's namespace and state. `def` must have static storage.
inline Ref make_function(PyMethodDef* def, PyObject* module) {
    Ref name = getattr(module, "__name__");
    return check(PyCMethod_New(def, module, name.get(), nullptr));
}

// Binds a module-level function under its own name.
inline void add_function(PyObject* module, PyMethodDef* def) {
    Ref fn = make_function(def, module);
    check(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
}

// A method for a class namespace: like a function defined in a class body it binds
// to the instance on attribute access (`PyInstanceMethod`), so `obj.method` is a bound
// method that can be handed to the host as a callback.
inline Ref make_method(PyMethodDef* def, PyObject* module) {
    Ref fn = make_function(def, module);
    return check(PyInstanceMethod_New(fn.get()));
}

// The metaclass of `base`, called with (name, bases, namespace) as a class statement
// calls it, after its `__prepare__` made the namespace.
class ClassBuilder {
public:
    ClassBuilder(PyObject* base, const char* name, const char* module_name, const char* qualname = nullptr)
        : name_(str(name)), bases_(check(PyTuple_Pack(1, base))) {
        meta_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(base)));
        ns_ = call_method(meta_.get(), "__prepare__", {name_.get(), bases_.get()});
        Ref mod = str(module_name);
        Ref qual = str(qualname != nullptr ? qualname : name);
        check(PyObject_SetItem(ns_.get(), str("__module__").get(), mod.get()));
        check(PyObject_SetItem(ns_.get(), str("__qualname__").get(), qual.get()));
    }
    void add(const char* key, PyObject* value) {
        Ref k = str(key);
        check(PyObject_SetItem(ns_.get(), k.get(), value));
    }
    PyObject* ns() const noexcept { return ns_.get(); }
    Ref build() { return call(meta_.get(), {name_.get(), bases_.get(), ns_.get()}); }

private:
    Ref name_, bases_, meta_, ns_;
};

// tp_dealloc of a garbage-collected heap type whose references `Clear` drops.
template <int (*Clear)(PyObject*)>
void gc_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(self);
    type->tp_free(self);
    Py_DECREF(type);  // heap type instances own a reference to their type
}

}  // namespace host
