// The event-description converter: shared declarations of its source files.
#pragma once

#include "host/classes.hpp"
#include "host/config.hpp"
#include "host/facilities.hpp"
#include "host/py.hpp"

#include <cstddef>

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
struct State {
    PyObject* prefixes[prefix_pattern_count];  // language prefixes at the start of a name
    PyObject* folds[fold_count];               // accented letter classes ...
    PyObject* fold_letters[fold_count];        // ... and the plain letter for each
    PyObject* rep_name;                        // tuple of str: texts cut anywhere
    PyObject* bad_suffix;                      // tuple of str: language codes cut at the end
};

State& state_of(PyObject* module);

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

// Load steps, in the order the module body runs them.
void bind_language(PyObject* module);   // settings.cpp: leng
void bind_settings(PyObject* module);   // settings.cpp: api_key, base_url, timeout
void init_cleaning(PyObject* module);   // cleaning.cpp: patterns and lists into the state
void define_converter(PyObject* module);  // converter.cpp: TalvoDescr

// Class attributes that expose the cleaning to tests (cleaning.cpp).
void add_cleaning_hooks(host::ClassBuilder& cls, PyObject* module);

}  // namespace talvo_descr
