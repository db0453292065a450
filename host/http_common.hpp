// What the bounded request's own files share (host/http*.cpp): reading the HTTP client's
// names and texts. Not for the modules, which see host/http.hpp only.
#pragma once

#include "py.hpp"

#include <string>
#include <string_view>

namespace host::http {

inline std::string utf8_of(PyObject* text) {
    std::string_view v = host::utf8(text);
    return std::string(v);
}

inline Ref module_attr(const char* module, const char* name) {
    Ref mod = host::import(module);
    return host::getattr(mod.get(), name);
}

// `getattr(obj, name)`, or null with the error set. The name is interned, as every name we
// look up is: the interpreter's attribute cache keeps the names it has seen, and a fresh
// string per look-up would stay alive there.
inline Ref attribute_or_null(PyObject* obj, const char* name) {
    Ref n = Ref::steal(PyUnicode_InternFromString(name));
    return n ? Ref::steal(PyObject_GetAttr(obj, n.get())) : Ref();
}

// Whether `obj` is an instance of module.name, for a module that is loaded at all.
inline bool is_instance_of(PyObject* obj, const char* module, const char* name) {
    Ref mod = Ref::steal(PyImport_GetModule(host::str(module).get()));
    Ref cls = mod ? attribute_or_null(mod.get(), name) : Ref();
    int r = cls ? PyObject_IsInstance(obj, cls.get()) : 0;
    if (PyErr_Occurred()) PyErr_Clear();
    return r > 0;
}

}  // namespace host::http
