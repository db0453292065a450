// The build at a glance: one line under the list that says which build the rows are of,
// how it stands, how far it is, and when the server last said so. A refresh that does not
// reach the server leaves the line as it is, so its time tells how old the rows are.
#include "talvo_build.hpp"

#include <ctime>

namespace talvo_build {
namespace {

// "%d of %d compiled", translated.
Ref compiled_text(PyObject* module, BuildCount count) {
    Ref numbers = host::check(Py_BuildValue("(ll)", count.compiled, count.models));
    return translated_format(module, "%d of %d compiled", numbers.get());
}

// The box's local time of day, hours and minutes.
Ref time_of_day() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[8] = "";
    if (localtime_r(&now, &local) == nullptr || std::strftime(text, sizeof text, "%H:%M", &local) == 0) {
        host::raise(PyExc_OSError, "the local time is not known");
    }
    return host::str(text);
}

void set_summary(PyObject* module, PyObject* queue, PyObject* text) {
    gui::call(module, queue, names(module).build_summary, names(module).set_text, {text});
}

}  // namespace

// The state word of the build; none when its record does not say.
const char* state_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::running: return "running";
        case Outcome::succeeded: return "finished";
        case Outcome::failed: return "failed";
        case Outcome::aborted: return "aborted";
        case Outcome::unknown: break;
    }
    return nullptr;
}

Ref compiled_words(PyObject* module, BuildCount count) { return compiled_text(module, count); }

void show_summary(PyObject* module, PyObject* queue, PyObject* job, PyObject* build_number, Outcome outcome,
                  BuildCount count, PyObject* record) {
    Ref dash = host::str(" - ");
    Ref hash = host::str(" #");
    Ref job_text = host::text_of(job);
    Ref number = host::text_of(build_number);
    Ref line = host::concat({job_text.get(), hash.get(), number.get()});
    if (const char* word = state_word(outcome)) {
        Ref state = host::translate(module, word);
        Ref state_text = host::text_of(state.get());
        line = host::concat({line.get(), dash.get(), state_text.get()});
    }
    if (count.models > 0) {
        Ref compiled = compiled_text(module, count);
        line = host::concat({line.get(), dash.get(), compiled.get()});
    }
    if (outcome == Outcome::running && record != nullptr) {
        if (Ref left = time_left_text(module, record, now_ms())) {
            Ref left_text = host::text_of(left.get());
            line = host::concat({line.get(), dash.get(), left_text.get()});
        }
    }
    Ref when = time_of_day();
    line = host::concat({line.get(), dash.get(), when.get()});
    set_summary(module, queue, line.get());
}

void clear_summary(PyObject* module, PyObject* queue) {
    Ref empty = host::str("");
    set_summary(module, queue, empty.get());
}

}  // namespace talvo_build
