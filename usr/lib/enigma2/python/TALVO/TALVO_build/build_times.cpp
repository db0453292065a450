// How long a build has left and how long it took, in the words the screen and the messages use.
//
// The time left is worked out as Jenkins' own pages work out a build's progress: the time since
// the build's start (`timestamp`, the server's clock) against `estimatedDuration` (what the last
// builds took, by the server's count), read on the receiver's clock. Each of the three may be off,
// so the text says "about", and nothing finer than a minute.
#include "talvo_build.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace talvo_build {
namespace {

// A member of a build record as milliseconds; none when absent or not a number.
bool record_ms(PyObject* module, PyObject* record, const char* member, double& out) {
    if (!PyDict_Check(record)) return false;
    Ref key = host::str(member);
    Ref value = host::call_method(record, names(module).get, {key.get()});
    if (PyBool_Check(value.get()) || !(PyLong_Check(value.get()) || PyFloat_Check(value.get()))) return false;
    out = PyFloat_AsDouble(value.get());
    if (out == -1.0 && PyErr_Occurred()) {
        // An integer beyond a double is no time of ours.
        PyErr_Clear();
        return false;
    }
    return std::isfinite(out);
}

}  // namespace

Ref translated_format(PyObject* module, const char* pattern, PyObject* values) {
    Ref translated = host::translate(module, pattern);
    if (PyUnicode_Check(translated.get())) {
        Ref text = Ref::steal(PyUnicode_Format(translated.get(), values));
        if (text) return text;
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw host::PyErrorSet{};
        }
        PyErr_Clear();
    }
    Ref plain = host::str(pattern);
    return host::check(PyUnicode_Format(plain.get(), values));
}

double now_ms() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

Ref span_text(PyObject* module, double seconds) {
    long minutes = static_cast<long>(std::lround(std::max(seconds, 0.0) / 60.0));
    if (minutes < 1) minutes = 1;
    if (minutes < 60) {
        Ref values = host::check(Py_BuildValue("(l)", minutes));
        return translated_format(module, "%d min", values.get());
    }
    Ref values = host::check(Py_BuildValue("(ll)", minutes / 60, minutes % 60));
    return translated_format(module, "%d h %d min", values.get());
}

Ref time_left_text(PyObject* module, PyObject* record, double now) {
    double start = 0, estimate = 0;
    if (!record_ms(module, record, "timestamp", start) || !record_ms(module, record, "estimatedDuration", estimate) ||
        estimate <= 0 || start <= 0) {
        return {};
    }
    // A receiver's clock behind the server's would make the build start in the future.
    double elapsed = std::max(now - start, 0.0);
    if (elapsed >= estimate) return host::translate(module, "longer than usual");
    Ref span = span_text(module, (estimate - elapsed) / 1000.0);
    Ref values = host::tuple({span.get()});
    return translated_format(module, "about %s left", values.get());
}

Ref took_text(PyObject* module, PyObject* record, double now) {
    double start = 0, duration = 0;
    if (!record_ms(module, record, "duration", duration) || duration <= 0) {
        // Servers that leave it out: from the start to now, which is late by up to one look.
        if (!record_ms(module, record, "timestamp", start) || start <= 0 || now <= start) return {};
        duration = now - start;
    }
    return span_text(module, duration / 1000.0);
}

}  // namespace talvo_build
