// The host's inline colour escapes of the row texts, by colour name.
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
Ref get_color_hex(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* name = nullptr;
    host::parse(args, kwargs, "O:get_color_hex", {"color_name"}, &name);
    Ref table = host::check(PyDict_New());
    for (auto [colour, digits] : colour_table) host::setitem(table.get(), colour, host::str(digits).get());
    Ref lowered = host::call_method(name, names(module).lower);
    Ref white = host::str("FFFFFF");
    return host::call_method(table.get(), names(module).get, {lowered.get(), white.get()});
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

PyMethodDef set_colored_label_def = host::def<set_colored_label>(
    "set_colored_label", "set_colored_label($module, text, color)\n--\n\n"
                         "The text prefixed with the host's colour escape for the colour name.");
PyMethodDef get_color_hex_def = host::def<get_color_hex>(
    "get_color_hex", "get_color_hex($module, color_name)\n--\n\nSix upper-case hex digits for a colour name; white when unknown.");

}  // namespace

void define_colours(PyObject* module) {
    host::add_function(module, &set_colored_label_def);
    host::add_function(module, &get_color_hex_def);
}

}  // namespace talvo_build
