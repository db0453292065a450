// The job a refresh shows.
#include "talvo_build.hpp"

#include <utility>

namespace talvo_build {
namespace {

// What the questions of one choice left without an answer other than 200: the last failure
// of a query left unanswered, else the last other status (a 404).
struct Unanswered {
    bool any = false;
    Ref why;

    Ref value_of(Asked asked) {
        if (asked.why && (asked.unanswered || !any)) why = std::move(asked.why);
        any = any || asked.unanswered;
        return std::move(asked.value);
    }
};

// Which of the two jobs a refresh shows: the one that is building, else the one with
// the later build.
Ref pick(PyObject* module, PyObject* self, PyObject* queue, Unanswered& unanswered) {
    Ref job1 = host::global(module, "JOB_ZUD_5_5_1");
    Ref job2 = host::global(module, "JOB_ZUD_5_6");
    Ref job1_running = unanswered.value_of(ask_running(module, queue, job1.get()));
    Ref job2_running = unanswered.value_of(ask_running(module, queue, job2.get()));
    gui::ensure_open(module, queue);
    if (host::truthy(job1_running.get())) return job1;
    if (host::truthy(job2_running.get())) return job2;

    Ref last_build_1 = unanswered.value_of(ask_last_build_number(module, self, queue, job1.get()));
    gui::ensure_open(module, queue);
    Ref last_build_2 = unanswered.value_of(ask_last_build_number(module, self, queue, job2.get()));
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
    Unanswered unanswered;
    JobChoice choice;
    choice.job = pick(module, self, queue, unanswered);
    // A job found is shown even when a query about the other went unanswered. Without
    // one, "no build" is only the server's word when it answered every question.
    if (!choice.job) {
        choice.unanswered = unanswered.any;
        choice.why = std::move(unanswered.why);
    }
    return choice;
}

}  // namespace talvo_build
