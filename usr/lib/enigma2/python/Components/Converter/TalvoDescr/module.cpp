// Module definition and the load sequence of the event-description converter.
#include "talvo_descr.hpp"

#include "host/module.hpp"

namespace talvo_descr {
namespace {

// The single list of references the state owns directly, used by both traverse and clear so the
// two cannot drift apart. Visitors get each pointer by reference, which lets clear null the field
// itself. The host's base and the landings are handled by the callers.
template <typename Visit>
void each_object(State& st, Visit&& visit) {
    for (PyObject*& p : st.prefixes) visit(p);
    for (PyObject*& p : st.folds) visit(p);
    for (PyObject*& p : st.fold_letters) visit(p);
    visit(st.rep_name);
    visit(st.bad_suffix);
    visit(st.outcome_key);
    visit(st.outcome);
    visit(st.asking);
    visit(st.wanted);
    visit(st.resting);
    visit(st.converters);
    visit(st.seen_ref);
    visit(st.seen_before);
    for (auto [member, text] : name_texts) visit(st.names.*member);
}

int traverse(PyObject* module, visitproc visit, void* arg) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (st == nullptr) return 0;
    int status = host::visit_host_state(st->base, visit, arg);
    each_object(*st, [&](PyObject*& p) {
        // The walk cannot break off early, so once a visit returns non-zero the remaining fields
        // are skipped and that status is returned. Fields are null before load fills them and
        // after clear.
        if (status == 0 && p != nullptr) status = visit(p, arg);
    });
    return status != 0 ? status : st->landings.traverse(visit, arg);
}

int clear(PyObject* module) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (st == nullptr) return 0;
    host::clear_host_state(st->base);
    // Py_CLEAR nulls the field before dropping the reference, so code run by a destructor never
    // finds a dying object here.
    each_object(*st, [](PyObject*& p) { Py_CLEAR(p); });
    st->landings.clear();
    return 0;
}

// The module body. Each step binds its names before the next begins; nothing here
// catches an exception, so any failure fails the import with that error.
void load(PyObject* module) {
    namespace f = host::facility;
    PyObject* ns = PyModule_GetDict(module);

    State& st = state_of(module);
    // release() passes ownership to the state; clear drops it through the same table.
    for (auto [member, text] : name_texts) st.names.*member = host::name(text).release();

    host::from_import(ns, f::converter, {"Converter"});
    host::from_import(ns, f::enigma, {"iPlayableServicePtr", "iPlayableService", "iServiceInformation", "eTimer"});
    host::from_import(ns, "urllib.request", {"quote"});
    host::import_into(ns, "json");
    host::import_into(ns, "re");
    host::from_import(ns, f::config, {"config"});
    host::from_import(ns, f::element, {"cached"});

    // Reads the global config, so it must follow the imports above.
    bind_language(module);
    bind_settings(module);
    init_cleaning(module);
    init_lookups(module);
    define_converter(module);
}

PyModuleDef definition = host::module_definition<State, load, traverse, clear>(
    module_name, "Skin converter: the description, facts or cast of the film a stream or file is playing.");

}  // namespace

State& state_of(PyObject* module) { return host::module_state<State>(module); }

}  // namespace talvo_descr

// Returns the definition, not a module: the import machinery creates the module from it and then
// runs load.
PyMODINIT_FUNC PyInit_TalvoDescr() { return PyModuleDef_Init(&talvo_descr::definition); }
