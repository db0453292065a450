// The event-description converter: shared declarations of its source files.
#pragma once

#include "host/classes.hpp"
#include "host/config.hpp"
#include "host/facilities.hpp"
#include "host/gui_handover.hpp"
#include "host/http.hpp"
#include "host/py.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace talvo_descr {

using host::Ref;

inline constexpr const char* module_name = "usr.lib.enigma2.python.Components.Converter.TalvoDescr";

// Sizes of the cleaning tables; the load checks the generated lists against them.
inline constexpr std::size_t removal_count = 412;
inline constexpr std::size_t suffix_count = 26;
inline constexpr std::size_t prefix_pattern_count = 3;
inline constexpr std::size_t fold_count = 6;

// Names the converter uses on every call from the host, interned once at module load
// (host::name makes the name anew at each call).
struct Names {
    PyObject *source, *type, *changed_specific, *changed_all, *ev_start, *changed, *serviceref, *to_string, *service,
        *info, *get_name, *get_info_string, *s_serviceref, *lower, *strip, *rstrip;
};
inline constexpr std::pair<PyObject* Names::*, const char*> name_texts[] = {
    {&Names::source, "source"},
    {&Names::type, "type"},
    {&Names::changed_specific, "CHANGED_SPECIFIC"},
    {&Names::changed_all, "CHANGED_ALL"},
    {&Names::ev_start, "evStart"},
    {&Names::changed, "changed"},
    {&Names::serviceref, "serviceref"},
    {&Names::to_string, "toString"},
    {&Names::service, "service"},
    {&Names::info, "info"},
    {&Names::get_name, "getName"},
    {&Names::get_info_string, "getInfoString"},
    {&Names::s_serviceref, "sServiceref"},
    {&Names::lower, "lower"},
    {&Names::strip, "strip"},
    {&Names::rstrip, "rstrip"},
};

// Per-module state: types, interned names and constants (the compiled patterns and the
// cleaning lists), all made at load and never changed after it. What changes as the converters
// run, the lookups' schedule, lives in an object of its own type (lookups.cpp) that the state
// holds by one reference. The module's globals are never kept here; they are looked up at
// each use.
struct State {
    host::HostState base;                      // the host layer's (host/classes.hpp)
    PyObject* prefixes[prefix_pattern_count];  // language prefixes at the start of a name
    PyObject* folds[fold_count];               // accented letter classes ...
    PyObject* fold_letters[fold_count];        // ... and the plain letter for each
    PyObject* rep_name;                        // tuple of str: texts cut anywhere
    PyObject* bad_suffix;                      // tuple of str: language codes cut at the end
    PyObject* lookups_type;                    // the type of `lookups`
    PyObject* lookups;                         // the one schedule of every converter's lookups
    Names names;

    // The references above beyond `base`, for the module's traverse and clear.
    template <typename Visit>
    void each_object(Visit&& visit) {
        for (PyObject*& p : prefixes) visit(p);
        for (PyObject*& p : folds) visit(p);
        for (PyObject*& p : fold_letters) visit(p);
        visit(rep_name);
        visit(bad_suffix);
        visit(lookups_type);
        visit(lookups);
        for (auto [member, text] : name_texts) visit(names.*member);
    }
};

State& state_of(PyObject* module);
inline const Names& names(PyObject* module) { return state_of(module).names; }

// The cleaned title and the search title of one service name.
struct Cleaned {
    Ref name;
    Ref search;
};

// Cleans a service name (any str; a non-str raises TypeError).
Cleaned clean_title(PyObject* module, PyObject* service_name);

// What the movie database says of the first hit of a title search; a null Ref is a
// fact the answer does not have. `cast` is always present.
struct Facts {
    Ref country, date_years, description, genre, cast;
};

// Both requests and the drawing of the facts, for the lookup of `key` (the tuple (search title,
// leng, base_url, api_key) it is asked with), all within
// the module's `timeout`. A failure raises: ConnectionError (an OSError) when the movie database
// could not be asked or could not answer now (no address, no connection, no answer in time, a
// connection cut, a server error), anything else when it answered with nothing of use.
Facts look_up(PyObject* module, PyObject* key);

// --- the lookups (lookups.cpp), all on the GUI thread ---

// The facts found for `key`, when its lookup has landed and found them. When it has not landed,
// asks for it (unless it is under way, or failed for the network's sake a short while ago); the
// converters showing it are told when it lands.
std::optional<Facts> facts_for(PyObject* module, PyObject* key);
// Notes a converter, to be told when a lookup it shows lands.
void enlist(PyObject* module, PyObject* converter);
// The key of what `converter` shows now, or null when it shows no lookup (converter.cpp).
Ref key_shown(PyObject* module, PyObject* converter);
// Notes `refer`, the text of the service reference a converter reads.
void note_reference(PyObject* module, PyObject* refer);
// Whether a service that reports `playing` as the reference it plays, read under the reference
// `refer`, is still the service of the reference read before: the source names the next service
// already, and that one has not started yet.
bool still_the_last_service(PyObject* module, PyObject* refer, PyObject* playing);

// The largest answer the movie database may send; a longer one fails the request.
inline constexpr Py_ssize_t answer_limit = 1 << 20;

// Load steps, in the order the module body runs them.
void bind_language(PyObject* module);   // settings.cpp: leng
void bind_settings(PyObject* module);   // settings.cpp: api_key, base_url, timeout, ca_file
void init_cleaning(PyObject* module);   // cleaning.cpp: patterns and lists into the state
void init_lookups(PyObject* module);    // lookups.cpp: the schedule the lookups share
void define_converter(PyObject* module);  // converter.cpp: TalvoDescr

// Class attributes that expose the cleaning (cleaning.cpp) and the lookups (lookups.cpp) to tests.
void add_cleaning_hooks(host::ClassBuilder& cls, PyObject* module);
void add_lookup_hooks(host::ClassBuilder& cls, PyObject* module);

}  // namespace talvo_descr
