// The bounded HTTP request of both modules: a GET through the interpreter's `requests`, its
// body streamed, and a watchdog of our own that holds every exchange to its time-out however
// the network and the server behave (host/http.cpp says how).
//
// A source file of its own, compiled into each module, rather than a header like the rest of
// this layer: the watchdog thread, the resolver's threads and what each thread is doing are
// state of the client alone, and nothing of them is any caller's business.
#pragma once

#include "py.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace host::http {

using Clock = std::chrono::steady_clock;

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

struct Watch;

// The answer to one request, its body not read yet.
class Reply {
public:
    Reply();
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) = delete;
    ~Reply() noexcept(false);

    // Whether the status is 200; any other is noted as this thread's last failure.
    bool ok(PyObject* module);
    // Whether the status is `code`.
    bool status_is(PyObject* module, long code);
    // The status code.
    long status(PyObject* module);
    // The body decoded as JSON (at most 4 MiB), in the character set the answer declares.
    Ref json(PyObject* module);
    // The whole body as bytes, failing the request when it is longer than `limit`.
    Ref body(PyObject* module, std::size_t limit);
    // The character set the answer's text is in, as the HTTP client tells it (None when
    // the answer declares none).
    Ref charset(PyObject* module);
    // The value of the answer's header `name` (a str), None when it has none.
    Ref header(PyObject* module, const char* name);
    // "GET <url>", without credentials, as the host's log names the request.
    const std::string& what() const noexcept { return what_; }
    // Hands the body to `sink` piece by piece as it arrives (bytes objects), failing the
    // request when it grows past `limit` bytes.
    void stream(PyObject* module, std::size_t limit, const std::function<void(PyObject*)>& sink);

private:
    friend Reply get(PyObject*, PyObject*, const Sent&, const Options&);
    [[noreturn]] void fail(PyObject* module, host::Caught& err);
    [[noreturn]] void fail(PyObject* module, const std::string& why, bool unreachable);
    void close();

    Ref session_, response_;
    Ref failed_, unreachable_, cancelled_error_;
    const std::atomic<bool>* cancelled_ = nullptr;
    std::unique_ptr<Watch> watch_;
    std::string what_;  // "GET <url>" without credentials, for the host's log
    double timeout_ = 0;
};

// GET `url` (a str). `module` is the calling module: the client's classes live in its state
// and the JSON decoder is its `json`. `requests` is imported at the first request.
Reply get(PyObject* module, PyObject* url, const Sent& sent, const Options& options);

// Makes the client's classes now (module load), instead of at the first request.
void prepare(PyObject* module);

// Whether `err` is one of the HTTP client's own errors (requests.RequestException).
bool client_error(host::Caught& err);

// What this thread's last failed request was ("GET <url>: why", "" when none failed), and a way
// to set it (a caller's own failures, or forgetting them).
std::string failure_note();
void set_failure_note(std::string note);

// The URL without the user and password it may carry, as it may go to the host's log.
std::string shown_url(std::string url);

// str(exc) as UTF-8; empty when it cannot be had (no error is left set).
std::string text_of_exception(PyObject* exc);

// Host-name lookups on threads of their own, so that waiting for one can be bounded
// (host/name_lookup.cpp). Nothing here touches the interpreter.
namespace name_lookup {

// One address of the name, for socket(family, socktype, protocol) and connect((ip, port, ...)).
struct Address {
    int family, socktype, protocol;
    std::string ip;  // written out
    unsigned port;
    std::uint32_t flowinfo, scope_id;  // IPv6 only
};

// What getaddrinfo() said: `error` is its result (0: `addresses`), `sys_errno` errno for EAI_SYSTEM.
struct Answer {
    int error = 0;
    int sys_errno = 0;
    std::vector<Address> addresses;
};

class Lookup;

// Starts looking up (host, port) for stream sockets of `family` (AF_UNSPEC: any), or joins the
// lookup of the same that is still under way; an address written out is answered at once.
std::shared_ptr<Lookup> start(const std::string& host, const std::string& port, int family);
// Waits for the answer until `until` at the latest; whether it came (then it is in `answer`).
bool wait(Lookup& lookup, std::chrono::steady_clock::time_point until, Answer& answer);

}  // namespace name_lookup

}  // namespace host::http
