// The build-log parser: one list entry per receiver model named in the console log of
// the job's last build.
#include "log_scan.hpp"
#include "talvo_build.hpp"

#include <optional>
#include <string>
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

Ref utf8_text(const std::string& s) {
    return host::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// A log of more than this is not a build's: the request fails rather than fill the box.
constexpr std::size_t console_limit = std::size_t{512} << 20;

// How the console log's bytes become text: as the HTTP client's `text` would decode them
// (the character set the answer declares; UTF-8 when it declares none or one that is not
// known). UTF-8 and the single-byte sets are scanned as bytes, with only the matched
// pieces decoded; any other set is decoded piece by piece into UTF-8 first.
struct ConsoleCharset {
    std::vector<char32_t> table;  // a single-byte set
    Ref decoder;                  // an incremental decoder, for any other set
};

ConsoleCharset console_charset(PyObject* encoding) {
    ConsoleCharset cs;
    if (encoding == Py_None) return cs;
    Ref codecs = host::import("codecs");
    Ref lookup = host::getattr(codecs.get(), "lookup");
    Ref info = Ref::steal(PyObject_CallOneArg(lookup.get(), encoding));
    if (!info) {
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw host::PyErrorSet{};
        PyErr_Clear();
        return cs;
    }
    Ref name = host::getattr(info.get(), "name");
    std::string_view n = host::utf8(name.get());
    if (n == "utf-8" || n == "utf-8-sig") return cs;
    // A single-byte set decodes every pair of bytes into the pair of their characters,
    // with ASCII as itself; multi-byte and stateful sets fail this.
    std::string pairs;
    pairs.reserve(2 * 256 * 256);
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            pairs += static_cast<char>(a);
            pairs += static_cast<char>(b);
        }
    }
    std::string charset(n);
    Ref decoded = Ref::steal(PyUnicode_Decode(pairs.data(), static_cast<Py_ssize_t>(pairs.size()), charset.c_str(), "replace"));
    if (!decoded) PyErr_Clear();
    bool single = decoded && PyUnicode_GetLength(decoded.get()) == static_cast<Py_ssize_t>(pairs.size());
    if (single) {
        for (int b = 0; b < 256 && single; ++b) {
            char32_t c = PyUnicode_ReadChar(decoded.get(), 2 * b + 1);  // the pair (0, b)
            single = b < 0x80 ? c == static_cast<char32_t>(b) : c >= 0x80;
            cs.table.push_back(c);
        }
        for (Py_ssize_t i = 0; i < PyUnicode_GetLength(decoded.get()) && single; ++i) {
            single = PyUnicode_ReadChar(decoded.get(), i) == cs.table[static_cast<std::size_t>(i % 2 == 0 ? i / 512 : i / 2 % 256)];
        }
    }
    if (single) return cs;
    cs.table.clear();
    Ref make = host::call_method(codecs.get(), "getincrementaldecoder", {name.get()});
    Ref replace = host::str("replace");
    cs.decoder = host::call(make.get(), {replace.get()});
    return cs;
}

void feed(log_scan::Scanner& scanner, const char* data, std::size_t n) {
    // Logs run to hundreds of megabytes: the GUI thread must not wait while we read them.
    // The piece is an immutable object the caller keeps alive.
    host::Unlocked unlocked;
    scanner.feed({data, n});
}

void feed_text(log_scan::Scanner& scanner, PyObject* text) {
    Ref utf8 = host::check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    feed(scanner, PyBytes_AS_STRING(utf8.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get())));
}

// The console log of the reply, scanned while it arrives.
log_scan::Scanner scan_console(PyObject* module, Reply& reply) {
    ConsoleCharset cs = console_charset(reply.charset().get());
    log_scan::Scanner scanner = cs.table.empty() ? log_scan::Scanner() : log_scan::Scanner(std::move(cs.table));
    reply.stream(module, console_limit, [&](PyObject* chunk) {
        if (cs.decoder) {
            Ref text = host::call_method(cs.decoder.get(), "decode", {chunk});
            feed_text(scanner, text.get());
        } else {
            feed(scanner, PyBytes_AS_STRING(chunk), static_cast<std::size_t>(PyBytes_GET_SIZE(chunk)));
        }
    });
    if (cs.decoder) {
        Ref empty = host::check(PyBytes_FromStringAndSize(nullptr, 0));
        Ref text = host::call_method(cs.decoder.get(), "decode", {empty.get(), Py_True});
        feed_text(scanner, text.get());
    }
    {
        host::Unlocked unlocked;
        scanner.finish();
    }
    return scanner;
}

// The display text of one machine's row, from what the log says of it.
Ref machine_row_text(PyObject* module, PyObject* machine, PyObject* build_number, const log_scan::Times* times) {
    Ref colored = host::global(module, "set_colored_label");
    Ref orange = host::str("orange"), green = host::str("green_light"), white = host::str("white");
    Ref status = host::call(colored.get(), {host::translate(module, "IN COMPILATION").get(), orange.get()});
    Ref time_str = host::str("");
    Ref date_time = host::str("");

    // The long form wins over the short one, each the first of its kind in the log.
    if (times != nullptr && times->has_long) {
        Ref hours = utf8_text(times->hours), minutes = utf8_text(times->minutes);
        Ref space = host::str(" ");
        time_str = host::concat({hours.get(), host::translate(module, "h").get(), space.get(), minutes.get(),
                                 host::translate(module, "m").get()});
        status = host::call(colored.get(), {host::translate(module, "COMPILED").get(), green.get()});
    } else if (times != nullptr && times->has_short) {
        Ref minutes = utf8_text(times->short_minutes);
        time_str = host::concat({minutes.get(), host::translate(module, "m").get()});
        status = host::call(colored.get(), {host::translate(module, "COMPILED").get(), green.get()});
    }
    if (times != nullptr && times->has_end) date_time = utf8_text(times->end_time);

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
    Reply record = server_get(module, job.get(), {slash.get(), build_number.get(), api.get()}, 5);
    gui::ensure_open(module, queue.get());
    if (!record.ok()) {
        Ref hash = host::str(" #");
        Ref number = host::text_of(build_number.get());
        Ref text = host::concat({host::translate(module, "Build Error").get(), hash.get(), number.get()});
        append(list.get(), host::global(module, "DEFAULT_IMAGE").get(), text.get());
        publish(module, queue.get(), list.get());
        log_failed_refresh(module);
        return host::none();
    }

    progress(module, queue.get(), 50);
    record.json(module);  // only checked to be JSON
    Ref console = host::str("/consoleText");
    Reply console_reply = server_get(module, job.get(), {slash.get(), build_number.get(), console.get()}, 5);
    gui::ensure_open(module, queue.get());
    progress(module, queue.get(), 70);

    std::optional<log_scan::Scanner> scan;
    bool console_ok = console_reply.ok();
    if (console_ok) {
        scan.emplace(scan_console(module, console_reply));
        gui::ensure_open(module, queue.get());
    }

    if (!scan || scan->machines().empty()) {
        append(list.get(), host::global(module, "DEFAULT_IMAGE").get(),
               host::translate(module, "No receiver in compilation.").get());
    } else {
        for (const std::string& name : scan->machines()) {
            Ref machine = utf8_text(name);
            Ref image = machine_image(module, machine.get());
            Ref text = machine_row_text(module, machine.get(), build_number.get(), scan->times_of(name));
            append(list.get(), image.get(), text.get());
        }
    }
    progress(module, queue.get(), 100);
    publish(module, queue.get(), list.get());
    if (!console_ok) log_failed_refresh(module);
    return host::none();
}

}  // namespace talvo_build
