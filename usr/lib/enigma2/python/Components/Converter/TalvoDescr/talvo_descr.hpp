// The event-description converter: shared declarations of its source files.
#pragma once

#include "host/classes.hpp"
#include "host/config.hpp"
#include "host/facilities.hpp"
#include "host/py.hpp"

#include <cstddef>
#include <utility>

namespace talvo_descr {

using host::Ref;

inline constexpr const char* module_name = "usr.lib.enigma2.python.Components.Converter.TalvoDescr";

// Sizes of the cleaning tables; the load checks the generated lists against them.
inline constexpr std::size_t removal_count = 412;
inline constexpr std::size_t suffix_count = 26;
inline constexpr std::size_t prefix_pattern_count = 3;
inline constexpr std::size_t fold_count = 6;

// Per-module state: constant data of our own (compiled patterns, the cleaning lists).
// The module's globals are never kept here; they are looked up at each use.
// Names the converter uses on every call from the host, interned once at module load
// (host::name makes the name anew at each call).
struct Names {
    PyObject *source, *type, *changed_specific, *ev_start, *changed, *serviceref, *to_string, *service, *info, *get_name, *lower, *strip, *rstrip;
};
inline constexpr std::pair<PyObject* Names::*, const char*> name_texts[] = {
    {&Names::source, "source"},
    {&Names::type, "type"},
    {&Names::changed_specific, "CHANGED_SPECIFIC"},
    {&Names::ev_start, "evStart"},
    {&Names::changed, "changed"},
    {&Names::serviceref, "serviceref"},
    {&Names::to_string, "toString"},
    {&Names::service, "service"},
    {&Names::info, "info"},
    {&Names::get_name, "getName"},
    {&Names::lower, "lower"},
    {&Names::strip, "strip"},
    {&Names::rstrip, "rstrip"},
};

struct State {
    host::HostState base;                      // the host layer's (host/classes.hpp)
    PyObject* prefixes[prefix_pattern_count];  // language prefixes at the start of a name
    PyObject* folds[fold_count];               // accented letter classes ...
    PyObject* fold_letters[fold_count];        // ... and the plain letter for each
    PyObject* rep_name;                        // tuple of str: texts cut anywhere
    PyObject* bad_suffix;                      // tuple of str: language codes cut at the end

    // The requests: classes made at load that keep each exchange within its time-out
    // (transfer.cpp), and the TLS context of the last ca_file used with it.
    PyObject* reader_class;                    // io.RawIOBase over the socket, with the deadline
    PyObject* handler_class;                   // urllib handler for http and https
    PyObject* tls_ca_file;                     // the ca_file the context trusts (None: the system's)
    PyObject* tls_context;                     // ssl.SSLContext, or null until the first https request

    // The outcome of the last lookup, shared by every converter of this module
    // (converter.cpp): the tuple (search title, leng, base_url, api_key) it was asked
    // with, and a tuple of the five facts (None for an absent one), or None when it failed.
    PyObject* outcome_key;
    PyObject* outcome;

    Names names;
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

// Both requests and the drawing of the facts; any failure raises.
Facts look_up(PyObject* module, PyObject* search_title);

// GET `url` and decode its JSON answer, the whole exchange within the module's `timeout`
// (transfer.cpp); any failure raises.
Ref fetch_json(PyObject* module, PyObject* url);

// The largest answer the movie database may send; a longer one fails the request.
inline constexpr Py_ssize_t answer_limit = 1 << 20;

// Load steps, in the order the module body runs them.
void bind_language(PyObject* module);   // settings.cpp: leng
void bind_settings(PyObject* module);   // settings.cpp: api_key, base_url, timeout, ca_file
void init_cleaning(PyObject* module);   // cleaning.cpp: patterns and lists into the state
void init_transfer(PyObject* module);   // transfer.cpp: the reader and handler classes
void define_converter(PyObject* module);  // converter.cpp: TalvoDescr

// The TLS context that trusts `ca_file` (None: the system's certificates), made once per
// value and kept in the state (transfer.cpp).
Ref tls_context(PyObject* module, PyObject* ca_file);

// Class attributes that expose the cleaning to tests (cleaning.cpp).
void add_cleaning_hooks(host::ClassBuilder& cls, PyObject* module);

}  // namespace talvo_descr
