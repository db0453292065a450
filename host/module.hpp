// The definition of a multi-phase module for the host's one interpreter: all work is in
// Py_mod_exec, which runs the module body under the guard, and the state's references
// are visited and dropped by the module's own traverse and clear.
#pragma once

#include "py.hpp"

namespace host {

// Py_mod_exec of a module whose body is `Load`.
template <void (*Load)(PyObject*)>
int exec_module(PyObject* module) {
    return guard_status([&] { Load(module); });
}

// The screens, timers, skins and the GUI thread that the modules work with exist once per
// interpreter, and the host runs one: a second interpreter is refused rather than given a
// module whose host objects belong to another.
template <void (*Load)(PyObject*)>
inline PyModuleDef_Slot single_interpreter_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module<Load>)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

template <int (*Clear)(PyObject*)>
void free_module(void* module) {
    Clear(static_cast<PyObject*>(module));
}

// The definition of a module with per-module `State`, whose body is `Load`.
template <typename State, void (*Load)(PyObject*), int (*Traverse)(PyObject*, visitproc, void*),
          int (*Clear)(PyObject*)>
PyModuleDef module_definition(const char* name, const char* doc) {
    return {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = sizeof(State),
        .m_methods = nullptr,
        .m_slots = single_interpreter_slots<Load>,
        .m_traverse = Traverse,
        .m_clear = Clear,
        .m_free = free_module<Clear>,
    };
}

}  // namespace host
