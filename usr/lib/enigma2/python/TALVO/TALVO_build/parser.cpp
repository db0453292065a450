// The build-log parser: one list entry per receiver model named in the console log of
// the job's last build.
#include "talvo_build.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace talvo_build {
namespace {

namespace f = host::facility;

Ref entry(PyObject* picture, PyObject* text) { return host::check(PyTuple_Pack(2, picture, text)); }

void append(PyObject* list, PyObject* picture, PyObject* text) {
    host::check(PyList_Append(list, entry(picture, text).get()));
}

// Gives the list widget the rows of `list` as it is now and hides the progress widgets.
void publish(PyObject* module, PyObject* queue, PyObject* list) {
    gui::set_rows(module, queue, list);
    gui::call(module, queue, "progress", f::widget_hide);
    gui::call(module, queue, "loading_text", f::widget_hide);
}

void progress(PyObject* module, PyObject* queue, long value) {
    Ref v = host::integer(value);
    gui::call(module, queue, "progress", f::progress_set_value, {v.get()});
}

Ref re_call(PyObject* module, const char* fn, PyObject* pattern, PyObject* text) {
    Ref re = host::global(module, "re");
    Ref func = host::getattr(re.get(), fn);
    return host::call(func.get(), {pattern, text});
}

Ref pattern(std::initializer_list<PyObject*> parts) { return host::concat(parts); }

// Where a literal occurs in the log, and where its line ends.
struct Hit {
    Py_ssize_t start = -1;
    Py_ssize_t line_end = -1;
};

template <typename Char>
Hit scan(PyObject* text, PyObject* literal, Py_ssize_t from) {
    const auto* begin = static_cast<const Char*>(PyUnicode_DATA(text));
    const Char* end = begin + PyUnicode_GET_LENGTH(text);
    std::vector<Char> wanted(static_cast<std::size_t>(PyUnicode_GET_LENGTH(literal)));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        wanted[i] = static_cast<Char>(PyUnicode_READ_CHAR(literal, static_cast<Py_ssize_t>(i)));
    }
    // Built before the lock goes: for wide characters its table allocates.
    std::boyer_moore_horspool_searcher searcher(wanted.begin(), wanted.end());
    Hit hit;
    {
        // Logs run to tens of megabytes; the GUI thread must not wait while we read them.
        // The str is immutable and kept alive by the caller, so its buffer may be read unlocked.
        host::Unlocked unlocked;
        const Char* at = std::search(begin + from, end, searcher);
        if (at != end) {
            hit.start = static_cast<Py_ssize_t>(at - begin);
            hit.line_end = static_cast<Py_ssize_t>(std::find(at, end, Char('\n')) - begin);
        }
    }
    return hit;
}

Hit find_literal(PyObject* text, PyObject* literal, Py_ssize_t from) {
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 a str may still lack its compact form until asked for it.
    if (PyUnicode_READY(text) < 0 || PyUnicode_READY(literal) < 0) throw host::PyErrorSet{};
#endif
    // A literal with characters wider than any of the text's cannot occur in it.
    if (PyUnicode_KIND(literal) > PyUnicode_KIND(text) || PyUnicode_GET_LENGTH(literal) == 0) return {};
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return scan<Py_UCS1>(text, literal, from);
        case PyUnicode_2BYTE_KIND: return scan<Py_UCS2>(text, literal, from);
        default: return scan<Py_UCS4>(text, literal, from);
    }
}

// The first match of `pattern` in `text` that starts at or after `from`, or None; on a
// match `from` is set to where it starts. The pattern begins with `literal` and cannot
// match a line break, so a match can only start where the literal does and ends on that
// line: the engine is run on those lines alone and the long scan in between is unlocked.
Ref match_from(PyObject* module, PyObject* pattern, PyObject* literal, PyObject* text, Py_ssize_t& from) {
    for (;;) {
        Hit hit = find_literal(text, literal, from);
        if (hit.start < 0) return host::none();
        Ref line = host::check(PyUnicode_Substring(text, hit.start, hit.line_end));
        Ref match = re_call(module, "match", pattern, line.get());
        from = hit.start;
        if (match.get() != Py_None) return match;
        ++from;
    }
}

// `re.search(pattern, text)`, found as `match_from` finds it.
Ref search_log(PyObject* module, PyObject* pattern, PyObject* literal, PyObject* text) {
    if (!PyUnicode_CheckExact(text)) return re_call(module, "search", pattern, text);
    Py_ssize_t from = 0;
    return match_from(module, pattern, literal, text, from);
}

// `re.findall(pattern, text)` for the one-group start-line pattern, found the same way.
Ref find_machines(PyObject* module, PyObject* pattern, PyObject* literal, PyObject* text) {
    if (!PyUnicode_CheckExact(text)) return re_call(module, "findall", pattern, text);
    Ref machines = host::check(PyList_New(0));
    Ref one = host::integer(1);
    for (Py_ssize_t from = 0;;) {
        Ref match = match_from(module, pattern, literal, text, from);
        if (match.get() == Py_None) return machines;
        host::check(PyList_Append(machines.get(), host::call_method(match.get(), "group", {one.get()}).get()));
        // The next match starts where this one ended, as with findall: a start line glued
        // to the end of a name ("...=box4kCompilazione per ...") is part of that name.
        Ref end = host::call_method(match.get(), "end");
        Py_ssize_t length = PyLong_AsSsize_t(end.get());
        if (length == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
        from += length > 0 ? length : 1;
    }
}

// The display text of one machine's row.
Ref machine_row_text(PyObject* module, PyObject* machine, PyObject* build_number, PyObject* console_text) {
    Ref colored = host::global(module, "set_colored_label");
    Ref orange = host::str("orange"), green = host::str("green_light"), white = host::str("white");
    Ref status = host::call(colored.get(), {host::translate(module, "IN COMPILATION").get(), orange.get()});
    Ref time_str = host::str("");
    Ref date_time = host::str("");

    Ref total_prefix = host::str("Tempo totale per MACHINE=");
    Ref long_form = host::str(": (\\d+) ore e (\\d+) minuti");
    Ref colon = host::str(": ");
    Ref total_literal = host::concat({total_prefix.get(), machine, colon.get()});
    Ref time_match = search_log(module, pattern({total_prefix.get(), machine, long_form.get()}).get(),
                                total_literal.get(), console_text);
    if (host::truthy(time_match.get())) {
        Ref groups = host::call_method(time_match.get(), "groups");
        PyObject *hours = nullptr, *minutes = nullptr;
        if (!PyArg_UnpackTuple(groups.get(), "groups", 2, 2, &hours, &minutes)) throw host::PyErrorSet{};
        Ref space = host::str(" ");
        time_str = host::concat({hours, host::translate(module, "h").get(), space.get(), minutes,
                                 host::translate(module, "m").get()});
        status = host::call(colored.get(), {host::translate(module, "COMPILED").get(), green.get()});
    } else {
        Ref short_form = host::str(": (\\d+) minuti");
        time_match = search_log(module, pattern({total_prefix.get(), machine, short_form.get()}).get(),
                                total_literal.get(), console_text);
        if (host::truthy(time_match.get())) {
            Ref one = host::integer(1);
            Ref minutes = host::call_method(time_match.get(), "group", {one.get()});
            time_str = host::concat({minutes.get(), host::translate(module, "m").get()});
            status = host::call(colored.get(), {host::translate(module, "COMPILED").get(), green.get()});
        }
    }

    Ref machine_prefix = host::str("MACHINE=");
    Ref finished = host::str(" terminata il (\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2})");
    Ref finished_literal = host::concat({machine_prefix.get(), machine, host::str(" terminata il ").get()});
    Ref end_time_match = search_log(module, pattern({machine_prefix.get(), machine, finished.get()}).get(),
                                    finished_literal.get(), console_text);
    if (host::truthy(end_time_match.get())) {
        Ref one = host::integer(1);
        date_time = host::call_method(end_time_match.get(), "group", {one.get()});
    }

    Ref upper = host::call_method(machine, "upper");
    Ref hash = host::str(" #"), dash = host::str(" - ");
    Ref number = host::text_of(build_number);
    Ref machine_status = host::concat({upper.get(), hash.get(), number.get(), dash.get(), status.get()});
    if (PyObject_Length(time_str.get()) > 0) {
        Ref space = host::str(" ");
        Ref segment = host::concat({dash.get(), host::translate(module, "Total time:").get(), space.get(), time_str.get(),
                                    dash.get(), date_time.get()});
        Ref coloured = host::call(colored.get(), {segment.get(), white.get()});
        machine_status = host::concat({machine_status.get(), coloured.get()});
    }
    return machine_status;
}

// The machine's picture, or the default one when the model has none.
Ref machine_image(PyObject* module, PyObject* machine) {
    Ref lower = host::call_method(machine, "lower");
    Ref png = host::str(".png");
    Ref file = host::concat({lower.get(), png.get()});
    Ref join = host::global(module, "join");
    Ref path = host::call(join.get(), {host::global(module, "IMAGE_DIR").get(), file.get()});
    Ref exists = host::global(module, "exists");
    if (!host::truthy(host::call(exists.get(), {path.get()}).get())) return host::global(module, "DEFAULT_IMAGE");
    return path;
}

}  // namespace

// parse_build_data(self, data)
Ref parse_build_data(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *data = nullptr;
    host::parse(args, kwargs, "OO:parse_build_data", {"self", "data"}, &self, &data);
    Ref queue = gui::of(module, self);
    Ref list = host::getattr(self, "list");
    host::call_method(list.get(), "clear");
    progress(module, queue.get(), 20);

    if (!host::contains(data, "lastBuild")) {
        append(list.get(), host::global(module, "DEFAULT_IMAGE").get(), host::translate(module, "No builds found!").get());
        publish(module, queue.get(), list.get());
        return host::none();
    }
    Ref last_build = host::getitem(data, "lastBuild");
    Ref build_number = host::getitem(last_build.get(), "number");
    Ref job = host::getattr(self, "JOB_NAME");
    Ref slash = host::str("/");
    Ref api = host::str("/api/json");
    Ref response = server_get(module, job.get(), {slash.get(), build_number.get(), api.get()}, 5);
    gui::ensure_open(module, queue.get());
    if (!answered_ok(response.get())) {
        Ref hash = host::str(" #");
        Ref number = host::text_of(build_number.get());
        Ref text = host::concat({host::translate(module, "Build Error").get(), hash.get(), number.get()});
        append(list.get(), host::global(module, "DEFAULT_IMAGE").get(), text.get());
        publish(module, queue.get(), list.get());
        return host::none();
    }

    progress(module, queue.get(), 50);
    Ref build_data = host::call_method(response.get(), "json");  // only checked to be JSON
    Ref console = host::str("/consoleText");
    Ref console_response = server_get(module, job.get(), {slash.get(), build_number.get(), console.get()}, 5);
    gui::ensure_open(module, queue.get());
    progress(module, queue.get(), 70);

    Ref machines = host::check(PyList_New(0));
    Ref console_text;
    if (answered_ok(console_response.get())) {
        console_text = host::getattr(console_response.get(), "text");
        Ref start = host::str("Compilazione per MACHINE=([\\w\\d_-]+)");
        Ref start_literal = host::str("Compilazione per MACHINE=");
        machines = find_machines(module, start.get(), start_literal.get(), console_text.get());
    }

    if (!host::truthy(machines.get())) {
        append(list.get(), host::global(module, "DEFAULT_IMAGE").get(),
               host::translate(module, "No receiver in compilation.").get());
    } else {
        Ref it = host::check(PyObject_GetIter(machines.get()));
        while (Ref machine = Ref::steal(PyIter_Next(it.get()))) {
            Ref image = machine_image(module, machine.get());
            Ref text = machine_row_text(module, machine.get(), build_number.get(), console_text.get());
            append(list.get(), image.get(), text.get());
        }
        if (PyErr_Occurred()) throw host::PyErrorSet{};
    }
    progress(module, queue.get(), 100);
    publish(module, queue.get(), list.get());
    return host::none();
}

}  // namespace talvo_build
