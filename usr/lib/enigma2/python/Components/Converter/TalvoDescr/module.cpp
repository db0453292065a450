// Module definition and the load sequence of the event-description converter.
#include "talvo_descr.hpp"

#include "host/module.hpp"

namespace talvo_descr {
namespace {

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

PyModuleDef definition = host::module_definition<State, load>(
    module_name, "Skin converter: the description, facts or cast of the film a stream or file is playing.");

}  // namespace

State& state_of(PyObject* module) { return host::module_state<State>(module); }

}  // namespace talvo_descr

// Returns the definition, not a module: the import machinery creates the module from it and then
// runs load.
PyMODINIT_FUNC PyInit_TalvoDescr() { return PyModuleDef_Init(&talvo_descr::definition); }
