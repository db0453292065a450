// The monitor's list: its entries, (picture path, text) pairs, one per receiver model of
// the build or one message, and the host row the list widget shows for each entry.
#include "log_scan.hpp"
#include "talvo_build.hpp"

#include <string>

namespace talvo_build {
namespace {

Ref utf8_text(const std::string& s) {
    return host::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// The status of a model without a total-time line. While the build runs it is still being
// compiled; once the build has ended it never will be, and the build's result says why.
Ref unfinished_status(PyObject* module, PyObject* colored, Outcome outcome) {
    auto [word, colour] = [outcome]() -> std::pair<const char*, const char*> {
        switch (outcome) {
            case Outcome::succeeded: return {"NOT COMPILED", "grey"};
            case Outcome::failed: return {"FAILED", "red"};
            case Outcome::aborted: return {"ABORTED", "red"};
            case Outcome::running:
            case Outcome::unknown: break;
        }
        return {"IN COMPILATION", "orange"};
    }();
    Ref colour_name = host::str(colour);
    return host::call(colored, {host::translate(module, word).get(), colour_name.get()});
}

// The display text of one machine's row, from what the log says of it.
Ref machine_row_text(PyObject* module, PyObject* machine, PyObject* build_number, const log_scan::Times* times,
                     Outcome outcome) {
    Ref colored = host::global(module, "set_colored_label");
    Ref green = host::str("green_light"), white = host::str("white");
    Ref status = unfinished_status(module, colored.get(), outcome);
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

    Ref upper = host::call_method(machine, names(module).upper);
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
    Ref lower = host::call_method(machine, names(module).lower);
    Ref png = host::str(".png");
    Ref file = host::concat({lower.get(), png.get()});
    Ref join = host::global(module, "join");
    Ref path = host::call(join.get(), {host::global(module, "IMAGE_DIR").get(), file.get()});
    Ref exists = host::global(module, "exists");
    if (!host::truthy(host::call(exists.get(), {path.get()}).get())) return host::global(module, "DEFAULT_IMAGE");
    return path;
}

Ref pair(long a, long b) {
    Ref x = host::integer(a), y = host::integer(b);
    return host::check(PyTuple_Pack(2, x.get(), y.get()));
}

Ref flags(PyObject* module, const char* a, const char* b) {
    return host::check(PyNumber_Or(host::global(module, a).get(), host::global(module, b).get()));
}

// build_list_entry(entry): the host list row for one (picture path, text) entry: the
// entry itself, the text, and the picture when it loads.
Ref build_list_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* entry = nullptr;
    host::parse(args, kwargs, "O:build_list_entry", {"entry"}, &entry);
    Ref res = host::check(PyList_New(0));
    host::check(PyList_Append(res.get(), entry));

    Ref text = host::check(PySequence_GetItem(entry, 1));
    Ref text_template = host::global(module, "MultiContentEntryText");
    Ref pos = pair(265, 30), size = pair(1150, 45), font = host::integer(0), white = host::integer(0xFFFFFF);
    Ref text_flags = flags(module, "RT_HALIGN_LEFT", "RT_VALIGN_CENTER");
    Ref text_part = host::call(text_template.get(), {},
                               {{"pos", pos.get()},
                                {"size", size.get()},
                                {"font", font.get()},
                                {"text", text.get()},
                                {"color", white.get()},
                                {"flags", text_flags.get()}});
    host::check(PyList_Append(res.get(), text_part.get()));

    Ref path = host::check(PySequence_GetItem(entry, 0));
    Ref load_png = host::global(module, "loadPNG");
    Ref png = host::call(load_png.get(), {path.get()});
    if (host::truthy(png.get())) {
        Ref pic_template = host::global(module, "MultiContentEntryPixmapAlphaBlend");
        Ref pic_pos = pair(10, 20), pic_size = pair(210, 83);
        Ref pic_flags = flags(module, "BT_SCALE", "BT_KEEP_ASPECT_RATIO");
        Ref pic_part = host::call(pic_template.get(), {},
                                  {{"pos", pic_pos.get()}, {"size", pic_size.get()}, {"png", png.get()}, {"flags", pic_flags.get()}});
        host::check(PyList_Append(res.get(), pic_part.get()));
    }
    return res;
}

PyMethodDef build_list_entry_def = host::def<build_list_entry>(
    "build_list_entry", "build_list_entry($module, entry)\n--\n\nThe list row for a (picture path, text) entry.");

}  // namespace

void add_row(PyObject* list, PyObject* picture, PyObject* text) {
    Ref entry = host::check(PyTuple_Pack(2, picture, text));
    host::check(PyList_Append(list, entry.get()));
}

Ref message_entry(PyObject* module, const char* message) {
    Ref text = host::translate(module, message);
    return host::check(PyTuple_Pack(2, host::global(module, "DEFAULT_IMAGE").get(), text.get()));
}

void add_message(PyObject* module, PyObject* list, const char* message) {
    Ref entry = message_entry(module, message);
    host::check(PyList_Append(list, entry.get()));
}

void add_build_error(PyObject* module, PyObject* list, PyObject* build_number) {
    Ref hash = host::str(" #");
    Ref number = host::text_of(build_number);
    Ref text = host::concat({host::translate(module, "Build Error").get(), hash.get(), number.get()});
    add_row(list, host::global(module, "DEFAULT_IMAGE").get(), text.get());
}

void add_machine_row(PyObject* module, PyObject* list, const std::string& name, PyObject* build_number,
                     const log_scan::Times* times, Outcome outcome) {
    Ref machine = utf8_text(name);
    Ref image = machine_image(module, machine.get());
    Ref text = machine_row_text(module, machine.get(), build_number, times, outcome);
    add_row(list, image.get(), text.get());
}

void define_list_entry(PyObject* module) { host::add_function(module, &build_list_entry_def); }

}  // namespace talvo_build
