// Test and benchmark access to the monitor's console-log scan, which the monitor module
// itself does not expose: the log is fed in pieces exactly as a test or the benchmark
// cuts it. Built into build/probe/, never staged or installed.
//
//   scan(pieces, table=None) -> (machines, times, held)
//     pieces   iterable of bytes-like objects, the log in order
//     table    None for UTF-8, else a str of 256 characters: the character of each byte
//     machines [name, ...] of the start lines, in log order
//     times    {name: ((hours, minutes) | None, minutes | None, end_time | None)}
//     held     the most bytes the scanner held back between two pieces
//
//   classes(text) -> bytes
//     the classes the scan matches each character of `text` with: 1 word, 2 digit, 4 space
#include "host/char_classes.hpp"
#include "host/classes.hpp"
#include "host/module.hpp"
#include "host/py.hpp"
#include "usr/lib/enigma2/python/TALVO/TALVO_build/log_scan.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using host::Ref;
namespace ls = talvo_build::log_scan;

Ref text(const std::string& utf8) {
    return host::check(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
}

// The bytes of a bytes-like object, held while the scope lasts.
class Bytes {
public:
    explicit Bytes(PyObject* obj) { host::check(PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE)); }
    ~Bytes() noexcept(false) { PyBuffer_Release(&view_); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    std::string_view view() const { return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)}; }

private:
    Py_buffer view_{};
};

// What the host layer keeps: the character classes, learnt as the monitor learns them.
struct State {
    host::HostState base;

    template <typename Visit>
    void each_object(Visit&&) {}  // nothing beyond the host layer's
};

Ref scan(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *pieces = nullptr, *table = Py_None;
    host::parse(args, kwargs, "O|O:scan", {"pieces", "table"}, &pieces, &table);
    std::vector<char32_t> chars;
    if (table != Py_None) {
        if (!PyUnicode_Check(table) || PyUnicode_GetLength(table) != 256) {
            host::raise(PyExc_ValueError, "table must be a str of 256 characters");
        }
        for (Py_ssize_t i = 0; i < 256; ++i) chars.push_back(PyUnicode_ReadChar(table, i));
    }
    host::CharClasses& classes = host::char_classes(module);
    ls::Scanner scanner = chars.empty() ? ls::Scanner(classes) : ls::Scanner(classes, std::move(chars));
    std::size_t held = 0;
    Ref it = host::check(PyObject_GetIter(pieces));
    while (Ref piece = Ref::steal(PyIter_Next(it.get()))) {
        Bytes bytes(piece.get());
        scanner.feed(bytes.view());
        held = std::max(held, scanner.held());
    }
    if (PyErr_Occurred()) throw host::PyErrorSet{};
    scanner.finish();

    Ref machines = host::check(PyList_New(0));
    Ref times = host::check(PyDict_New());
    for (const std::string& name : scanner.machines()) {
        Ref key = text(name);
        host::check(PyList_Append(machines.get(), key.get()));
        if (const ls::Times* t = scanner.times_of(name)) {
            Ref lng = t->has_long ? host::check(PyTuple_Pack(2, text(t->hours).get(), text(t->minutes).get()))
                                  : host::none();
            Ref shrt = t->has_short ? text(t->short_minutes) : host::none();
            Ref end = t->has_end ? text(t->end_time) : host::none();
            Ref entry = host::check(PyTuple_Pack(3, lng.get(), shrt.get(), end.get()));
            host::check(PyDict_SetItem(times.get(), key.get(), entry.get()));
        }
    }
    Ref held_obj = host::check(PyLong_FromSize_t(held));
    return host::check(PyTuple_Pack(3, machines.get(), times.get(), held_obj.get()));
}

Ref classes(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* text = nullptr;
    host::parse(args, kwargs, "O:classes", {"text"}, &text);
    if (!PyUnicode_Check(text)) host::raise(PyExc_TypeError, "text must be str");
    Py_ssize_t n = PyUnicode_GetLength(text);
    if (n < 0) throw host::PyErrorSet{};
    std::vector<Py_UCS4> points(static_cast<std::size_t>(n));
    if (n > 0 && PyUnicode_AsUCS4(text, points.data(), n, 0) == nullptr) throw host::PyErrorSet{};
    host::CharClasses& cc = host::char_classes(module);
    cc.learn_all(points);
    std::string out;
    for (Py_UCS4 c : points) out += static_cast<char>(cc.of(c));
    return host::check(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

PyMethodDef classes_def = host::def<classes>(
    "classes", "classes($module, text)\n--\n\nThe classes the scan matches each character with, as bits.");

PyMethodDef scan_def =
    host::def<scan>("scan", "scan($module, pieces, table=None)\n--\n\nScans a console log fed in the given pieces.");

void load(PyObject* module) {
    host::add_function(module, &scan_def);
    host::add_function(module, &classes_def);
}

PyModuleDef definition = host::module_definition<State, load>(
    "log_scan_probe", "The monitor's console-log scan, for tests and benchmarks.");

}  // namespace

PyMODINIT_FUNC PyInit_log_scan_probe() { return PyModuleDef_Init(&definition); }
