// The refresh worker: one call is one refresh of the monitor screen.
//
// Two rules shape it. A refresh always ends: whatever it raises, from the job choice on,
// the list shows the failure message after what it holds, the progress is hidden and
// the next refresh is scheduled. And a closed screen is left alone: every Python call
// the worker makes (the job queries, the HTTP client, the JSON decoder, `_`) lets the GUI
// thread run, which may close the screen meanwhile, and the host then empties the
// screen's attributes. So after each such call the worker asks whether the screen is
// still open before it touches the screen again, and a refresh of a closed screen ends
// quietly.
#include "talvo_build.hpp"

#include <utility>

namespace talvo_build {
namespace {

constexpr const char* no_builds = "No builds found.";
constexpr const char* unreachable = "Build server not reachable.";

// An attribute of the screen, read only while the screen is open.
Ref screen_attr(PyObject* module, PyObject* queue, PyObject* self, PyObject* name) {
    gui::ensure_open(module, queue);
    return host::getattr(self, name);
}

void show_message(PyObject* module, PyObject* queue, PyObject* self, const char* message, bool clear_first) {
    if (clear_first) host::call_method(screen_attr(module, queue, self, names(module).list).get(), names(module).clear);
    add_message(module, screen_attr(module, queue, self, names(module).list).get(), message);
}

// The server could not be asked: the rows it gave last stay, with one message after them
// however many refreshes in a row cannot reach it.
void show_unreachable(PyObject* module, PyObject* queue, PyObject* self) {
    Ref entry = message_entry(module, unreachable);
    Ref list = screen_attr(module, queue, self, names(module).list);
    Py_ssize_t n = PyList_Size(list.get());
    if (n < 0) throw host::PyErrorSet{};
    if (n > 0) {
        Ref last = Ref::borrow(PyList_GetItem(list.get(), n - 1));
        if (host::check(PyObject_RichCompareBool(last.get(), entry.get(), Py_EQ)) != 0) return;
    }
    host::check(PyList_Append(list.get(), entry.get()));
}

// The server says neither job has a build: nothing is left to sum up.
void show_no_builds(PyObject* module, PyObject* queue, PyObject* self) {
    show_message(module, queue, self, no_builds, true);
    clear_summary(module, queue);
}

// Everything a refresh learns from the server, up to the rows of `list`. Returns whether
// the next refresh is to be scheduled: not when the server says neither job has a build.
bool fill_list(PyObject* module, PyObject* self, PyObject* queue) {
    JobChoice choice = choose_job(module, self, queue);
    if (!choice.job) {
        if (choice.unanswered) {
            show_unreachable(module, queue, self);
            log_failed_refresh(module, choice.why.get());
            return true;
        }
        show_no_builds(module, queue, self);
        if (choice.why) log_failed_refresh(module, choice.why.get());
        return false;
    }
    Ref job = std::move(choice.job);
    gui::ensure_open(module, queue);
    host::setattr(self, names(module).job_name, job.get());

    Ref api = host::str("/api/json");
    Reply reply = server_get(module, screen_attr(module, queue, self, names(module).job_name).get(), {api.get()}, 5,
                             &gui::closed_flag(queue));
    reply.meanwhile([&] { gui::ensure_open(module, queue); });
    if (reply.status() != 200) {
        Ref why = reply.status_error();
        show_message(module, queue, self, failure_message, true);
        log_failed_refresh(module, why.get());
        return true;
    }
    Ref data = reply.json(module);
    gui::ensure_open(module, queue);
    if (!host::contains(data.get(), "lastBuild")) {
        show_no_builds(module, queue, self);
        return true;
    }
    host::call_method(self, names(module).parse_build_data, {data.get()});  // rebuilds `list` itself
    return true;
}

// Runs one step of a refresh. A failure other than the screen's closing is kept (the
// first one only) and the refresh goes on; once the screen has closed, whatever the
// failure, the refresh ends quietly from here.
template <typename Step>
void carry_on(PyObject* module, PyObject* queue, host::Caught& first, Step&& step) {
    try {
        std::forward<Step>(step)();
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (err.is(state_of(module).screen_closed)) err.rethrow();
        gui::ensure_open(module, queue);
        if (!first) {
            log_failed_refresh(module, err.get());
            first = std::move(err);
        }
    }
}

void refresh(PyObject* module, PyObject* self, PyObject* queue) {
    bool schedule = true;
    host::Caught failure;
    carry_on(module, queue, failure, [&] { schedule = fill_list(module, self, queue); });

    host::Caught unreported;
    if (failure) {
        // A failed refresh: what the list already holds stays in front of the message.
        schedule = true;
        carry_on(module, queue, unreported, [&] { show_message(module, queue, self, failure_message, false); });
    }

    // Publish and reschedule. Each step runs even when one before it failed, so that the
    // refresh ends: the progress hidden and the next refresh on its way.
    carry_on(module, queue, unreported,
             [&] { gui::set_rows(module, queue, screen_attr(module, queue, self, names(module).list).get()); });
    if (schedule) carry_on(module, queue, unreported, [&] { gui::start_timer(module, queue, 60000, true); });
    const Names& n = names(module);
    carry_on(module, queue, unreported, [&] { gui::call(module, queue, n.progress, n.hide); });
    carry_on(module, queue, unreported, [&] { gui::call(module, queue, n.loading_text, n.hide); });
    // A failure of the ending itself is a fault worth a report; the refresh's own
    // failure was answered with the message.
    if (unreported) unreported.rethrow();
}

}  // namespace

// fetch_build_data(self)
Ref fetch_build_data(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:fetch_build_data", {"self"}, &self);
    Ref queue;
    try {
        queue = gui::of(module, self);
        try {
            refresh(module, self, queue.get());
        } catch (const host::PyErrorSet&) {
            gui::worker_finished(queue.get());
            throw;
        }
        gui::worker_finished(queue.get());
    } catch (const host::PyErrorSet&) {
        // A refresh whose screen has closed ends quietly; anything else goes to the
        // thread's unhandled-error report.
        if (!gui::closed_error_pending(module)) throw;
        PyErr_Clear();
    }
    return host::none();
}

}  // namespace talvo_build
