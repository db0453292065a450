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
#include "host/classes.hpp"
#include "host/py.hpp"
#include "usr/lib/enigma2/python/TALVO/TALVO_build/log_scan.hpp"

#include <algorithm>

namespace {

using host::Ref;
namespace ls = talvo_build::log_scan;

Ref text(const std::string& utf8) {
    return host::check(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
}

Ref scan(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *pieces = nullptr, *table = Py_None;
    host::parse(args, kwargs, "O|O:scan", {"pieces", "table"}, &pieces, &table);
    std::vector<char32_t> chars;
    if (table != Py_None) {
        if (!PyUnicode_Check(table) || PyUnicode_GetLength(table) != 256) {
            host::raise(PyExc_ValueError, "table must be a str of 256 characters");
        }
        for (Py_ssize_t i = 0; i < 256; ++i) chars.push_back(PyUnicode_ReadChar(table, i));
    }
    ls::Scanner scanner = chars.empty() ? ls::Scanner() : ls::Scanner(std::move(chars));
    std::size_t held = 0;
    Ref it = host::check(PyObject_GetIter(pieces));
    while (Ref piece = Ref::steal(PyIter_Next(it.get()))) {
        Py_buffer view;
        host::check(PyObject_GetBuffer(piece.get(), &view, PyBUF_SIMPLE));
        {
            host::Unlocked unlocked;
            scanner.feed({static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)});
        }
        PyBuffer_Release(&view);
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

PyMethodDef methods[] = {
    host::def<scan>("scan", "scan(pieces, table=None)\n--\n\nScans a console log fed in the given pieces."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "log_scan_probe",
    .m_doc = "The monitor's console-log scan, for tests and benchmarks.",
    .m_size = 0,
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_log_scan_probe() { return PyModuleDef_Init(&definition); }
