// The wording of a failed request (host/http_failures.hpp).
#include "http_failures.hpp"

#include "http.hpp"
#include "http_common.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace host::http {


// Gives `str()` of any object, not just an exception: `why_failed` also passes it a certificate's
// `verify_message`. If `str()` raises or its result has no UTF-8 form, the Python error is cleared
// and the text is empty, so callers carry on with no error set.
std::string text_of_exception(PyObject* exc) {
    Ref s = Ref::steal(PyObject_Str(exc));
    if (!s) {
        PyErr_Clear();
        return {};
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (p == nullptr) {
        PyErr_Clear();
        return {};
    }
    return std::string(p, static_cast<std::size_t>(n));
}

// The URL without the user and password it may carry, as it may go to the host's log.
std::string shown_url(std::string url) {
    std::size_t scheme = url.find("://");
    std::size_t host_at = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t host_end = url.find_first_of("/?#", host_at);
    std::size_t at = url.rfind('@', host_end == std::string::npos ? url.size() : host_end);
    if (at != std::string::npos && at >= host_at) url.erase(host_at, at + 1 - host_at);
    return url;
}

namespace {

// The exception and everything it was raised from or about: causes, contexts and the
// `reason` the HTTP client's own errors carry.
std::vector<Ref> chain_of(PyObject* exc) {
    std::vector<Ref> seen;
    std::vector<Ref> todo;
    todo.push_back(Ref::borrow(exc));
    // Exceptions can refer to each other in a circle, so the walk stops at 16 distinct ones. It
    // takes the last pushed first, and `exc` itself is the first in the result.
    while (!todo.empty() && seen.size() < 16) {
        Ref e = std::move(todo.back());
        todo.pop_back();
        // Null causes and contexts, and the plain strings or numbers found in `args`, are dropped
        // here, so the pushes below need no checks.
        if (!e || !PyExceptionInstance_Check(e.get())) continue;
        // The same object often turns up twice, as `raise X from Y` inside a handler makes Y both
        // cause and context.
        if (std::any_of(seen.begin(), seen.end(), [&](const Ref& s) { return s.get() == e.get(); })) continue;
        todo.push_back(Ref::steal(PyException_GetCause(e.get())));
        todo.push_back(Ref::steal(PyException_GetContext(e.get())));
        // `args` matters because the client's wrappers hold the error they wrap as an argument.
        for (const char* name : {"reason", "args"}) {
            Ref value = attribute_or_null(e.get(), name);
            if (!value) {
                PyErr_Clear();
            } else if (PyTuple_Check(value.get())) {
                for (Py_ssize_t i = 0, n = PyTuple_Size(value.get()); i < n; ++i) {
                    todo.push_back(Ref::borrow(host::item(value.get(), i)));
                }
            } else {
                todo.push_back(std::move(value));
            }
        }
        seen.push_back(std::move(e));
    }
    return seen;
}



// Declared ahead for the two-argument form below. `proxy_named` is true once the text already
// begins with "proxy: ".
Why why_failed(PyObject* exc, double timeout, bool proxy_named);

}  // namespace

// The seconds of a time-out as the host's log shows them: "5 s", "1.5 s".
std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g s", seconds);
    return buffer;
}


// Whole MiB only, the rest cut off: 1.5 MiB reads "1 MiB", and less than one reads "0 MiB".
std::string size_text(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

std::string cut_short(unsigned long long got, unsigned long long announced) {
    return "answer cut short (" + std::to_string(got) + " of " + std::to_string(announced) + " bytes)";
}

Why why_failed(PyObject* exc, double timeout) { return why_failed(exc, timeout, false); }

namespace {

// What went wrong, in a few words: what the host's log says of a failed request.
Why why_failed(PyObject* exc, double timeout, bool proxy_named) {
    // The first case that matches wins, and many of these classes derive from one another, so the
    // order of the tests below is part of the result.
    std::vector<Ref> chain = chain_of(exc);
    auto any = [&](const char* module, const char* name) {
        return std::any_of(chain.begin(), chain.end(), [&](const Ref& e) { return is_instance_of(e.get(), module, name); });
    };
    auto os_error = [&](PyObject* type) {
        return std::any_of(chain.begin(), chain.end(),
                           [&](const Ref& e) { return PyErr_GivenExceptionMatches(e.get(), type) != 0; });
    };
    std::string secs = seconds_text(timeout);
    // Comes before the InvalidURL test further down, as InvalidProxyURL derives from InvalidURL
    // and would be reported as a bad request URL.
    if (any("requests.exceptions", "InvalidProxyURL")) {
        return {"proxy not usable (" + text_of_exception(exc) + ")", false};
    }
    // Runs the same tests again for what lies behind the proxy error; the flag set to true skips
    // this branch, so it recurses once. A refused proxy gives "proxy: connection refused", with
    // `unreachable` taken from the inner result.
    if (!proxy_named && any("requests.exceptions", "ProxyError")) {
        Why through = why_failed(exc, timeout, true);
        return {"proxy: " + through.text, through.unreachable};
    }
    for (const Ref& e : chain) {
        // A subclass of `ssl.SSLError`, so it must be looked for before the general test below.
        if (is_instance_of(e.get(), "ssl", "SSLCertVerificationError")) {
            Ref msg = attribute_or_null(e.get(), "verify_message");
            if (!msg) PyErr_Clear();
            std::string detail = msg ? text_of_exception(msg.get()) : std::string();
            return "certificate not trusted" + (detail.empty() ? std::string() : " (" + detail + ")");
        }
    }
    if (any("ssl", "SSLError") || any("requests.exceptions", "SSLError")) return "secure connection failed";
    // What the socket said comes first: urllib3 files a refused connection under its
    // connect time-out error.
    if (os_error(PyExc_ConnectionRefusedError)) return "connection refused";
    // Before the NewConnectionError case, which would otherwise word a failed lookup as a refused
    // socket.
    if (any("socket", "gaierror")) return "host name not found";
    for (const Ref& e : chain) {
        if (!PyErr_GivenExceptionMatches(e.get(), PyExc_OSError)) continue;
        Ref err = attribute_or_null(e.get(), "errno");
        if (!err) {
            PyErr_Clear();
            continue;
        }
        // The client's own errors are OSErrors too, often with `errno` None; that counts as 0 here
        // and the loop goes on to the next in the chain.
        long code = PyLong_Check(err.get()) ? PyLong_AsLong(err.get()) : 0;
        if (code == EHOSTUNREACH || code == ENETUNREACH) return "host unreachable";
    }
    // With a TimeoutError in the chain, the wording is left to the time-out cases below.
    if (any("urllib3.exceptions", "NewConnectionError") && !os_error(PyExc_TimeoutError)) {
        // Some other refusal of the socket; it says best what it was.
        for (const Ref& e : chain) {
            // requests' exceptions derive from OSError, so without this exclusion the outer
            // wrapper would be quoted instead of the socket's error.
            if (PyErr_GivenExceptionMatches(e.get(), PyExc_OSError) &&
                !is_instance_of(e.get(), "requests.exceptions", "RequestException")) {
                return "no connection (" + text_of_exception(e.get()) + ")";
            }
        }
        return "no connection";
    }
    // Tested before the read time-outs, since a TimeoutError beneath a failed connect would match
    // there and read "no data".
    if (any("requests.exceptions", "ConnectTimeout") || any("urllib3.exceptions", "ConnectTimeoutError")) {
        return "time-out: no connection within " + secs;
    }
    if (any("requests.exceptions", "ReadTimeout") || any("urllib3.exceptions", "ReadTimeoutError") ||
        os_error(PyExc_TimeoutError)) {
        return "time-out: no data for " + secs;
    }
    // urllib3 2 fails a body shorter than its length where 1.26 ends it quietly (see
    // Reply::stream): its error counts the bytes read and the bytes still to come.
    for (const Ref& e : chain) {
        if (!is_instance_of(e.get(), "urllib3.exceptions", "IncompleteRead")) continue;
        Ref got = attribute_or_null(e.get(), "partial");
        Ref missing = got ? attribute_or_null(e.get(), "expected") : Ref();
        if (!missing) {
            PyErr_Clear();
        } else if (PyLong_Check(got.get()) && PyLong_Check(missing.get())) {
            // With 300 read and 700 to come, the text is "answer cut short (300 of 1000 bytes)". A
            // negative or too large count sets an error, which is cleared, and the wording without
            // numbers below is used.
            unsigned long long g = PyLong_AsUnsignedLongLong(got.get());
            unsigned long long m = PyLong_AsUnsignedLongLong(missing.get());
            if (!PyErr_Occurred()) return cut_short(g, g + m);
            PyErr_Clear();
        }
    }
    if (any("http.client", "IncompleteRead") || any("urllib3.exceptions", "IncompleteRead") ||
        any("requests.exceptions", "ChunkedEncodingError")) {
        return "answer cut short";
    }
    // A reset while the body was being read arrives as ChunkedEncodingError and has already been
    // worded as cut short above.
    if (os_error(PyExc_ConnectionResetError) || os_error(PyExc_BrokenPipeError) ||
        any("http.client", "RemoteDisconnected")) {
        return "connection closed by the server";
    }
    // From here on `unreachable` is false: repeating the same request is not expected to help.
    if (any("requests.exceptions", "InvalidURL") || any("requests.exceptions", "MissingSchema") ||
        any("requests.exceptions", "InvalidSchema")) {
        return {"not a valid URL", false};
    }
    if (any("requests.exceptions", "ContentDecodingError")) return {"answer could not be decompressed", false};
    if (any("requests.exceptions", "TooManyRedirects")) return {"too many redirects", false};
    // Only the type's name is given for an unrecognised error, not its message.
    return {"request failed (" + utf8_of(host::type_name(exc).get()) + ")", false};
}


}  // namespace

}  // namespace host::http
