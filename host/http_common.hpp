// What the bounded request's own files share (host/http*.cpp): reading the HTTP client's
// names and texts. Not for the modules, which see host/http.hpp only.
#pragma once

#include "py.hpp"

#include <string>
#include <string_view>

namespace host::http {

using host::utf8_of;

inline Ref module_attr(const char* module, const char* name) {
    Ref mod = host::import(module);
    return host::getattr(mod.get(), name);
}

// Whether `obj` is an instance of module.name, for a module that is loaded at all.
inline bool is_instance_of(PyObject* obj, const char* module, const char* name) {
    Ref mod = Ref::steal(PyImport_GetModule(host::str(module).get()));
    Ref cls = mod ? host::getattr_quiet(mod.get(), name) : Ref();
    int r = cls ? PyObject_IsInstance(obj, cls.get()) : 0;
    if (PyErr_Occurred()) PyErr_Clear();
    return r > 0;
}

}  // namespace host::http
