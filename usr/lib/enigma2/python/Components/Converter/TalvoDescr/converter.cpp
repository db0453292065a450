// The converter class: construction, the changes it passes on, the cached text with the
// lookup outcome its converters share, and the choice of text by the skin's type string.
#include "talvo_descr.hpp"

#include <optional>
#include <string>
#include <utility>

namespace talvo_descr {
namespace {

// Whether `obj.startswith(prefix)`, with the object's own method (a reference text
// that is not a str fails here, as it would in Python code).
bool starts_with(PyObject* obj, const char* prefix) {
    Ref p = host::str(prefix);
    return host::truthy(host::call_method(obj, "startswith", {p.get()}).get());
}

bool equal(PyObject* a, PyObject* b) { return host::check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

bool type_is(PyObject* type, const char* name) {
    Ref n = host::str(name);
    return equal(type, n.get());
}

// The five texts a skin can ask for, in the order their type strings are compared.
enum class Kind { description, info, years, name, actor, unknown };

Kind kind_of(PyObject* type) {
    if (type_is(type, "DESCRIPTION")) return Kind::description;
    if (type_is(type, "INFO")) return Kind::info;
    if (type_is(type, "YEARS")) return Kind::years;
    if (type_is(type, "NAME")) return Kind::name;
    if (type_is(type, "ACTOR")) return Kind::actor;
    return Kind::unknown;
}

Ref concat_facts(std::initializer_list<PyObject*> parts) {
    for (PyObject* p : parts) {
        if (p == nullptr) return {};  // a fact the text needs is absent
    }
    return host::concat(parts);
}

// The text of that kind: a null Ref when it needs an absent fact.
Ref text_for(Kind kind, const Facts& f, PyObject* name) {
    switch (kind) {
        case Kind::description:
            return f.description.copy();
        case Kind::info: {
            Ref open = host::str("( "), dash = host::str(" - "), close = host::str(" )\n\n");
            return concat_facts({open.get(), f.country.get(), dash.get(), f.date_years.get(), dash.get(),
                                 f.genre.get(), close.get(), f.description.get()});
        }
        case Kind::years: {
            Ref open = host::str("("), dash = host::str(" - "), close = host::str(")");
            return concat_facts(
                {open.get(), f.country.get(), dash.get(), f.date_years.get(), dash.get(), f.genre.get(), close.get()});
        }
        case Kind::name:
            return Ref::borrow(name);
        case Kind::actor:
            return f.cast.copy();
        case Kind::unknown:
            break;
    }
    return {};
}

// --- the outcome every converter shares ----------------------------------------------------------
//
// A skin holds several of these converters on one source, and the host works their texts out
// again at each change it passes on and whenever a renderer connects, with a cache that lasts
// one change. Asking the movie database each time would cost two requests per converter and
// per event, all on the GUI thread. So the last lookup's outcome is kept, with the title and
// the settings it was asked with; a converter that needs the same one takes it, and a new
// service start lets the next one ask again (which also retries a failed lookup, once).

void remember(State& st, Ref key, Ref outcome) {
    Ref old_key = Ref::steal(std::exchange(st.outcome_key, key.release()));
    Ref old_outcome = Ref::steal(std::exchange(st.outcome, outcome.release()));
}

Ref item_or_null(PyObject* tuple, Py_ssize_t i) {
    PyObject* item = host::item(tuple, i);  // borrowed
    return item == Py_None ? Ref{} : Ref::borrow(item);
}

Ref none_for_null(const Ref& r) { return r ? r.copy() : host::none(); }

// The facts for `search`: the shared outcome when it was asked for the same, else a new lookup.
// Nothing when the lookup failed or the module has no settings to ask with.
std::optional<Facts> facts_for(PyObject* module, PyObject* search) {
    Ref base_url = host::global(module, "base_url");
    Ref api_key = host::global(module, "api_key");
    if (base_url.get() == Py_None || api_key.get() == Py_None) return std::nullopt;
    Ref leng = host::global(module, "leng");
    Ref key = host::check(PyTuple_Pack(4, search, leng.get(), base_url.get(), api_key.get()));

    State& st = state_of(module);
    if (st.outcome_key == nullptr || !equal(st.outcome_key, key.get())) {
        Ref outcome;
        try {
            Facts f = look_up(module, search);
            outcome = host::check(PyTuple_Pack(5, none_for_null(f.country).get(), none_for_null(f.date_years).get(),
                                               none_for_null(f.description).get(), none_for_null(f.genre).get(),
                                               none_for_null(f.cast).get()));
        } catch (const host::PyErrorSet&) {
            host::Caught err = host::Caught::take();
            if (!err.is(PyExc_Exception)) err.rethrow();
            outcome = host::none();
        }
        remember(st, std::move(key), std::move(outcome));
    }
    PyObject* outcome = st.outcome;  // borrowed from the state
    if (outcome == Py_None) return std::nullopt;
    return Facts{item_or_null(outcome, 0), item_or_null(outcome, 1), item_or_null(outcome, 2),
                 item_or_null(outcome, 3), item_or_null(outcome, 4)};
}

// Whether `self` is the first of this module's converters that its source tells of a change.
// Every one of them hears of a service start, and only the first may drop the shared outcome,
// or each would ask again. One its source does not list counts as the first.
bool first_to_hear(PyObject* module, PyObject* self) {
    Ref source = host::getattr(self, names(module).source);
    PyObject* listeners = PyObject_GetAttrString(source.get(), "downstream_elements");
    if (listeners == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw host::PyErrorSet{};
        PyErr_Clear();
        return true;
    }
    Ref owned = Ref::steal(listeners);
    Ref ours = host::global(module, "TalvoDescr");
    Ref iter = host::check(PyObject_GetIter(owned.get()));
    while (PyObject* item = PyIter_Next(iter.get())) {
        Ref element = Ref::steal(item);
        if (host::check(PyObject_IsInstance(element.get(), ours.get())) != 0) return element.get() == self;
    }
    if (PyErr_Occurred()) throw host::PyErrorSet{};
    return true;
}

// __init__(self, type)
Ref init(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *type = nullptr;
    host::parse(args, kwargs, "OO:__init__", {"self", "type"}, &self, &type);
    Ref base = host::global(module, "Converter");
    host::call_method(base.get(), "__init__", {self, type});
    host::setattr(self, names(module).type, type);
    return host::none();
}

// changed(self, what): passes on only what can change the text, as the host's own
// service-name converter does: changes that are not specific, and the start of a service.
// The source forwards every service event (end, updated information, video size, ...), and
// each one passed on would make every renderer read the text again.
Ref changed(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *what = nullptr;
    host::parse(args, kwargs, "OO:changed", {"self", "what"}, &self, &what);
    Ref specific = host::getattr(self, names(module).changed_specific);
    Ref zero = host::integer(0);
    Ref kind = host::getitem(what, zero.get());
    if (equal(kind.get(), specific.get())) {
        Ref one = host::integer(1);
        Ref event = host::getitem(what, one.get());
        Ref service_events = host::global(module, "iPlayableService");
        Ref start = host::getattr(service_events.get(), names(module).ev_start);
        if (!equal(event.get(), start.get())) return host::none();
        if (first_to_hear(module, self)) remember(state_of(module), {}, {});
    }
    Ref base = host::global(module, "Converter");
    host::call_method(base.get(), names(module).changed, {self, what});
    return host::none();
}

// getText(self): the text for the playing stream or file; "" when there is none to show (a
// service that is not ours, no service information, a failed lookup, a missing fact, a type
// string that is none of ours). Renderers show whatever str() makes of the text, so it is
// never None.
Ref get_text(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:getText", {"self"}, &self);

    // Up to the cleaning, a failure is the host's to see: it means a broken source.
    Ref source = host::getattr(self, names(module).source);
    Ref serviceref = host::getattr(source.get(), names(module).serviceref);
    Ref refer = host::call_method(serviceref.get(), names(module).to_string);
    if (!starts_with(refer.get(), "4097") && !starts_with(refer.get(), "5002")) return host::str("");

    Ref service = host::getattr(source.get(), names(module).service);
    Ref playable = host::global(module, "iPlayableServicePtr");
    if (host::check(PyObject_IsInstance(service.get(), playable.get())) == 0) return host::str("");
    if (!host::truthy(service.get())) return host::str("");
    Ref info = host::call_method(service.get(), names(module).info);
    if (!host::truthy(info.get())) return host::str("");
    Ref name = host::call_method(info.get(), names(module).get_name);
    Cleaned cleaned = clean_title(module, name.get());

    // The choice of text and the lookup: whatever goes wrong here only means that there is
    // no text to show. A type string of none of ours asks nothing.
    try {
        Ref type = host::getattr(self, names(module).type);
        Kind kind = kind_of(type.get());
        if (kind == Kind::unknown) return host::str("");
        std::optional<Facts> facts = facts_for(module, cleaned.search.get());
        if (!facts) return host::str("");
        Ref text = text_for(kind, *facts, cleaned.name.get());
        return text ? std::move(text) : host::str("");
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!err.is(PyExc_Exception)) err.rethrow();
        return host::str("");
    }
}

PyMethodDef init_def = host::def<init>("__init__", "__init__(self, type)\n--\n\nA converter for the skin's type string.");
PyMethodDef changed_def = host::def<changed>(
    "changed", "changed(self, what)\n--\n\nPasses on the changes that can change the text.");
PyMethodDef get_text_def = host::def<get_text>(
    "getText", "getText(self)\n--\n\nThe description, facts, title or cast of the film that is playing, or \"\".");

}  // namespace

void define_converter(PyObject* module) {
    Ref base = host::global(module, "Converter");
    // As a class statement would: the host imports the module by its short path, and
    // the class names the module it can be found in.
    Ref loaded_as = host::getattr(module, "__name__");
    std::string loaded_name(host::utf8(loaded_as.get()));
    host::ClassBuilder cls(base.get(), "TalvoDescr", loaded_name.c_str());
    cls.add("__init__", host::make_method(&init_def, module).get());
    cls.add("changed", host::make_method(&changed_def, module).get());

    Ref cached = host::global(module, "cached");
    Ref method = host::make_method(&get_text_def, module);
    Ref get_text_cached = host::call(cached.get(), {method.get()});
    cls.add("getText", get_text_cached.get());
    Ref property = host::call(reinterpret_cast<PyObject*>(&PyProperty_Type), {get_text_cached.get()});
    cls.add("text", property.get());

    add_cleaning_hooks(cls, module);
    Ref made = cls.build();
    host::check(PyModule_AddObjectRef(module, "TalvoDescr", made.get()));
}

}  // namespace talvo_descr
