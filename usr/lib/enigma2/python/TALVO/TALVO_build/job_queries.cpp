// The two questions a refresh asks of a job's JSON answers: whether its last build is
// still running, and the number of its last build.
//
// Both answer "no" when the server cannot tell, so that a caller who only wants the answer
// has it. The job choice needs to know more: a server that answered "no build" ends the
// refresh chain, a server that could not be asked is asked again. So each query that goes
// unanswered is also counted for the thread's refresh.
#include "talvo_build.hpp"

#include <utility>

namespace talvo_build {
namespace {

thread_local Unanswered unanswered;

void note_unanswered() {
    ++unanswered.count;
    unanswered.why = failure_note();
}

// An answer other than 200: 404 says the job or its build does not exist; any other was no
// answer to the question.
void note_status(PyObject* module, Reply& reply) {
    if (!reply.status_is(module, 404)) note_unanswered();
}

// is_job_running(JOB_NAME): the decoded "building" member of the job's last build, or
// False when the server cannot tell.
Ref is_job_running(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* job = nullptr;
    host::parse(args, kwargs, "O:is_job_running", {"JOB_NAME"}, &job);
    try {
        Ref lastbuild = host::str("/lastBuild/api/json");
        Reply reply = server_get(module, job, {lastbuild.get()}, 10);
        if (!reply.ok(module)) {
            note_status(module, reply);
            return host::boolean(false);
        }
        Ref doc = reply.json(module);
        // An answer that is not a JSON object says nothing about the build: not running.
        if (!PyDict_Check(doc.get())) return host::boolean(false);
        Ref key = host::str("building");
        Ref dflt = host::boolean(false);
        return host::call_method(doc.get(), names(module).get, {key.get(), dflt.get()});
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!request_failed(module, err)) err.rethrow();
        note_unanswered();
        return host::boolean(false);
    }
}

PyMethodDef is_job_running_def = host::def<is_job_running>(
    "is_job_running", "is_job_running($module, JOB_NAME)\n--\n\nWhether the last build of the job is still running.");

}  // namespace

// get_last_build_number(self, job_name): the number of the job's last build, or None.
Ref get_last_build_number(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *job = nullptr;
    host::parse(args, kwargs, "OO:get_last_build_number", {"self", "job_name"}, &self, &job);
    try {
        Ref api = host::str("/api/json");
        Reply reply = server_get(module, job, {api.get()}, 5);
        if (!reply.ok(module)) {
            note_status(module, reply);
            return host::none();
        }
        Ref doc = reply.json(module);
        Ref last_key = host::str("lastBuild");
        Ref empty = host::check(PyDict_New());
        Ref last_build = host::call_method(doc.get(), names(module).get, {last_key.get(), empty.get()});
        Ref number_key = host::str("number");
        return host::call_method(last_build.get(), names(module).get, {number_key.get(), Py_None});
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!err.is(PyExc_Exception)) err.rethrow();
        // A document of another shape is an answer all the same, if not a useful one.
        if (request_failed(module, err)) note_unanswered();
        return host::none();
    }
}

Unanswered take_unanswered_queries() { return std::exchange(unanswered, Unanswered{}); }

void define_job_queries(PyObject* module) { host::add_function(module, &is_job_running_def); }

}  // namespace talvo_build
