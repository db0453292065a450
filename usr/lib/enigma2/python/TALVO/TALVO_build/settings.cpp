// Build-server settings: read from the configuration file in their scrambled form and
// descrambled at load with the module's own function.
#include "talvo_build.hpp"

namespace talvo_build {
namespace {

inline constexpr const char* section = "build-server";

// Base64 text of the UTF-8 bytes of `text`, through the module's b64encode.
Ref b64_text(PyObject* module, PyObject* text) {
    Ref b64encode = host::global(module, "b64encode");
    Ref raw = host::check(PyUnicode_AsUTF8String(text));
    Ref encoded = host::call(b64encode.get(), {raw.get()});
    return host::check(PyUnicode_FromEncodedObject(encoded.get(), "utf-8", nullptr));
}

// The text whose UTF-8 bytes the Base64 text `b64` holds, through the module's b64decode.
Ref b64_untext(PyObject* module, PyObject* b64) {
    Ref b64decode = host::global(module, "b64decode");
    Ref raw = host::call(b64decode.get(), {b64});
    return host::check(PyUnicode_FromEncodedObject(raw.get(), "utf-8", nullptr));
}

Py_ssize_t length_of(PyObject* module, PyObject* obj) {
    Ref length = host::global(module, "length");
    Ref n = host::call(length.get(), {obj});
    Py_ssize_t v = PyLong_AsSsize_t(n.get());
    if (v == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
    return v;
}

// eTnCgFyIDkxGNSqQXVOOttBjvaw(s1, s2): exclusive-or of the text in s1 with the key
// text in s2 repeated, both given and returned as Base64 of UTF-8. Applied twice with
// one key it gives back its first argument.
Ref descramble(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *s1_in = nullptr, *s2_in = nullptr;
    host::parse(args, kwargs, "OO:eTnCgFyIDkxGNSqQXVOOttBjvaw", {"s1", "s2"}, &s1_in, &s2_in);

    Ref s1 = b64_untext(module, s1_in);
    Ref s2 = b64_untext(module, s2_in);
    Py_ssize_t n1 = length_of(module, s1.get());
    Py_ssize_t n2 = length_of(module, s2.get());
    if (n2 == 0) {
        // Doubling an empty key never reaches the text's length.
        host::raise(PyExc_ValueError, "the key text is empty");
    }
    while (n2 < n1) {
        s2 = host::concat({s2.get(), s2.get()});
        n2 = length_of(module, s2.get());
    }

    Ref to_ord = host::global(module, "to_ord");
    Ref to_chr = host::global(module, "to_chr");
    Ref pieces = host::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < n1; ++i) {
        Ref a = host::check(PySequence_GetItem(s1.get(), i));
        Ref b = host::check(PySequence_GetItem(s2.get(), i));
        Ref oa = host::call(to_ord.get(), {a.get()});
        Ref ob = host::call(to_ord.get(), {b.get()});
        Ref x = host::check(PyNumber_Xor(oa.get(), ob.get()));
        Ref c = host::call(to_chr.get(), {x.get()});
        host::check(PyList_Append(pieces.get(), c.get()));
    }
    Ref empty = host::str("");
    Ref decoded_str = host::check(PyUnicode_Join(empty.get(), pieces.get()));
    return b64_text(module, decoded_str.get());
}

PyMethodDef descramble_def = host::def<descramble>(
    "eTnCgFyIDkxGNSqQXVOOttBjvaw", "eTnCgFyIDkxGNSqQXVOOttBjvaw($module, s1, s2)\n--\n\n");

}  // namespace

ScrambledSettings read_settings() {
    ScrambledSettings cfg{host::ConfigFile::open(), {}, {}, {}, {}, {}};
    cfg.key = cfg.file.get(section, "key");
    if (PyUnicode_GetLength(cfg.key.get()) == 0) cfg.file.fail_entry(section, "key", "is empty");
    cfg.url = cfg.file.get(section, "url");
    cfg.user = cfg.file.get(section, "user");
    cfg.token = cfg.file.get(section, "token");
    // The certificates to trust for an https server with its own; a path, not a secret.
    cfg.ca_file = cfg.file.get_or(section, "ca_file", "");
    if (host::truthy(cfg.ca_file.get())) {
        Ref os_path = host::import("os.path");
        if (!host::truthy(host::call_method(os_path.get(), "exists", {cfg.ca_file.get()}).get())) {
            cfg.file.fail_entry(section, "ca_file", "names no file");
        }
    }
    return cfg;
}

void define_descrambler(PyObject* module) {
    host::add_function(module, &descramble_def);
}

void bind_settings(PyObject* module, const ScrambledSettings& cfg) {
    Ref fn = host::global(module, "eTnCgFyIDkxGNSqQXVOOttBjvaw");
    const std::pair<const char*, PyObject*> settings[] = {
        {"url", cfg.url.get()}, {"user", cfg.user.get()}, {"token", cfg.token.get()}};
    const char* names[] = {"JENKINS_URL", "JENKINS_USER", "JENKINS_API_TOKEN"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto [entry, scrambled] = settings[i];
        Ref value;
        try {
            Ref key_text = b64_text(module, host::global(module, "encoded_string").get());
            Ref combined = host::call(fn.get(), {scrambled, key_text.get()});
            value = b64_untext(module, combined.get());
        } catch (const host::PyErrorSet&) {
            host::Caught err = host::Caught::take();
            // Base64, UTF-8 and chr() failures are all ValueErrors; their messages may
            // quote bytes of the secret, so only the entry is named.
            if (!err.is(PyExc_ValueError)) err.rethrow();
            cfg.file.fail_entry(section, entry, "does not descramble with the key");
        }
        host::check(PyModule_AddObjectRef(module, names[i], value.get()));
    }
}

}  // namespace talvo_build
