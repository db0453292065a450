// The job a refresh shows.
#include "talvo_build.hpp"

namespace talvo_build {
namespace {

// Which of the two jobs a refresh shows: the one that is building, else the one with
// the later build.
Ref pick(PyObject* module, PyObject* self, PyObject* queue) {
    Ref job1 = host::global(module, "JOB_ZUD_5_5_1");
    Ref job2 = host::global(module, "JOB_ZUD_5_6");
    Ref job1_running = host::call(host::global(module, "is_job_running").get(), {job1.get()});
    Ref job2_running = host::call(host::global(module, "is_job_running").get(), {job2.get()});
    gui::ensure_open(module, queue);
    if (host::truthy(job1_running.get())) return job1;
    if (host::truthy(job2_running.get())) return job2;

    Ref last_build_1 = host::call_method(self, names(module).get_last_build_number, {job1.get()});
    gui::ensure_open(module, queue);
    Ref last_build_2 = host::call_method(self, names(module).get_last_build_number, {job2.get()});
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

}  // namespace

JobChoice choose_job(PyObject* module, PyObject* self, PyObject* queue) {
    take_unanswered_queries();
    JobChoice choice;
    choice.job = pick(module, self, queue);
    Unanswered unanswered = take_unanswered_queries();
    // A job found is shown even when a query about the other went unanswered. Without
    // one, "no build" is only the server's word when it answered every question.
    if (!choice.job && unanswered.count > 0) {
        choice.unanswered = true;
        set_failure_note(std::move(unanswered.why));
    }
    return choice;
}

}  // namespace talvo_build
