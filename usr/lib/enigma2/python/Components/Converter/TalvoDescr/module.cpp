// Module definition and the load sequence of the event-description converter.
#include "talvo_descr.hpp"

namespace talvo_descr {
namespace {

template <typename Visit>
void each_object(State& st, Visit&& visit) {
    for (PyObject*& p : st.prefixes) visit(p);
    for (PyObject*& p : st.folds) visit(p);
    for (PyObject*& p : st.fold_letters) visit(p);
    visit(st.rep_name);
    visit(st.bad_suffix);
    visit(st.reader_class);
    visit(st.handler_class);
    visit(st.tls_ca_file);
    visit(st.tls_context);
    visit(st.outcome_key);
    visit(st.outcome);
    for (auto [member, text] : name_texts) visit(st.names.*member);
}

int traverse(PyObject* module, visitproc visit, void* arg) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (st == nullptr) return 0;
    int status = 0;
    each_object(*st, [&](PyObject*& p) {
        if (status == 0 && p != nullptr) status = visit(p, arg);
    });
    return status;
}

int clear(PyObject* module) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (st != nullptr) each_object(*st, [](PyObject*& p) { Py_CLEAR(p); });
    return 0;
}

void free_module(void* module) { clear(static_cast<PyObject*>(module)); }

// The module body. Each step binds its names before the next begins; nothing here
// catches an exception, so any failure fails the import with that error.
void load(PyObject* module) {
    namespace f = host::facility;
    PyObject* ns = PyModule_GetDict(module);

    host::from_import(ns, f::converter, {"Converter"});
    host::from_import(ns, f::enigma, {"iPlayableServicePtr", "iPlayableService"});
    host::from_import(ns, "urllib.request", {"quote"});
    host::import_into(ns, "json");
    host::import_into(ns, "re");
    host::from_import(ns, f::config, {"config"});
    host::from_import(ns, f::element, {"cached"});

    bind_language(module);
    bind_settings(module);
    init_cleaning(module);
    init_transfer(module);
    define_converter(module);
}

int exec_module(PyObject* module) {
    return host::guard_status([&] {
        State& st = state_of(module);
        for (auto [member, text] : name_texts) st.names.*member = host::name(text).release();
        load(module);
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Converters belong to the host's one interpreter, like the skins that make them.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = module_name,
    .m_doc = "Skin converter: the description, facts or cast of the film a stream or file is playing.",
    .m_size = sizeof(State),
    .m_methods = nullptr,
    .m_slots = slots,
    .m_traverse = traverse,
    .m_clear = clear,
    .m_free = free_module,
};

}  // namespace

State& state_of(PyObject* module) { return host::module_state<State>(module); }

}  // namespace talvo_descr

PyMODINIT_FUNC PyInit_TalvoDescr() { return PyModuleDef_Init(&talvo_descr::definition); }
