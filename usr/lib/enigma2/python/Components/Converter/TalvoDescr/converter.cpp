// The converter class: construction, the changes it passes on, the cached text of what its
// lookup found (lookups.cpp), and the choice of text by the skin's type string.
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

// The cleaned titles of what the source plays, or nothing when there is nothing to show: a
// service that is not ours, no service information, or a start that names the next service
// while the last one still plays. A failure here is the host's to see: it means a broken source.
std::optional<Cleaned> read_service(PyObject* module, PyObject* self) {
    const Names& n = names(module);
    Ref source = host::getattr(self, n.source);
    Ref serviceref = host::getattr(source.get(), n.serviceref);
    Ref refer = host::call_method(serviceref.get(), n.to_string);
    note_reference(module, refer.get());
    if (!starts_with(refer.get(), "4097") && !starts_with(refer.get(), "5002")) return std::nullopt;

    Ref service = host::getattr(source.get(), n.service);
    Ref playable = host::global(module, "iPlayableServicePtr");
    if (host::check(PyObject_IsInstance(service.get(), playable.get())) == 0) return std::nullopt;
    if (!host::truthy(service.get())) return std::nullopt;
    Ref info = host::call_method(service.get(), n.info);
    if (!host::truthy(info.get())) return std::nullopt;
    // Some hosts announce the next service (its reference) before they stop the last one, whose
    // name the service still reports: there is nothing to look up until the next one starts.
    Ref information = host::global(module, "iServiceInformation");
    Ref what = host::getattr(information.get(), n.s_serviceref);
    Ref playing = host::call_method(info.get(), n.get_info_string, {what.get()});
    if (still_the_last_service(module, refer.get(), playing.get())) return std::nullopt;
    Ref name = host::call_method(info.get(), n.get_name);
    return clean_title(module, name.get());
}

// The key of the lookup for `search` with the module's settings now, or null when the module
// has no settings to ask with.
Ref key_for(PyObject* module, PyObject* search) {
    Ref base_url = host::global(module, "base_url");
    Ref api_key = host::global(module, "api_key");
    if (base_url.get() == Py_None || api_key.get() == Py_None) return {};
    Ref leng = host::global(module, "leng");
    return host::check(PyTuple_Pack(4, search, leng.get(), base_url.get(), api_key.get()));
}

Kind kind_of_converter(PyObject* module, PyObject* self) {
    Ref type = host::getattr(self, names(module).type);
    return kind_of(type.get());
}

// __init__(self, type)
Ref init(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *type = nullptr;
    host::parse(args, kwargs, "OO:__init__", {"self", "type"}, &self, &type);
    Ref base = host::global(module, "Converter");
    host::call_method(base.get(), "__init__", {self, type});
    host::setattr(self, names(module).type, type);
    enlist(module, self);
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
    }
    Ref base = host::global(module, "Converter");
    host::call_method(base.get(), names(module).changed, {self, what});
    return host::none();
}

// getText(self): the text for the playing stream or file, as far as its lookup has landed; ""
// when there is none to show (a service that is not ours, no service information, a lookup
// under way or failed, a missing fact, a type string that is none of ours). Renderers show
// whatever str() makes of the text, so it is never None.
Ref get_text(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:getText", {"self"}, &self);
    std::optional<Cleaned> cleaned = read_service(module, self);
    if (!cleaned) return host::str("");

    // The choice of text and the lookup: whatever goes wrong here only means that there is
    // no text to show. A type string of none of ours asks nothing.
    try {
        Kind kind = kind_of_converter(module, self);
        if (kind == Kind::unknown) return host::str("");
        Ref key = key_for(module, cleaned->search.get());
        if (!key) return host::str("");
        std::optional<Facts> facts = facts_for(module, key.get());
        if (!facts) return host::str("");
        Ref text = text_for(kind, *facts, cleaned->name.get());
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

Ref key_shown(PyObject* module, PyObject* converter) {
    std::optional<Cleaned> cleaned = read_service(module, converter);
    if (!cleaned || kind_of_converter(module, converter) == Kind::unknown) return {};
    return key_for(module, cleaned->search.get());
}

void define_converter(PyObject* module) {
    Ref base = host::global(module, "Converter");
    // As a class statement would: the host imports the module by its short path, and
    // the class names the module it can be found in.
    Ref loaded_as = host::getattr(module, "__name__");
    std::string loaded_name = host::utf8_of(loaded_as.get());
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
    add_lookup_hooks(cls, module);
    Ref made = cls.build();
    host::check(PyModule_AddObjectRef(module, "TalvoDescr", made.get()));
}

}  // namespace talvo_descr
