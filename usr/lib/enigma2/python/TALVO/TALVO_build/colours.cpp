// List rows and the host's inline colour escapes.
#include "talvo_build.hpp"

#include <array>
#include <string_view>

namespace talvo_build {
namespace {

constexpr std::array<std::pair<const char*, const char*>, 11> colour_table = {{
    {"turquoise", "30D5C8"},
    {"green", "178A9E"},
    {"tiffany", "0ABAB5"},
    {"sand", "C6A664"},
    {"white", "FFFFFF"},
    {"ocher_yellow", "AEA04B"},
    {"orange", "FFA500"},
    {"grey", "AAAAAA"},
    {"blue", "004177"},
    {"red", "FF0000"},
    {"green_light", "4FC424"},
}};

// get_color_hex(color_name): six upper-case hex digits; white for a name it does not know.
Ref get_color_hex(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* name = nullptr;
    host::parse(args, kwargs, "O:get_color_hex", {"color_name"}, &name);
    Ref table = host::check(PyDict_New());
    for (auto [colour, digits] : colour_table) host::setitem(table.get(), colour, host::str(digits).get());
    Ref lowered = host::call_method(name, "lower");
    Ref white = host::str("FFFFFF");
    return host::call_method(table.get(), "get", {lowered.get(), white.get()});
}

// set_colored_label(text, color): the text prefixed with the escape of its colour.
Ref set_colored_label(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *text = nullptr, *color = nullptr;
    host::parse(args, kwargs, "OO:set_colored_label", {"text", "color"}, &text, &color);
    Ref lookup = host::global(module, "get_color_hex");
    Ref digits = host::text_of(host::call(lookup.get(), {color}).get());
    Ref shown = host::text_of(text);
    Ref escape = host::str("\\c00");
    return host::concat({escape.get(), digits.get(), shown.get()});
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

PyMethodDef set_colored_label_def = host::def<set_colored_label>(
    "set_colored_label", "set_colored_label($module, text, color)\n--\n\n"
                         "The text prefixed with the host's colour escape for the colour name.");
PyMethodDef get_color_hex_def = host::def<get_color_hex>(
    "get_color_hex", "get_color_hex($module, color_name)\n--\n\nSix upper-case hex digits for a colour name; white when unknown.");
PyMethodDef build_list_entry_def = host::def<build_list_entry>(
    "build_list_entry", "build_list_entry($module, entry)\n--\n\nThe list row for a (picture path, text) entry.");

}  // namespace

void define_colours(PyObject* module) {
    host::add_function(module, &set_colored_label_def);
    host::add_function(module, &get_color_hex_def);
}

void define_list_entry(PyObject* module) { host::add_function(module, &build_list_entry_def); }

}  // namespace talvo_build
