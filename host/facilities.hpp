// The enigma2 host facilities both modules use, by module and name, in one place.
#pragma once

#include "py.hpp"

namespace host::facility {

// Host modules.
inline constexpr const char* enigma = "enigma";
inline constexpr const char* multi_content = "Components.MultiContent";
inline constexpr const char* screens_screen = "Screens.Screen";
inline constexpr const char* action_map = "Components.ActionMap";
inline constexpr const char* label = "Components.Label";
inline constexpr const char* menu_list = "Components.MenuList";
inline constexpr const char* progress_bar = "Components.ProgressBar";
inline constexpr const char* message_box = "Screens.MessageBox";
inline constexpr const char* converter = "Components.Converter.Converter";
inline constexpr const char* element = "Components.Element";
inline constexpr const char* config = "Components.config";

// Screen items and host calls the monitor makes on them.
inline constexpr const char* screen_close = "close";
inline constexpr const char* timer_callback = "callback";
inline constexpr const char* timer_start = "start";
inline constexpr const char* timer_stop = "stop";
inline constexpr const char* timer_is_active = "isActive";
inline constexpr const char* widget_show = "show";
inline constexpr const char* widget_hide = "hide";
inline constexpr const char* progress_set_value = "setValue";
inline constexpr const char* label_set_text = "setText";
inline constexpr const char* list_set_list = "setList";

// The translation function, installed by the host among the builtins.
inline constexpr const char* translate = "_";

}  // namespace host::facility

namespace host {

// `from <module> import <names...>` into the namespace `ns`, in order. A missing name
// fails as the statement does, with ImportError.
inline void from_import(PyObject* ns, const char* module, std::initializer_list<const char*> names) {
    Ref mod = import(module);
    for (const char* name : names) {
        Ref value = getattr_or_null(mod.get(), name);
        if (!value) raise(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        check(PyDict_SetItemString(ns, name, value.get()));
    }
}

// `import <module>` bound under its own (top-level) name.
inline void import_into(PyObject* ns, const char* module) {
    Ref mod = import(module);
    check(PyDict_SetItemString(ns, module, mod.get()));
}

// A module global looked up at the moment of use, as Python code looks it up.
inline Ref global(PyObject* module, const char* name) {
    PyObject* ns = PyModule_GetDict(module);  // borrowed, lives with the module
    PyObject* v = PyDict_GetItemString(ns, name);
    if (v == nullptr) {
        raise(PyExc_NameError, "name '%s' is not defined", name);
    }
    return Ref::borrow(v);
}

// `_(text)`: the module's own `_` if it has one, else the builtin the host installed.
inline Ref translate(PyObject* module, const char* text) {
    PyObject* ns = PyModule_GetDict(module);
    Ref fn = Ref::borrow(PyDict_GetItemString(ns, facility::translate));
    if (!fn) fn = builtin(facility::translate);
    Ref arg = str(text);
    return call(fn.get(), {arg.get()});
}

}  // namespace host
