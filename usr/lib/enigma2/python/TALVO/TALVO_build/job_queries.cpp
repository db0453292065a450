// The two questions a refresh asks of a job's JSON answers: whether its last build is
// still running, and the number of its last build.
//
// Both answer "no" when the server cannot tell, so that a caller who only wants the answer
// has it. The job choice needs to know more: a server that answered "no build" ends the
// refresh chain, a server that could not be asked is asked again. So each query also says
// what it learnt (`Asked`), with the failure that left it unanswered.
#include "talvo_build.hpp"

#include <utility>

namespace talvo_build {
namespace {

// `obj.name`, or null (no error set) when it has none.
Ref attribute_or_none(PyObject* obj, const char* name) {
    Ref n = host::name(name);
    Ref found = Ref::steal(PyObject_GetAttr(obj, n.get()));
    if (!found) PyErr_Clear();
    return found;
}

// A query answered with 200: its value.
Asked answered(Ref value) {
    Asked asked;
    asked.value = std::move(value);
    return asked;
}

// A query that went without the answer it asked for: its "no", and why.
Asked no_answer(Ref value, PyObject* why, bool unanswered) {
    Asked asked = answered(std::move(value));
    asked.why = Ref::borrow(why);
    asked.unanswered = unanswered;
    return asked;
}

// An answer other than 200: 404 says the job or its build does not exist; any other was no
// answer to the question.
Asked refused(Ref value, const Reply& reply) {
    Ref why = reply.status_error();
    return no_answer(std::move(value), why.get(), reply.status() != 404);
}

Asked asked_running(PyObject* module, PyObject* job, const std::atomic<bool>* cancelled) {
    try {
        Ref lastbuild = host::str("/lastBuild/api/json");
        Reply reply = server_get(module, job, {lastbuild.get()}, 10, cancelled);
        if (reply.status() != 200) return refused(host::boolean(false), reply);
        Ref doc = reply.json(module);
        // An answer that is not a JSON object says nothing about the build: not running.
        if (!PyDict_Check(doc.get())) return answered(host::boolean(false));
        Ref key = host::str("building");
        Ref dflt = host::boolean(false);
        return answered(host::call_method(doc.get(), names(module).get, {key.get(), dflt.get()}));
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!request_failed(module, err)) err.rethrow();
        return no_answer(host::boolean(false), err.get(), true);
    }
}

Asked asked_last_build_number(PyObject* module, PyObject* job, const std::atomic<bool>* cancelled) {
    try {
        Ref api = host::str("/api/json");
        Reply reply = server_get(module, job, {api.get()}, 5, cancelled);
        if (reply.status() != 200) return refused(host::none(), reply);
        Ref doc = reply.json(module);
        Ref last_key = host::str("lastBuild");
        Ref empty = host::check(PyDict_New());
        Ref last_build = host::call_method(doc.get(), names(module).get, {last_key.get(), empty.get()});
        Ref number_key = host::str("number");
        return answered(host::call_method(last_build.get(), names(module).get, {number_key.get(), Py_None}));
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!err.is(PyExc_Exception)) err.rethrow();
        // A document of another shape is an answer all the same, if not a useful one.
        if (request_failed(module, err)) return no_answer(host::none(), err.get(), true);
        return answered(host::none());
    }
}

// is_job_running(JOB_NAME): the decoded "building" member of the job's last build, or
// False when the server cannot tell. Called by name it asks for no screen: nothing closes
// to give it up.
Ref is_job_running(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* job = nullptr;
    host::parse(args, kwargs, "O:is_job_running", {"JOB_NAME"}, &job);
    return asked_running(module, job, nullptr).value;
}

PyMethodDef is_job_running_def = host::def<is_job_running>(
    "is_job_running", "is_job_running($module, JOB_NAME)\n--\n\nWhether the last build of the job is still running.");

// Whether `callable` is the module's own function whose entry is `entry`.
bool is_own(PyObject* callable, PyCFunction entry) {
    return PyObject_TypeCheck(callable, &PyCFunction_Type) && PyCFunction_GetFunction(callable) == entry;
}

}  // namespace



// get_last_build_number(self, job_name): the number of the job's last build, or None. It
// gives up once the screen `self` closes, whoever calls it; a `self` that is none of our
// screens has nothing to close.
Ref get_last_build_number(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *job = nullptr;
    host::parse(args, kwargs, "OO:get_last_build_number", {"self", "job_name"}, &self, &job);
    Ref queue = gui::held(module, self);
    return asked_last_build_number(module, job, queue ? &gui::closed_flag(queue.get()) : nullptr).value;
}

// While the names hold the module's own queries they are asked directly, so that the refresh
// hears why one went unanswered; whatever else a name holds is called as any caller would
// call it, and what it returns is its answer.
Asked ask_running(PyObject* module, PyObject* queue, PyObject* job) {
    Ref query = host::global(module, "is_job_running");
    if (is_own(query.get(), is_job_running_def.ml_meth)) return asked_running(module, job, &gui::closed_flag(queue));
    return answered(host::call(query.get(), {job}));
}

Asked ask_last_build_number(PyObject* module, PyObject* self, PyObject* queue, PyObject* job) {
    Ref query = host::getattr(self, names(module).get_last_build_number);
    // The screen's own method, bound: a builtin of ours behind it.
    Ref function = attribute_or_none(query.get(), "__func__");
    auto own = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(host::entry<get_last_build_number>));
    if (function && is_own(function.get(), own)) return asked_last_build_number(module, job, &gui::closed_flag(queue));
    return answered(host::call(query.get(), {job}));
}

void define_job_queries(PyObject* module) { host::add_function(module, &is_job_running_def); }

}  // namespace talvo_build
