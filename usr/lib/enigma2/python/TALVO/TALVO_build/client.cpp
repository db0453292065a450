// The build-server client: the one way every request to the Jenkins server is sent.
#include "talvo_build.hpp"

namespace talvo_build {

Ref server_get(PyObject* module, PyObject* job, std::initializer_list<PyObject*> path, long timeout) {
    // URL parts are joined as they are: no slash is added or removed and the job name
    // is not escaped here (the HTTP client percent-encodes what a path cannot carry).
    Ref base = host::text_of(host::global(module, "JENKINS_URL").get());
    Ref prefix = host::str("/job/");
    Ref job_text = host::text_of(job);
    Ref url = host::concat({base.get(), prefix.get(), job_text.get()});
    for (PyObject* part : path) {
        Ref part_text = host::text_of(part);
        url = host::concat({url.get(), part_text.get()});
    }
    Ref user = host::global(module, "JENKINS_USER");
    Ref token = host::global(module, "JENKINS_API_TOKEN");
    Ref auth = host::check(PyTuple_Pack(2, user.get(), token.get()));
    Ref headers = host::global(module, "HEADERS");
    Ref secs = host::integer(timeout);
    Ref requests = host::global(module, "requests");
    Ref get = host::getattr(requests.get(), "get");
    // The HTTP client releases the interpreter lock while it waits on the network.
    return host::call(get.get(), {url.get()}, {{"auth", auth.get()}, {"headers", headers.get()}, {"timeout", secs.get()}});
}

bool answered_ok(PyObject* response) {
    Ref status = host::getattr(response, "status_code");
    Ref ok = host::integer(200);
    return host::check(PyObject_RichCompareBool(status.get(), ok.get(), Py_EQ)) != 0;
}

namespace {

// Whether the pending error is one of the HTTP client's own (requests.RequestException).
bool request_failed(PyObject* module, host::Caught& err) {
    Ref requests = host::global(module, "requests");
    Ref family = host::getattr(requests.get(), "RequestException");
    return err.is(family.get());
}

// is_job_running(JOB_NAME): the decoded "building" member of the job's last build, or
// False when the server cannot tell.
Ref is_job_running(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* job = nullptr;
    host::parse(args, kwargs, "O:is_job_running", {"JOB_NAME"}, &job);
    try {
        Ref lastbuild = host::str("/lastBuild/api/json");
        Ref response = server_get(module, job, {lastbuild.get()}, 10);
        if (!answered_ok(response.get())) return host::boolean(false);
        Ref doc;
        try {
            doc = host::call_method(response.get(), "json");
        } catch (const host::PyErrorSet&) {
            // Older clients raise the decoder's ValueError rather than their own error.
            host::Caught err = host::Caught::take();
            if (!err.is(PyExc_ValueError)) err.rethrow();
            return host::boolean(false);
        }
        // An answer that is not a JSON object says nothing about the build: not running.
        if (!PyDict_Check(doc.get())) return host::boolean(false);
        Ref key = host::str("building");
        Ref dflt = host::boolean(false);
        return host::call_method(doc.get(), "get", {key.get(), dflt.get()});
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!request_failed(module, err)) err.rethrow();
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
        Ref response = server_get(module, job, {api.get()}, 5);
        if (!answered_ok(response.get())) return host::none();
        Ref doc = host::call_method(response.get(), "json");
        Ref last_key = host::str("lastBuild");
        Ref empty = host::check(PyDict_New());
        Ref last_build = host::call_method(doc.get(), "get", {last_key.get(), empty.get()});
        Ref number_key = host::str("number");
        return host::call_method(last_build.get(), "get", {number_key.get(), Py_None});
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!err.is(PyExc_Exception)) err.rethrow();
        return host::none();
    }
}

void define_client(PyObject* module) {
    host::add_function(module, &is_job_running_def);
}

}  // namespace talvo_build
