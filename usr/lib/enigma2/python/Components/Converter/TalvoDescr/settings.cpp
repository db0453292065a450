// The interface language and the movie-database settings, bound at load.
#include "talvo_descr.hpp"

#include <cmath>
#include <string_view>

namespace talvo_descr {
namespace {

inline constexpr const char* section = "movie-database";
// Seconds for a lookup when the file gives none: long enough for a slow line, short enough
// that the texts do not seem to have been forgotten.
inline constexpr const char* default_timeout = "5";

void set_global(PyObject* module, const char* name, PyObject* value) {
    host::check(PyModule_AddObjectRef(module, name, value));
}

bool is_lower_hex(std::string_view s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// A host name as the configuration command lets it through (the resolver has the last
// word; names with "_" or non-ASCII letters are left to it), or an IPv6 address in brackets.
// What it must not hold would make the request paths land somewhere else: a path, a query,
// a fragment, user information, a percent escape, blanks or control characters.
bool is_host(std::string_view h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        std::string_view inner = h.substr(1, h.size() - 2);
        if (inner.find(':') == std::string_view::npos) return false;
        for (char c : inner) {
            if (!(is_hex(c) || c == ':' || c == '.')) return false;
        }
        return true;
    }
    if (h.empty()) return false;
    for (char c : h) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
        if (std::string_view("/?#@%[]:\\").find(c) != std::string_view::npos) return false;
    }
    return true;
}

// Empty (the scheme's own port) or a number up to 65535.
bool is_port(std::string_view p) {
    if (p.size() > 5) return false;
    long v = 0;
    for (char c : p) {
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    return v <= 65535;
}

// scheme://host[:port] with the scheme http or https and nothing after the host: the
// request paths are appended to it as they are.
bool is_base_url(std::string_view url) {
    std::string_view rest;
    if (starts_with_nocase(url, "http://")) {
        rest = url.substr(7);
    } else if (starts_with_nocase(url, "https://")) {
        rest = url.substr(8);
    } else {
        return false;
    }
    std::size_t colon = rest.rfind(':');
    std::size_t bracket = rest.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        return is_host(rest.substr(0, colon)) && is_port(rest.substr(colon + 1));
    }
    return is_host(rest);
}

}  // namespace

void bind_language(PyObject* module) {
    Ref config = host::global(module, "config");
    Ref osd = host::getattr(config.get(), "osd");
    Ref language = host::getattr(osd.get(), "language");
    Ref value = host::getattr(language.get(), "value");
    Ref underscore = host::str("_");
    Ref hyphen = host::str("-");
    Ref leng = host::call_method(value.get(), "replace", {underscore.get(), hyphen.get()});
    set_global(module, "leng", leng.get());
}

namespace {

// The optional certificate file the https requests trust instead of the system's store; None
// when the file names none. It is tried now, so that a wrong path is named at start-up and not
// only found out by a lookup that shows nothing.
Ref ca_file_of(const host::ConfigFile& file) {
    Ref path = file.get_or(section, "ca_file", "");
    if (PyUnicode_GetLength(path.get()) == 0) return host::none();
    try {
        Ref ssl = host::import("ssl");
        Ref make = host::getattr(ssl.get(), "create_default_context");
        host::call(make.get(), {}, {{"cafile", path.get()}});
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!err.is(PyExc_OSError)) err.rethrow();  // ssl.SSLError is one
        file.fail_entry(section, "ca_file", "is not a readable file of PEM certificates");
    }
    return path;
}

void read_settings(PyObject* module) {
    host::ConfigFile file = host::ConfigFile::open();

    // Messages name the entry only: the key is a credential, and the other two sit
    // in the same file.
    Ref api_key = file.get(section, "api_key");
    std::string_view key = host::utf8(api_key.get());
    if (key.size() != 32 || !is_lower_hex(key)) {
        file.fail_entry(section, "api_key", "is not 32 lowercase hexadecimal characters");
    }

    Ref base_url = file.get(section, "base_url");
    if (!is_base_url(host::utf8(base_url.get()))) {
        file.fail_entry(section, "base_url", "is not http(s)://host[:port] without a path");
    }

    // The time-out may be left out of a hand-written file.
    Ref timeout_text = file.get_or(section, "timeout", default_timeout);
    PyObject* seconds = PyFloat_FromString(timeout_text.get());
    if (seconds == nullptr) {
        host::Caught err = host::Caught::take();
        if (!err.is(PyExc_ValueError)) err.rethrow();
        file.fail_entry(section, "timeout", "is not a positive number of seconds");
    }
    Ref timeout = Ref::steal(seconds);
    double v = PyFloat_AsDouble(timeout.get());
    if (!(std::isfinite(v) && v > 0.0)) file.fail_entry(section, "timeout", "is not a positive number of seconds");

    Ref ca_file = ca_file_of(file);

    set_global(module, "api_key", api_key.get());
    set_global(module, "base_url", base_url.get());
    set_global(module, "timeout", timeout.get());
    set_global(module, "ca_file", ca_file.get());
}

}  // namespace

void bind_settings(PyObject* module) {
    try {
        read_settings(module);
    } catch (const host::PyErrorSet&) {
        // A converter that cannot describe films must still let the skin be built: the host
        // gives up the rest of a screen's widgets when an import fails with anything but an
        // ImportError. So the module loads without settings, every text is empty and nothing
        // is asked; one line in the host's log says why. The configuration's messages name the
        // file and the entry, never a value.
        host::Caught err = host::Caught::take();
        Ref unusable = host::check(PyTuple_Pack(2, PyExc_OSError, PyExc_ValueError));
        if (!err.is(unusable.get())) err.rethrow();
        Ref why = host::check(PyObject_Str(err.get()));
        Ref lead = host::str("[TalvoDescr] no film descriptions, the [movie-database] settings cannot be used: ");
        host::log_line(host::concat({lead.get(), why.get()}).get());
        for (const char* name : {"api_key", "base_url", "timeout", "ca_file"}) set_global(module, name, Py_None);
    }
}

}  // namespace talvo_descr
