// Functions and classes made at module load, as Python code would make them.
#pragma once

#include "py.hpp"

#include <utility>

namespace host {

// Traverse and clear, for everything of ours that holds references (module state, the
// instances of our types): the holder names each of its reference slots once, in
// `each_object(visit)`, which calls visit(PyObject*&) on every one (null or not), and these
// walk it.
template <typename Holder>
int visit_each(Holder& holder, visitproc visit, void* arg) {
    int status = 0;
    holder.each_object([&](PyObject*& p) {
        if (status == 0 && p != nullptr) status = visit(p, arg);
    });
    return status;
}

template <typename Holder>
void clear_each(Holder& holder) {
    holder.each_object([](PyObject*& p) { Py_CLEAR(p); });
}

// tp_traverse and tp_clear of a collected heap type whose instances are `Object`s.
template <typename Object>
int object_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // a heap type's instances own a reference to it
    return visit_each(*reinterpret_cast<Object*>(self), visit, arg);
}

template <typename Object>
int object_clear(PyObject* self) {
    clear_each(*reinterpret_cast<Object*>(self));
    return 0;
}

// tp_dealloc of a garbage-collected heap type whose references `Clear` drops.
template <int (*Clear)(PyObject*)>
void gc_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);  // heap type instances own a reference to their type
}

// A collected heap type of `module` whose instances are `Object`s, made at load; Python code
// cannot make one. The type keeps `name`, `methods` and `getset` (tables ending in the
// sentinel, or null for none): all have static storage.
template <typename Object>
Ref make_object_type(PyObject* module, const char* name, const char* doc, PyMethodDef* methods = nullptr,
                     PyGetSetDef* getset = nullptr) {
    static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef no_getset[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void*>(object_traverse<Object>)},
        {Py_tp_clear, reinterpret_cast<void*>(object_clear<Object>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<object_clear<Object>>)},
        {Py_tp_doc, nullptr},
        {Py_tp_methods, nullptr},
        {Py_tp_getset, nullptr},
        {0, nullptr},
    };
    slots[3].pfunc = const_cast<char*>(doc);
    slots[4].pfunc = methods != nullptr ? methods : no_methods;
    slots[5].pfunc = getset != nullptr ? getset : no_getset;
    static PyType_Spec spec = {
        .name = nullptr,
        .basicsize = sizeof(Object),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        .slots = slots,
    };
    spec.name = name;
    return check(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

// What every module of ours keeps for this layer at the very start of its per-module state
// (the first member, `base`, of its State): the type of the methods `make_method` makes, and the
// capsule of the interpreter's character classes (char_classes.hpp). module.hpp makes both
// at load, and the module's traverse and clear visit them before the module's own.
struct HostState {
    PyObject* method_type;
    PyObject* char_classes;
    PyObject* http_classes;  // the HTTP client's, made at its first use (http.cpp)

    template <typename Visit>
    void each_object(Visit&& visit) {
        visit(method_type);
        visit(char_classes);
        visit(http_classes);
    }
};

inline HostState& host_state(PyObject* module) {
    void* st = PyModule_GetState(module);
    if (st == nullptr) throw PyErrorSet{};
    return *static_cast<HostState*>(st);
}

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

// A new instance of the heap type `type`, zeroed (and, for a collected type, already
// tracked, which zeroed references allow); the caller fills in its fields.
inline Ref new_instance(PyObject* type) {
    auto* cls = reinterpret_cast<PyTypeObject*>(type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
    return check(alloc(cls, 0));
}

namespace detail {

// A C function in a class namespace, bound like a function of a class body: on an
// instance it gives a bound method (types.MethodType, so that `obj.method` can be handed
// to the host as a callback), on the class the function itself (inspect.signature then
// reads the function's own signature line), and any other attribute is the function's,
// as with the interpreter's own instance methods, which the stable ABI does not offer.
struct Method {
    PyObject_HEAD
    PyObject* func;  // the builtin, bound to its module
    PyObject* bind;  // types.MethodType

    template <typename Visit>
    void each_object(Visit&& visit) {
        visit(func);
        visit(bind);
    }
};

inline Method* as_method(PyObject* self) { return reinterpret_cast<Method*>(self); }

inline PyObject* method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] { return check(PyObject_Call(as_method(self)->func, args, kwargs)).release(); });
}

inline PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
    return guard([&] {
        Method* m = as_method(self);
        if (obj == nullptr) return Py_NewRef(m->func);
        return call(m->bind, {m->func, obj}).release();
    });
}

inline PyObject* method_getattro(PyObject* self, PyObject* attr) {
    return guard([&] {
        Ref found = missing_as_null(PyObject_GenericGetAttr(self, attr));
        return (found ? std::move(found) : getattr(as_method(self)->func, attr)).release();
    });
}

inline PyObject* method_func(PyObject* self, void*) { return Py_NewRef(as_method(self)->func); }

inline PyObject* method_doc(PyObject* self, void*) {
    return guard([&] { return getattr(as_method(self)->func, "__doc__").release(); });
}

inline PyGetSetDef method_getset[] = {
    {"__func__", method_func, nullptr, nullptr, nullptr},
    {"__doc__", method_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyType_Slot method_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(method_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(method_getattro)},
    {Py_tp_getset, method_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(object_traverse<Method>)},
    {Py_tp_clear, reinterpret_cast<void*>(object_clear<Method>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<object_clear<Method>>)},
    {0, nullptr},
};

inline PyType_Spec method_spec = {
    .name = "host.method",
    .basicsize = sizeof(Method),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = method_slots,
};

}  // namespace detail

// The type of the module's methods (module load, before the first `make_method`).
inline Ref make_method_type(PyObject* module) {
    return check(PyType_FromModuleAndSpec(module, &detail::method_spec, nullptr));
}

// A method for a class namespace: like a function defined in a class body it binds to
// the instance on attribute access, so `obj.method` is a bound method that can be handed
// to the host as a callback.
inline Ref make_method(PyMethodDef* def, PyObject* module) {
    Ref fn = make_function(def, module);
    Ref types = import("types");
    Ref bind = getattr(types.get(), "MethodType");
    Ref obj = new_instance(host_state(module).method_type);
    detail::Method* m = detail::as_method(obj.get());
    m->func = fn.release();
    m->bind = bind.release();
    return obj;
}

// A static method for a class namespace: the function itself on every access.
inline Ref make_static_method(PyMethodDef* def, PyObject* module) {
    Ref fn = make_function(def, module);
    Ref staticmethod = builtin("staticmethod");
    return call(staticmethod.get(), {fn.get()});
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

}  // namespace host
