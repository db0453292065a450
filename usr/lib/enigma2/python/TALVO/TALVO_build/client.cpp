// The build-server client: every request to the Jenkins server is the shared bounded request
// (host/http.hpp) with the server's URL, our credentials and headers, and the cancel flag its
// caller hands it: a request gives up within a fraction of a second once the screen that
// asked has closed.
// What a refresh tells the host's log of its failures is kept here.
#include "talvo_build.hpp"

#include <string>
#include <utility>

namespace talvo_build {
namespace {

// Credentials as UTF-8 bytes (RFC 7617): the HTTP client encodes a str as Latin-1 and
// refuses any character beyond it.
Ref credential(PyObject* value) {
    if (!PyUnicode_Check(value)) return Ref::borrow(value);
    return host::check(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
}

}  // namespace

bool request_failed(PyObject* module, host::Caught& err) {
    Ref requests = host::global(module, "requests");
    Ref family = host::getattr(requests.get(), names(module).request_exception);
    return err.is(family.get()) || err.is(state_of(module).request_failed);
}

Reply server_get(PyObject* module, PyObject* job, std::initializer_list<PyObject*> path, long timeout,
                 const std::atomic<bool>* cancelled) {
    // URL parts are joined as they are: no slash is added and the job name is not escaped
    // here (the HTTP client percent-encodes what a path cannot carry). Only a base URL's
    // trailing slashes are dropped: "//job/" would be an empty path segment, which Jetty 10
    // and later refuse (400), and which requests 2.32 and 2.33 fold into one slash at the
    // start of a path where the releases before and after send it as it is.
    Ref base = host::text_of(host::global(module, "JENKINS_URL").get());
    Py_ssize_t base_length = PyUnicode_GetLength(base.get());
    Py_ssize_t base_end = base_length;
    while (base_end > 0 && PyUnicode_ReadChar(base.get(), base_end - 1) == '/') --base_end;
    if (base_end < base_length) base = host::check(PyUnicode_Substring(base.get(), 0, base_end));
    Ref prefix = host::str("/job/");
    Ref job_text = host::text_of(job);
    Ref url = host::concat({base.get(), prefix.get(), job_text.get()});
    for (PyObject* part : path) {
        Ref part_text = host::text_of(part);
        url = host::concat({url.get(), part_text.get()});
    }
    State& st = state_of(module);
    host::http::Options options;
    options.timeout = static_cast<double>(timeout);
    options.cancelled = cancelled;
    options.cancelled_error = st.screen_closed;
    options.failed = options.unreachable = st.request_failed;
    if (options.cancelled != nullptr && options.cancelled->load()) {
        host::raise(st.screen_closed, "the screen has closed");
    }
    Ref user = credential(host::global(module, "JENKINS_USER").get());
    Ref token = credential(host::global(module, "JENKINS_API_TOKEN").get());
    Ref auth = host::check(PyTuple_Pack(2, user.get(), token.get()));
    Ref headers = host::global(module, "HEADERS");
    host::http::Sent sent{auth.get(), headers.get(), st.ca_file != Py_None ? st.ca_file : nullptr};
    return host::http::get(module, url.get(), sent, options);
}

void log_failed_refresh(PyObject* module, PyObject* error) {
    std::string line = "[TALVO_build] refresh failed: ";
    std::string detail = error != nullptr ? host::http::text_of_exception(error) : std::string();
    // A failed request's text names the request and why; it says it all.
    if (error != nullptr && PyErr_GivenExceptionMatches(error, state_of(module).request_failed)) {
        host::log_line(line + detail);
        return;
    }
    line += error != nullptr ? host::utf8_of(host::type_name(error).get()) : std::string("error");
    // Whatever raised it, the message must not carry the token.
    PyObject* ns = PyModule_GetDict(module);
    if (PyObject* token = PyDict_GetItemString(ns, "JENKINS_API_TOKEN"); token != nullptr && PyUnicode_Check(token)) {
        Py_ssize_t n = 0;
        const char* t = PyUnicode_AsUTF8AndSize(token, &n);
        if (t == nullptr) PyErr_Clear();
        for (std::size_t at; t != nullptr && n > 0 && (at = detail.find(t, 0, static_cast<std::size_t>(n))) != std::string::npos;) {
            detail.replace(at, static_cast<std::size_t>(n), "***");
        }
    }
    if (!detail.empty()) line += ": " + detail;
    host::log_line(line);
}

void define_client(PyObject* module) {
    State& st = state_of(module);
    Ref requests = host::import("requests");
    Ref family = host::getattr(requests.get(), "RequestException");
    st.request_failed = host::check(PyErr_NewException("usr.lib.enigma2.python.TALVO.TALVO_build.RequestFailed",
                                                       family.get(), nullptr))
                            .release();
    host::http::prepare(module);
}

}  // namespace talvo_build
