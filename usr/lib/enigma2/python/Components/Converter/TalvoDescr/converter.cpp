// The converter class: construction, the cached text and the choice of text by the
// skin's type string.
#include "talvo_descr.hpp"

#include <string>

namespace talvo_descr {
namespace {

// Whether `obj.startswith(prefix)`, with the object's own method (a reference text
// that is not a str fails here, as it would in Python code).
bool starts_with(PyObject* obj, const char* prefix) {
    Ref p = host::str(prefix);
    return host::truthy(host::call_method(obj, "startswith", {p.get()}).get());
}

bool type_is(PyObject* type, const char* name) {
    Ref n = host::str(name);
    return host::check(PyObject_RichCompareBool(type, n.get(), Py_EQ)) != 0;
}

Ref concat_facts(std::initializer_list<PyObject*> parts) {
    for (PyObject* p : parts) {
        if (p == nullptr) return {};  // a fact the text needs is absent
    }
    return host::concat(parts);
}

// The text for the type string: a null Ref when it needs an absent fact or when the
// type string is none of ours.
Ref text_for(PyObject* type, const Facts& f, PyObject* name) {
    if (type_is(type, "DESCRIPTION")) return f.description.copy();
    if (type_is(type, "INFO")) {
        Ref open = host::str("( "), dash = host::str(" - "), close = host::str(" )\n\n");
        return concat_facts({open.get(), f.country.get(), dash.get(), f.date_years.get(), dash.get(), f.genre.get(),
                             close.get(), f.description.get()});
    }
    if (type_is(type, "YEARS")) {
        Ref open = host::str("("), dash = host::str(" - "), close = host::str(")");
        return concat_facts(
            {open.get(), f.country.get(), dash.get(), f.date_years.get(), dash.get(), f.genre.get(), close.get()});
    }
    if (type_is(type, "NAME")) return Ref::borrow(name);
    if (type_is(type, "ACTOR")) return f.cast.copy();
    return {};
}

// __init__(self, type)
Ref init(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *type = nullptr;
    host::parse(args, kwargs, "OO:__init__", {"self", "type"}, &self, &type);
    Ref base = host::global(module, "Converter");
    host::call_method(base.get(), "__init__", {self, type});
    host::setattr(self, "type", type);
    return host::none();
}

// getText(self): the text for the playing stream or file, "" when the service has no
// information, None when it is not ours or the lookup fails.
Ref get_text(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:getText", {"self"}, &self);

    // Up to the cleaning, a failure is the host's to see: it means a broken source.
    Ref source = host::getattr(self, "source");
    Ref serviceref = host::getattr(source.get(), "serviceref");
    Ref refer = host::call_method(serviceref.get(), "toString");
    if (!starts_with(refer.get(), "4097") && !starts_with(refer.get(), "5002")) return host::none();

    Ref service = host::getattr(source.get(), "service");
    Ref playable = host::global(module, "iPlayableServicePtr");
    if (host::check(PyObject_IsInstance(service.get(), playable.get())) == 0) return host::str("");
    if (!host::truthy(service.get())) return host::str("");
    Ref info = host::call_method(service.get(), "info");
    if (!host::truthy(info.get())) return host::str("");
    Ref name = host::call_method(info.get(), "getName");
    Cleaned cleaned = clean_title(module, name.get());

    // The lookup and the choice of text: whatever goes wrong here only means that
    // there is no text to show. Both requests go out whatever the type string.
    try {
        Facts facts = look_up(module, cleaned.search.get());
        Ref type = host::getattr(self, "type");
        Ref text = text_for(type.get(), facts, cleaned.name.get());
        return text ? std::move(text) : host::none();
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!err.is(PyExc_Exception)) err.rethrow();
        return host::none();
    }
}

PyMethodDef init_def = host::def<init>("__init__", "__init__(self, type)\n--\n\nA converter for the skin's type string.");
PyMethodDef get_text_def = host::def<get_text>(
    "getText", "getText(self)\n--\n\nThe description, facts, title or cast of the film that is playing, or None.");

}  // namespace

void define_converter(PyObject* module) {
    Ref base = host::global(module, "Converter");
    // As a class statement would: the host imports the module by its short path, and
    // the class names the module it can be found in.
    Ref loaded_as = host::getattr(module, "__name__");
    std::string loaded_name(host::utf8(loaded_as.get()));
    host::ClassBuilder cls(base.get(), "TalvoDescr", loaded_name.c_str());
    cls.add("__init__", host::make_method(&init_def, module).get());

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
