// The bounded HTTP request of both modules: a GET through the interpreter's `requests`, its
// body streamed, and a watchdog of our own that holds every exchange to its time-out however
// the network and the server behave (host/http.cpp says how).
//
// Source files of their own, compiled into each module, rather than headers like the rest of
// this layer, one concern a file: the reply (http.cpp), the watchdog (watchdog.hpp), host-name
// lookups (name_lookup.hpp), the bridge to the HTTP client's classes (http_bridge.hpp) and the
// wording of failures (http_failures.hpp). Their threads and what each thread is doing are
// state of the client alone, and nothing of them is any caller's business.
#pragma once

#include "py.hpp"
#include "watchdog.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace host::http {

// The limits and the failures of one request.
struct Options {
    // Seconds: each wait for the network, and the window of the speed rule (below 1 KiB/s
    // for this long, the transfer is given up).
    double timeout = 5;
    // The exchange, redirections and the host-name lookup included, ends by then.
    Clock::time_point deadline = Clock::time_point::max();
    // Set from any thread when the request is no longer wanted: it is given up within a
    // fraction of a second, and `cancelled_error` raised. It must outlive the request.
    const std::atomic<bool>* cancelled = nullptr;
    PyObject* cancelled_error = nullptr;
    // What a failed request raises, with a text that names the request and what went wrong:
    // `failed` for an answer that is no use (too large, not JSON, a URL or proxy that cannot be
    // used), `unreachable` when the server could not be asked or did not answer (no address, no
    // connection, a time-out, a connection cut short). A status other than 200 is an answer.
    PyObject* failed = nullptr;
    PyObject* unreachable = nullptr;
    // Whether a redirection may lead to another host. Not followed, the redirection is the answer.
    bool redirect_elsewhere = true;
};

// What is sent, besides the URL: borrowed for the call, any may be null.
struct Sent {
    PyObject* auth = nullptr;     // (user, password)
    PyObject* headers = nullptr;  // a dict
    PyObject* verify = nullptr;   // a certificate file's path; null: the system's certificates
};

// The answer to one request, its status read, its body not read yet. An answer other than 200
// is closed at once: its status is all it says, and no caller reads its body.
//
// An open answer is closed by reading its body, on every way out of that (a failure
// included), and by the destructor on a way out without an error. A destructor that runs
// while an error unwinds must not call the interpreter: the call may let the interpreter
// lock go, and a thread that asks for it back once the interpreter has begun to exit is ended
// there by a forced unwind, which out of a destructor during unwinding aborts the process. So
// whatever may fail between the answer's arrival and the reading of its body runs in
// `meanwhile`, which closes the answer before the failure goes on.
class Reply {
public:
    Reply();
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) = delete;
    ~Reply() noexcept(false);

    // The status code.
    long status() const noexcept { return status_; }
    // The failure an answer other than 200 is: the caller's `failed` error, not raised, whose
    // text names the request and the status ("GET <url>: HTTP 503 Service Unavailable").
    Ref status_error() const;
    // The body decoded as JSON (at most 4 MiB), in the character set the answer declares.
    Ref json(PyObject* module);
    // The whole body as bytes, failing the request when it is longer than `limit`.
    Ref body(std::size_t limit);
    // The character set the answer's text is in, as the HTTP client tells it (None when
    // the answer declares none).
    Ref charset();
    // The value of the answer's header `name` (a str), None when it has none.
    Ref header(const char* name);
    // "GET <url>", without credentials, as the host's log names the request.
    const std::string& what() const noexcept { return what_; }
    // Hands the body to `sink` piece by piece as it arrives (bytes objects), failing the
    // request when it grows past `limit` bytes.
    void stream(std::size_t limit, const std::function<void(PyObject*)>& sink);
    // Runs `steps`, the caller's work before it reads the body; should they fail, the answer
    // is closed before the failure goes on (see above). Also taken: the thread's own end at
    // the interpreter's exit, which close() lets through untouched.
    template <typename Steps>
    void meanwhile(Steps&& steps) {
        try {
            std::forward<Steps>(steps)();
        } catch (...) {
            close();
            throw;
        }
    }

private:
    friend Reply get(PyObject*, PyObject*, const Sent&, const Options&);
    [[noreturn]] void fail(host::Caught& err);
    [[noreturn]] void fail(const std::string& why, bool unreachable);
    void close();
    void unwatch() noexcept;

    Ref session_, response_;
    Ref failed_, unreachable_, cancelled_error_;
    const std::atomic<bool>* cancelled_ = nullptr;
    std::unique_ptr<Watch> watch_;
    std::string what_;         // "GET <url>" without credentials, for the host's log
    long status_ = 0;
    std::string status_text_;  // "HTTP 503 Service Unavailable"
    double timeout_ = 0;
    int unwinding_ = std::uncaught_exceptions();  // errors in flight when it was made
};

// GET `url` (a str). `module` is the calling module: the client's classes live in its state
// and the JSON decoder is its `json`. `requests` is imported at the first request.
Reply get(PyObject* module, PyObject* url, const Sent& sent, const Options& options);

// Makes the client's classes now (module load), instead of at the first request; an HTTP
// client they cannot be made for is named in the host's log instead (host/http_bridge.hpp).
void prepare(PyObject* module);

// The URL without the user and password it may carry, as it may go to the host's log.
std::string shown_url(std::string url);

// str(exc) as UTF-8; empty when it cannot be had (no error is left set).
std::string text_of_exception(PyObject* exc);

}  // namespace host::http
