// The definition of a multi-phase module for the host's one interpreter: all work is in
// Py_mod_exec, which makes what the host layer keeps in the state and runs the module body
// under the guard. The state's references are visited and dropped by one traverse and clear
// for every module: the host layer's part first, then those the module's State names in its
// `each_object` (classes.hpp).
#pragma once

#include "char_classes.hpp"
#include "classes.hpp"
#include "py.hpp"

#include <cstddef>
#include <type_traits>

namespace host {

namespace detail {

inline Ref note_exit(PyObject*, PyObject*, PyObject*) {
    exiting.store(true, std::memory_order_release);
    return none();
}

inline PyMethodDef note_exit_def = host::def<note_exit>(
    "note_exit", "note_exit()\n--\n\nTells the modules' C++ layer that the interpreter has begun to exit.");

// Once per process (and per module file, each having its own flag): an exit hook runs
// before the interpreter ends any daemon thread (see detail::exiting).
inline void watch_exit() {
    static bool watching = false;  // set with the interpreter lock held
    if (watching) return;
    Ref hook = check(PyCMethod_New(&note_exit_def, nullptr, nullptr, nullptr));
    Ref atexit = import("atexit");
    call_method(atexit.get(), "register", {hook.get()});
    watching = true;
}

}  // namespace detail

// The module body `Load`, after what the host layer keeps in the state.
template <void (*Load)(PyObject*)>
void load_module(PyObject* module) {
    detail::watch_exit();
    HostState& st = host_state(module);
    st.method_type = make_method_type(module).release();
    st.char_classes = make_char_classes().release();
    Load(module);
}

// Py_mod_exec of a module whose body is `Load`.
template <void (*Load)(PyObject*)>
int exec_module(PyObject* module) {
    return guard_status([&] { load_module<Load>(module); });
}

namespace detail {

// Py_mod_multiple_interpreters and its Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED, as the
// stable ABI of 3.12 fixes them; an interpreter before 3.12 refuses the slot, and has no
// way to tell a module that it is imported again by another interpreter.
inline constexpr int multiple_interpreters_slot = 3;

inline PyModuleDef_Slot one_interpreter_only() {
    if (Py_Version < 0x030C0000) return {0, nullptr};  // ends the slots here
    return {multiple_interpreters_slot, nullptr};
}

}  // namespace detail

// The screens, timers, skins and the GUI thread that the modules work with exist once per
// interpreter, and the host runs one: a second interpreter is refused rather than given a
// module whose host objects belong to another. Which interpreter runs is known once the
// module file is loaded, when this array is made.
template <void (*Load)(PyObject*)>
inline PyModuleDef_Slot single_interpreter_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module<Load>)},
    detail::one_interpreter_only(),
    {0, nullptr},
};

namespace detail {

template <typename State>
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    if (st == nullptr) return 0;
    int status = visit_each(st->base, visit, arg);
    return status != 0 ? status : visit_each(*st, visit, arg);
}

template <typename State>
int clear_module(PyObject* module) {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    if (st != nullptr) {
        clear_each(st->base);
        clear_each(*st);
    }
    return 0;
}

template <typename State>
void free_module(void* module) {
    clear_module<State>(static_cast<PyObject*>(module));
}

}  // namespace detail

// The definition of a module with per-module `State`, whose body is `Load`.
template <typename State, void (*Load)(PyObject*)>
PyModuleDef module_definition(const char* name, const char* doc) {
    static_assert(std::is_standard_layout_v<State> && offsetof(State, base) == 0,
                  "the host layer's part of the state comes first");
    return {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = sizeof(State),
        .m_methods = nullptr,
        .m_slots = single_interpreter_slots<Load>,
        .m_traverse = detail::traverse_module<State>,
        .m_clear = detail::clear_module<State>,
        .m_free = detail::free_module<State>,
    };
}

}  // namespace host
