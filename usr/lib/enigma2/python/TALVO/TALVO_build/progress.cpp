// What a refresh shows while it runs and when it ends: the progress value, and at the end
// the rows handed to the list widget with the progress widgets hidden.
#include "talvo_build.hpp"

namespace talvo_build {

void show_progress(PyObject* module, PyObject* queue, long value) {
    Ref v = host::integer(value);
    gui::call(module, queue, names(module).progress, names(module).set_value, {v.get()});
}

void hide_progress(PyObject* module, PyObject* queue) {
    const Names& n = names(module);
    gui::call(module, queue, n.progress, n.hide);
    gui::call(module, queue, n.loading_text, n.hide);
}

void publish(PyObject* module, PyObject* queue, PyObject* list) {
    gui::set_rows(module, queue, list);
    hide_progress(module, queue);
}

}  // namespace talvo_build
