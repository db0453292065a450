// The refresh worker: one call is one refresh of the monitor screen.
#include "talvo_build.hpp"

namespace talvo_build {
namespace {

namespace f = host::facility;

void show_message(PyObject* module, PyObject* list, const char* message, bool clear_first) {
    if (clear_first) host::call_method(list, "clear");
    Ref text = host::translate(module, message);
    Ref entry = host::check(PyTuple_Pack(2, host::global(module, "DEFAULT_IMAGE").get(), text.get()));
    host::check(PyList_Append(list, entry.get()));
}

void hide_progress(PyObject* module, PyObject* queue) {
    gui::call(module, queue, "progress", f::widget_hide);
    gui::call(module, queue, "loading_text", f::widget_hide);
}

// The job to show, or nothing when neither job has a build.
Ref choose_job(PyObject* module, PyObject* self, PyObject* queue) {
    Ref job1 = host::global(module, "JOB_ZUD_5_5_1");
    Ref job2 = host::global(module, "JOB_ZUD_5_6");
    Ref job1_running = host::call(host::global(module, "is_job_running").get(), {job1.get()});
    Ref job2_running = host::call(host::global(module, "is_job_running").get(), {job2.get()});
    gui::ensure_open(module, queue);
    if (host::truthy(job1_running.get())) return job1;
    if (host::truthy(job2_running.get())) return job2;

    Ref last_build_1 = host::call_method(self, "get_last_build_number", {job1.get()});
    Ref last_build_2 = host::call_method(self, "get_last_build_number", {job2.get()});
    gui::ensure_open(module, queue);
    // A build number of 0 or None counts as no build; equal numbers go to job 2.
    if (host::truthy(last_build_1.get()) &&
        (!host::truthy(last_build_2.get()) ||
         host::check(PyObject_RichCompareBool(last_build_1.get(), last_build_2.get(), Py_GT)) != 0)) {
        return job1;
    }
    if (host::truthy(last_build_2.get())) return job2;
    return {};
}

void refresh(PyObject* module, PyObject* self, PyObject* queue) {
    Ref job = choose_job(module, self, queue);
    if (!job) {
        Ref list = host::getattr(self, "list");
        show_message(module, list.get(), "No builds found.", true);
        log_failed_refresh(module);
        gui::set_rows(module, queue, list.get());
        hide_progress(module, queue);
        return;  // no builds: the refresh chain ends here
    }
    host::setattr(self, "JOB_NAME", job.get());

    try {
        Ref api = host::str("/api/json");
        Reply reply = server_get(module, host::getattr(self, "JOB_NAME").get(), {api.get()}, 5);
        gui::ensure_open(module, queue);
        if (reply.ok()) {
            Ref data = reply.json(module);
            if (host::contains(data.get(), "lastBuild")) {
                host::call_method(self, "parse_build_data", {data.get()});
            } else {
                show_message(module, host::getattr(self, "list").get(), "No builds found.", true);
            }
        } else {
            show_message(module, host::getattr(self, "list").get(), "No receiver in compilation.", true);
            log_failed_refresh(module);
        }
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!err.is(PyExc_Exception)) err.rethrow();
        gui::ensure_open(module, queue);
        log_failed_refresh(module, err.object());
        // What the list already holds stays in front of the message.
        show_message(module, host::getattr(self, "list").get(), "No receiver in compilation.", false);
    }

    gui::set_rows(module, queue, host::getattr(self, "list").get());
    gui::start_timer(module, queue, 60000, true);
    hide_progress(module, queue);
}

}  // namespace

// fetch_build_data(self)
Ref fetch_build_data(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:fetch_build_data", {"self"}, &self);
    Ref queue;
    try {
        queue = gui::of(module, self);
        RefreshScope scope(queue.get());
        try {
            refresh(module, self, queue.get());
        } catch (const host::PyErrorSet&) {
            gui::worker_finished(module, queue.get());
            throw;
        }
        gui::worker_finished(module, queue.get());
    } catch (const host::PyErrorSet&) {
        // A refresh whose screen has closed ends quietly; anything else goes to the
        // thread's unhandled-error report.
        if (!gui::closed_error_pending(module)) throw;
        PyErr_Clear();
    }
    return host::none();
}

}  // namespace talvo_build
