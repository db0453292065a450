// The bounded request: the one way both modules ask an HTTP server, and what bounds it.
//
// Each request goes through the interpreter's `requests` with its body streamed
// (stream=True), so that no answer is held whole, and a body shorter than its announced
// length fails the request.
//
// Time is bounded by a watchdog thread of our own. `requests` bounds each wait for data,
// not the exchange: a server that sends a byte a second would hold a request for as long
// as it likes. The connections of our requests are opened by connection classes of ours,
// which hand each socket to the watchdog as soon as it exists, before it connects. The
// watchdog shuts the socket down when the transfer stays below 1 KiB/s for the request's
// time-out (the low-speed rule of curl), counted from the start of the request, when the
// request's deadline has come, or when the request is no longer wanted: whatever the caller
// was waiting in then returns at once, be it the connect, the TLS handshake or the answer. The
// watchdog never touches the interpreter: it reads the kernel's count of received bytes and
// the request's cancel flag, and shuts down a duplicate of the socket's descriptor.
//
// Before there is a socket, the server's name is looked up on a thread of its own
// (name_lookup.cpp), and the caller waits for the answer with the interpreter lock released,
// as long as the request's time-out and deadline allow and only while the watchdog lets the
// exchange go on.
//
// A proxy from the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY), which `requests` follows,
// is used the same way: its connections come from the same watched classes, so a request
// through it is bounded as a direct one is. A SOCKS proxy would connect inside a library whose
// sockets cannot be watched: a request that would go through one fails, naming it.
//
// The classes are made at the first request (or by `prepare`), so that a module that may never
// ask anything does not import `requests` while it loads.
#include "http.hpp"

#include "classes.hpp"
#include "facilities.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host::http {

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

// A JSON answer is a few kilobytes; more is not one of the servers' we ask.
inline constexpr std::size_t json_limit = std::size_t{4} << 20;
// Below this many bytes a second for a request's time-out, the transfer is given up.
inline constexpr double low_speed = 1024;

// One exchange under watch. Shared with the watchdog thread: every field is only
// touched while holding the watchdog's mutex.
struct Watch {
    enum class Verdict { none, timed_out, silent, cancelled, unresolved, overdue };

    const std::atomic<bool>* cancelled = nullptr;  // set when the request is no longer wanted
    double limit = 5;           // the time-out in seconds, and the window of the speed rule
    Clock::time_point deadline = Clock::time_point::max();  // of the whole exchange
    int fd = -1;                // our duplicate of the connection's socket, from its creation on
    int connections = 0;        // connections begun (a redirect may need another)
    bool kernel_count = false;  // the kernel counts the socket's received bytes
    std::uint64_t reported = 0; // without the kernel's count: the bytes read, as the caller says
    Clock::time_point since;    // the speed rule's window began here (the request's start),
    std::uint64_t since_bytes = 0;  // with this many bytes received
    std::uint64_t connect_bytes = 0;  // received when its socket was made: more means the server answered
    Verdict verdict = Verdict::none;

    bool is_cancelled() const noexcept { return cancelled != nullptr && cancelled->load(); }
};

namespace {

// The kernel's count of bytes received on a TCP socket; false where it has none (kernels
// before 4.1, or emulators that pass on only part of the answer).
bool kernel_received(int fd, std::uint64_t& bytes) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
    bytes = info.tcpi_bytes_received;
    return true;
}

class Watchdog {
public:
    // The read size when only the caller counts: small enough that the speed rule can
    // still tell a drip from a slow but steady transfer.
    static constexpr std::uint64_t fallback_read = 1024;

    // Never destroyed: its thread may still wait on it while the process exits.
    static Watchdog& get() {
        static Watchdog* dog = new Watchdog;
        return *dog;
    }

    void add(Watch* w) {
        std::lock_guard lock(m_);
        if (!running_) {
            std::thread(&Watchdog::run, this).detach();
            running_ = true;
        }
        w->since = Clock::now();
        watches_.push_back(w);
        cv_.notify_one();
    }

    void remove(Watch* w) noexcept {
        std::lock_guard lock(m_);
        watches_.erase(std::remove(watches_.begin(), watches_.end(), w), watches_.end());
        drop_socket(w);
    }

    // A connection of `w` begins: when its name lookup and connect must have ended. The
    // first one has what is left of the request's time-out; one for a redirect has a new
    // window, as a new request would; neither goes past the deadline of the exchange.
    Clock::time_point connection_begins(Watch* w) {
        std::lock_guard lock(m_);
        if (w->connections++ > 0) w->since = Clock::now();
        Clock::time_point window =
            w->since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(w->limit));
        return std::min(window, w->deadline);
    }

    // A socket of `w` exists, not yet connected: watch it from now on.
    void watch_socket(Watch* w, int fd) {
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        std::lock_guard lock(m_);
        drop_socket(w);  // another address, or a redirect's new connection
        w->fd = copy;
        std::uint64_t bytes = 0;
        w->kernel_count = copy >= 0 && kernel_received(copy, bytes);
        w->since_bytes = w->connect_bytes = w->kernel_count ? bytes : w->reported;
        if (w->verdict == Watch::Verdict::none && w->is_cancelled()) w->verdict = Watch::Verdict::cancelled;
        // Shut down before it connects, a socket connects to nothing and fails at once.
        if (w->verdict != Watch::Verdict::none) cut(w, w->verdict);
    }

    // The caller gives the exchange up itself (its name lookup took too long).
    void end(Watch* w, Watch::Verdict why) {
        std::lock_guard lock(m_);
        if (w->verdict == Watch::Verdict::none) cut(w, why);
    }

    // Without the kernel's count: `bytes` have been read so far.
    void progress(Watch* w, std::uint64_t bytes) noexcept {
        std::lock_guard lock(m_);
        w->reported = bytes;
    }

    bool kernel_count(Watch* w) noexcept {
        std::lock_guard lock(m_);
        return w->kernel_count;
    }

    Watch::Verdict verdict(Watch* w) noexcept {
        std::lock_guard lock(m_);
        return w->verdict;
    }

private:
    // Often enough that a request no longer wanted is given up well within a second.
    static constexpr auto tick = std::chrono::milliseconds(100);

    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            if (watches_.empty()) {
                cv_.wait(lock);
            } else {
                cv_.wait_for(lock, tick);
            }
            Clock::time_point now = Clock::now();
            for (Watch* w : watches_) check(w, now);
        }
    }

    void check(Watch* w, Clock::time_point now) {
        if (w->verdict != Watch::Verdict::none) return;
        if (w->is_cancelled()) {
            cut(w, Watch::Verdict::cancelled);
            return;
        }
        if (now >= w->deadline) {
            cut(w, Watch::Verdict::overdue);
            return;
        }
        if (w->fd < 0) return;  // no socket yet: the name lookup keeps to the time-out itself
        std::uint64_t bytes = w->reported;
        if (w->kernel_count && !kernel_received(w->fd, bytes)) bytes = w->reported;
        if (bytes < w->since_bytes) w->since_bytes = bytes;
        auto quota = static_cast<std::uint64_t>(w->limit * low_speed);
        if (bytes - w->since_bytes >= quota) {
            w->since = now;
            w->since_bytes = bytes;
            return;
        }
        // Counting only what the caller has read, a read under way may already hold up
        // to one read's worth: that much is granted before giving up.
        if (!w->kernel_count && bytes + fallback_read - w->since_bytes >= quota) {
            if (now - w->since < std::chrono::duration<double>(2 * w->limit)) return;
        }
        if (now - w->since >= std::chrono::duration<double>(w->limit)) {
            cut(w, bytes == w->connect_bytes ? Watch::Verdict::silent : Watch::Verdict::timed_out);
        }
    }

    // Ends the exchange: whatever its caller waits in returns.
    static void cut(Watch* w, Watch::Verdict why) {
        w->verdict = why;
        if (w->fd >= 0) shutdown(w->fd, SHUT_RDWR);
    }

    static void drop_socket(Watch* w) {
        if (w->fd >= 0) ::close(w->fd);
        w->fd = -1;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Watch*> watches_;
    bool running_ = false;
};

// What this thread is doing: the exchange whose connection is being made, the last failed
// request (for the host's log).
thread_local Watch* connecting = nullptr;
thread_local std::string last_failure;

std::string utf8_of(PyObject* text) {
    std::string_view v = host::utf8(text);
    return std::string(v);
}

// The URL without the user and password it may carry, as it may go to the host's log.
Ref module_attr(const char* module, const char* name) {
    Ref mod = host::import(module);
    return host::getattr(mod.get(), name);
}

// `getattr(obj, name)`, or null with the error set. The name is interned, as every name we
// look up is: the interpreter's attribute cache keeps the names it has seen, and a fresh
// string per look-up would stay alive there.
Ref attribute_or_null(PyObject* obj, const char* name) {
    Ref n = Ref::steal(PyUnicode_InternFromString(name));
    return n ? Ref::steal(PyObject_GetAttr(obj, n.get())) : Ref();
}

// Whether `obj` is an instance of module.name, for a module that is loaded at all.
bool is_instance_of(PyObject* obj, const char* module, const char* name) {
    Ref mod = Ref::steal(PyImport_GetModule(host::str(module).get()));
    Ref cls = mod ? attribute_or_null(mod.get(), name) : Ref();
    int r = cls ? PyObject_IsInstance(obj, cls.get()) : 0;
    if (PyErr_Occurred()) PyErr_Clear();
    return r > 0;
}

// The exception and everything it was raised from or about: causes, contexts and the
// `reason` the HTTP client's own errors carry.
std::vector<Ref> chain_of(PyObject* exc) {
    std::vector<Ref> seen;
    std::vector<Ref> todo;
    todo.push_back(Ref::borrow(exc));
    while (!todo.empty() && seen.size() < 16) {
        Ref e = std::move(todo.back());
        todo.pop_back();
        if (!e || !PyExceptionInstance_Check(e.get())) continue;
        if (std::any_of(seen.begin(), seen.end(), [&](const Ref& s) { return s.get() == e.get(); })) continue;
        todo.push_back(Ref::steal(PyException_GetCause(e.get())));
        todo.push_back(Ref::steal(PyException_GetContext(e.get())));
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

std::string cut_short(unsigned long long got, unsigned long long announced) {
    return "answer cut short (" + std::to_string(got) + " of " + std::to_string(announced) + " bytes)";
}

// What went wrong, in a few words (what the host's log says of a failed request), and
// whether it was the network's or the server's trouble (asking again later may well work) and
// not a request that could not be made, or an answer of no use.
struct Why {
    Why(const char* what) : text(what), unreachable(true) {}
    Why(std::string what, bool network = true) : text(std::move(what)), unreachable(network) {}
    std::string text;
    bool unreachable;
};

// The seconds of a time-out as the host's log shows them: "5 s", "1.5 s".
std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g s", seconds);
    return buffer;
}

Why why_failed(PyObject* exc, double timeout);

// What went wrong, in a few words: what the host's log says of a failed request.
Why why_failed(PyObject* exc, double timeout, bool proxy_named) {
    std::vector<Ref> chain = chain_of(exc);
    auto any = [&](const char* module, const char* name) {
        return std::any_of(chain.begin(), chain.end(), [&](const Ref& e) { return is_instance_of(e.get(), module, name); });
    };
    auto os_error = [&](PyObject* type) {
        return std::any_of(chain.begin(), chain.end(),
                           [&](const Ref& e) { return PyErr_GivenExceptionMatches(e.get(), type) != 0; });
    };
    std::string secs = seconds_text(timeout);
    if (any("requests.exceptions", "InvalidProxyURL")) {
        return {"proxy not usable (" + text_of_exception(exc) + ")", false};
    }
    if (!proxy_named && any("requests.exceptions", "ProxyError")) {
        Why through = why_failed(exc, timeout, true);
        return {"proxy: " + through.text, through.unreachable};
    }
    for (const Ref& e : chain) {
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
    if (any("socket", "gaierror")) return "host name not found";
    for (const Ref& e : chain) {
        if (!PyErr_GivenExceptionMatches(e.get(), PyExc_OSError)) continue;
        Ref err = attribute_or_null(e.get(), "errno");
        if (!err) {
            PyErr_Clear();
            continue;
        }
        long code = PyLong_Check(err.get()) ? PyLong_AsLong(err.get()) : 0;
        if (code == EHOSTUNREACH || code == ENETUNREACH) return "host unreachable";
    }
    if (any("urllib3.exceptions", "NewConnectionError") && !os_error(PyExc_TimeoutError)) {
        // Some other refusal of the socket; it says best what it was.
        for (const Ref& e : chain) {
            if (PyErr_GivenExceptionMatches(e.get(), PyExc_OSError) &&
                !is_instance_of(e.get(), "requests.exceptions", "RequestException")) {
                return "no connection (" + text_of_exception(e.get()) + ")";
            }
        }
        return "no connection";
    }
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
    if (os_error(PyExc_ConnectionResetError) || os_error(PyExc_BrokenPipeError) ||
        any("http.client", "RemoteDisconnected")) {
        return "connection closed by the server";
    }
    if (any("requests.exceptions", "InvalidURL") || any("requests.exceptions", "MissingSchema") ||
        any("requests.exceptions", "InvalidSchema")) {
        return {"not a valid URL", false};
    }
    if (any("requests.exceptions", "ContentDecodingError")) return {"answer could not be decompressed", false};
    if (any("requests.exceptions", "TooManyRedirects")) return {"too many redirects", false};
    return {"request failed (" + utf8_of(host::type_name(exc).get()) + ")", false};
}

Why why_failed(PyObject* exc, double timeout) { return why_failed(exc, timeout, false); }

}  // namespace
bool client_error(host::Caught& err) {
    Ref family = module_attr("requests", "RequestException");
    return err.is(family.get());
}

std::string shown_url(std::string url) {
    std::size_t scheme = url.find("://");
    std::size_t host_at = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t host_end = url.find_first_of("/?#", host_at);
    std::size_t at = url.rfind('@', host_end == std::string::npos ? url.size() : host_end);
    if (at != std::string::npos && at >= host_at) url.erase(host_at, at + 1 - host_at);
    return url;
}

namespace {

// The size the answer announces, or -1.
long long announced_length(PyObject* response) {
    Ref headers = host::getattr(response, "headers");
    Ref te = host::call_method(headers.get(), "get", {host::str("Transfer-Encoding").get(), Py_None});
    if (te.get() != Py_None) return -1;  // a chunked body announces no length
    Ref cl = host::call_method(headers.get(), "get", {host::str("Content-Length").get(), Py_None});
    if (!PyUnicode_Check(cl.get())) return -1;
    std::string_view v = host::utf8(cl.get());
    long long n = 0;
    if (v.empty() || v.size() > 18) return -1;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string size_text(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The addresses of `name` for `port`, as urllib3 would ask for them (the families it
// allows), looked up by `deadline`: a list of (family, type, protocol, address) for
// socket() and connect(). The caller waits with the interpreter lock released and gives up
// once the watchdog has ended the exchange (no longer wanted, or past its deadline) or the time is up.
Ref addresses_of(Watch* w, PyObject* name, PyObject* port, Clock::time_point deadline) {
    Ref util = host::import("urllib3.util.connection");
    Ref family = host::call_method(util.get(), "allowed_gai_family");
    Ref idna = host::str("idna");
    Ref encoded;
    try {
        encoded = host::call_method(name, "encode", {idna.get()});
    } catch (const host::PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw;
        PyErr_Clear();
        Ref parse_error = module_attr("urllib3.exceptions", "LocationParseError");
        host::raise(parse_error.get(), "'%U', label empty or too long", name);
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    host::check(PyBytes_AsStringAndSize(encoded.get(), &bytes, &size));
    std::string host_name(bytes, static_cast<std::size_t>(size));
    std::string service = utf8_of(host::text_of(port).get());
    long family_value = PyLong_AsLong(family.get());
    if (family_value == -1 && PyErr_Occurred()) throw host::PyErrorSet{};

    std::shared_ptr<name_lookup::Lookup> lookup = name_lookup::start(host_name, service, static_cast<int>(family_value));
    name_lookup::Answer answer;
    bool answered = name_lookup::wait(*lookup, Clock::now(), answer);  // an address written out
    if (!answered) {
        host::Unlocked unlocked;
        for (;;) {
            answered = name_lookup::wait(*lookup, std::min(Clock::now() + std::chrono::milliseconds(50), deadline), answer);
            if (answered || Watchdog::get().verdict(w) != Watch::Verdict::none) break;
            if (Clock::now() >= deadline) {
                Watchdog::get().end(w, Watch::Verdict::unresolved);
                break;
            }
        }
    }
    if (!answered) host::raise(PyExc_TimeoutError, "no address for %s in time", host_name.c_str());
    if (answer.error == EAI_SYSTEM) {
        Ref code = host::integer(answer.sys_errno);
        Ref text = host::str(std::strerror(answer.sys_errno));
        Ref args = host::check(PyTuple_Pack(2, code.get(), text.get()));
        host::raise_value(PyExc_OSError, args.get());
    }
    if (answer.error != 0) {
        Ref gaierror = module_attr("socket", "gaierror");
        Ref code = host::integer(answer.error);
        Ref text = host::str(gai_strerror(answer.error));
        Ref args = host::check(PyTuple_Pack(2, code.get(), text.get()));
        host::raise_value(gaierror.get(), args.get());
    }
    Ref found = host::check(PyList_New(0));
    for (const name_lookup::Address& a : answer.addresses) {
        Ref ip = host::str(a.ip);
        Ref at_port = host::integer(static_cast<long>(a.port));
        Ref address = a.family == AF_INET6
                          ? host::check(PyTuple_Pack(4, ip.get(), at_port.get(), host::check(PyLong_FromUnsignedLong(a.flowinfo)).get(),
                                                     host::check(PyLong_FromUnsignedLong(a.scope_id)).get()))
                          : host::check(PyTuple_Pack(2, ip.get(), at_port.get()));
        Ref f = host::integer(a.family), t = host::integer(a.socktype), p = host::integer(a.protocol);
        Ref entry = host::check(PyTuple_Pack(4, f.get(), t.get(), p.get(), address.get()));
        host::check(PyList_Append(found.get(), entry.get()));
    }
    return found;
}

// A socket of `conn` (a urllib3 connection) connected to one of its host's addresses in turn,
// as urllib3's own connection would make it, but under watch from its creation on and all
// within the deadline of the connection.
Ref open_watched(PyObject* conn, Watch* w) {
    Clock::time_point deadline = Watchdog::get().connection_begins(w);
    Ref name = host::getattr(conn, "_dns_host");
    if (PyUnicode_GetLength(name.get()) > 0 && PyUnicode_ReadChar(name.get(), 0) == '[') {
        Ref brackets = host::str("[]");
        name = host::call_method(name.get(), "strip", {brackets.get()});
    }
    Ref port = host::getattr(conn, "port");
    Ref addresses = addresses_of(w, name.get(), port.get(), deadline);

    Ref timeout = host::getattr(conn, "timeout");
    double cap = PyNumber_Check(timeout.get()) ? PyFloat_AsDouble(timeout.get()) : -1;
    if (cap == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
    Ref options = host::getattr(conn, "socket_options");
    Ref source = host::getattr(conn, "source_address");
    Ref socket_class = module_attr("socket", "socket");

    host::Caught last;
    Ref it = host::check(PyObject_GetIter(addresses.get()));
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
        Ref family = host::check(PySequence_GetItem(entry.get(), 0));
        Ref kind = host::check(PySequence_GetItem(entry.get(), 1));
        Ref protocol = host::check(PySequence_GetItem(entry.get(), 2));
        Ref address = host::check(PySequence_GetItem(entry.get(), 3));
        Ref sock = host::call(socket_class.get(), {family.get(), kind.get(), protocol.get()});
        try {
            Ref fd = host::call_method(sock.get(), "fileno");
            long n = PyLong_AsLong(fd.get());
            if (n == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
            Watchdog::get().watch_socket(w, static_cast<int>(n));
            if (Watchdog::get().verdict(w) != Watch::Verdict::none) {
                host::raise(PyExc_ConnectionAbortedError, "the exchange has ended");
            }
            if (options.get() != Py_None) {
                Ref setsockopt = host::getattr(sock.get(), "setsockopt");
                Ref each = host::check(PyObject_GetIter(options.get()));
                while (Ref option = Ref::steal(PyIter_Next(each.get()))) {
                    Ref option_args = host::check(PySequence_Tuple(option.get()));
                    host::check(PyObject_Call(setsockopt.get(), option_args.get(), nullptr));
                }
                if (PyErr_Occurred()) throw host::PyErrorSet{};
            }
            double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (left <= 0) host::raise(PyExc_TimeoutError, "timed out");
            Ref wait = host::check(PyFloat_FromDouble(cap > 0 && cap < left ? cap : left));
            host::call_method(sock.get(), "settimeout", {wait.get()});
            if (host::truthy(source.get())) host::call_method(sock.get(), "bind", {source.get()});
            host::call_method(sock.get(), "connect", {address.get()});  // the lock is released meanwhile
            return sock;
        } catch (const host::PyErrorSet&) {
            host::Caught err = host::Caught::take();
            Ref close = attribute_or_null(sock.get(), "close");
            if (!close || !Ref::steal(PyObject_CallNoArgs(close.get()))) PyErr_Clear();
            if (!err.is(PyExc_OSError)) err.rethrow();
            last = std::move(err);
            if (Watchdog::get().verdict(w) != Watch::Verdict::none) break;  // no other address either
        }
    }
    if (PyErr_Occurred()) throw host::PyErrorSet{};
    if (last) last.rethrow();
    host::raise(PyExc_OSError, "getaddrinfo returns an empty list");
}

// `type(*args)` raised from `cause`.
[[noreturn]] void raise_from(PyObject* type, std::initializer_list<PyObject*> args, host::Caught& cause) {
    Ref error = host::call(type, args);
    PyException_SetCause(error.get(), Ref::borrow(cause.get()).release());
    host::raise_value(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

// _new_conn(self) of a urllib3 connection class whose sockets the watchdog sees from their
// creation: a failure is told as urllib3's own connections tell it.
Ref watched_new_conn(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:_new_conn", {"self"}, &self);
    Watch* w = connecting;
    if (w == nullptr) {  // not one of our requests
        Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
        Ref parent = host::call(reinterpret_cast<PyObject*>(&PySuper_Type), {type.get(), self});
        return host::call_method(parent.get(), "_new_conn");
    }
    try {
        return open_watched(self, w);
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        Ref exceptions = host::import("urllib3.exceptions");
        Ref gaierror = module_attr("socket", "gaierror");
        Ref shown = host::getattr(self, "host");
        Ref why = host::check(PyObject_Str(err.get()));
        if (err.is(gaierror.get())) {
            Ref not_resolved = attribute_or_null(exceptions.get(), "NameResolutionError");  // urllib3 2
            if (not_resolved) raise_from(not_resolved.get(), {shown.get(), self, err.get()}, err);
            PyErr_Clear();
        }
        if (err.is(PyExc_TimeoutError)) {
            Ref timeout = host::getattr(self, "timeout");
            Ref text = host::check(PyUnicode_FromFormat("Connection to %S timed out. (connect timeout=%S)", shown.get(),
                                                        timeout.get()));
            Ref timed_out = host::getattr(exceptions.get(), "ConnectTimeoutError");
            raise_from(timed_out.get(), {self, text.get()}, err);
        }
        if (err.is(PyExc_OSError)) {
            Ref text = host::check(PyUnicode_FromFormat("Failed to establish a new connection: %S", why.get()));
            Ref failed = host::getattr(exceptions.get(), "NewConnectionError");
            raise_from(failed.get(), {self, text.get()}, err);
        }
        err.rethrow();
    }
}

PyMethodDef watched_new_conn_def = host::def<watched_new_conn>(
    "_new_conn", "_new_conn($self)\n--\n\nA connected socket, under watch from its creation on.");

// The name the classes we make carry as their module: the calling module's.
std::string owner_name(PyObject* module) {
    Ref name = host::getattr(module, "__name__");
    return utf8_of(name.get());
}

// Pools for "http" and "https" whose connections are watched.
Ref make_pool_classes(PyObject* module) {
    std::string owner = owner_name(module);
    Ref pools = host::check(PyDict_New());
    Ref dummy = module_attr("urllib3.connection", "DummyConnection");
    for (auto [scheme, pool_name] : {std::pair{"http", "HTTPConnectionPool"}, {"https", "HTTPSConnectionPool"}}) {
        Ref pool = module_attr("urllib3.connectionpool", pool_name);
        Ref conn = host::getattr(pool.get(), "ConnectionCls");
        if (conn.get() == dummy.get()) {
            // No TLS in this interpreter: the stock pool reports that on its own.
            host::setitem(pools.get(), scheme, pool.get());
            continue;
        }
        Ref conn_base_name = host::getattr(conn.get(), "__name__");
        std::string conn_name = "Watched" + utf8_of(conn_base_name.get());
        host::ClassBuilder conn_cls(conn.get(), conn_name.c_str(), owner.c_str());
        conn_cls.add("_new_conn", host::make_method(&watched_new_conn_def, module).get());
        Ref made_conn = conn_cls.build();
        std::string watched_pool = std::string("Watched") + pool_name;
        host::ClassBuilder pool_cls(pool.get(), watched_pool.c_str(), owner.c_str());
        pool_cls.add("ConnectionCls", made_conn.get());
        host::setitem(pools.get(), scheme, pool_cls.build().get());
    }
    return pools;
}

// The client's classes (made by `classes_of`): the watched pools by scheme, the adapter, the session.
enum Made : Py_ssize_t { pools_made, adapter_made, session_made, made_count };

Ref classes_of(PyObject* module);

PyObject* made(PyObject* classes, Made which) { return host::item(classes, which); }

// Makes the pools of a urllib3 pool manager (direct or through a proxy) the watched ones.
void watch_pools(PyObject* module, PyObject* manager) {
    Ref classes = classes_of(module);
    Ref pools = host::check(PyDict_Copy(made(classes.get(), pools_made)));
    host::setattr(manager, "pool_classes_by_scheme", pools.get());
}

// proxy_manager_for(self, proxy) of the HTTP client's adapter: its own, with the pools of
// the manager watched; a SOCKS proxy is refused.
Ref watched_proxy_manager_for(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *proxy = nullptr;
    host::parse(args, kwargs, "OO:proxy_manager_for", {"self", "proxy"}, &self, &proxy);
    Ref lower = host::call_method(host::text_of(proxy).get(), "lower");
    if (host::utf8(lower.get()).starts_with("socks")) {
        Ref refused = module_attr("requests.exceptions", "InvalidProxyURL");
        std::string shown = shown_url(utf8_of(host::text_of(proxy).get()));
        host::raise(refused.get(), "a SOCKS proxy (%s) is not used", shown.c_str());
    }
    Ref adapter = module_attr("requests.adapters", "HTTPAdapter");
    Ref own = host::getattr(adapter.get(), "proxy_manager_for");
    Ref manager = host::call(own.get(), {self, proxy});
    watch_pools(module, manager.get());
    return manager;
}

PyMethodDef watched_proxy_manager_for_def = host::def<watched_proxy_manager_for>(
    "proxy_manager_for", "proxy_manager_for($self, proxy)\n--\n\nThe pool manager for a proxy, its connections watched.");

Ref make_adapter_class(PyObject* module) {
    Ref adapter = module_attr("requests.adapters", "HTTPAdapter");
    std::string owner = owner_name(module);
    host::ClassBuilder cls(adapter.get(), "WatchedAdapter", owner.c_str());
    cls.add("proxy_manager_for", host::make_method(&watched_proxy_manager_for_def, module).get());
    return cls.build();
}

// The port a split URL names, or its scheme's own; -1 when it names none that can be.
long port_of(PyObject* split) {
    Ref name = host::name("port");
    Ref port = Ref::steal(PyObject_GetAttr(split, name.get()));
    if (!port) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw host::PyErrorSet{};
        PyErr_Clear();  // not a number, or out of range
        return -1;
    }
    if (port.get() != Py_None) return PyLong_AsLong(port.get());
    Ref scheme = host::getattr(split, "scheme");
    std::string_view s = host::utf8(scheme.get());
    return s == "https" ? 443 : s == "http" ? 80 : -1;
}

// Whether a redirection from `from_url` to `to_url` stays with the same host: the same host
// name, and the same scheme and port or the step from http up to https.
bool same_host(PyObject* from_url, PyObject* to_url) {
    Ref urlsplit = module_attr("urllib.parse", "urlsplit");
    Ref from = host::call(urlsplit.get(), {from_url});
    Ref to = host::call(urlsplit.get(), {to_url});
    Ref from_host = host::getattr(from.get(), "hostname"), to_host = host::getattr(to.get(), "hostname");
    if (from_host.get() == Py_None || host::check(PyObject_RichCompareBool(from_host.get(), to_host.get(), Py_EQ)) == 0) {
        return false;
    }
    Ref from_scheme = host::getattr(from.get(), "scheme"), to_scheme = host::getattr(to.get(), "scheme");
    std::string_view a = host::utf8(from_scheme.get()), b = host::utf8(to_scheme.get());
    if (a == "http" && b == "https") return true;
    long port = port_of(from.get());
    return a == b && port >= 0 && port == port_of(to.get());
}

// get_redirect_target(self, resp) of the HTTP client's session: its own, unless the session
// keeps to the host asked and the redirection leads elsewhere. A request may carry what is
// meant for that host alone in its query, which a redirection keeps. Not followed, the
// redirection is the answer.
Ref bounded_redirect_target(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *resp = nullptr;
    host::parse(args, kwargs, "OO:get_redirect_target", {"self", "resp"}, &self, &resp);
    Ref session = module_attr("requests.sessions", "Session");
    Ref own = host::getattr(session.get(), "get_redirect_target");
    Ref target = host::call(own.get(), {self, resp});
    if (target.get() == Py_None) return target;
    Ref elsewhere = host::getattr(self, "redirect_elsewhere");
    if (host::truthy(elsewhere.get())) return target;
    // The target as the client reads it: relative to the URL of the answer that names it.
    Ref from = host::getattr(resp, "url");
    Ref urljoin = module_attr("urllib.parse", "urljoin");
    Ref to = host::call(urljoin.get(), {from.get(), target.get()});
    return same_host(from.get(), to.get()) ? std::move(target) : host::none();
}

PyMethodDef bounded_redirect_target_def = host::def<bounded_redirect_target>(
    "get_redirect_target",
    "get_redirect_target($self, resp)\n--\n\nWhere a redirection leads, when it may be followed.");

Ref make_session_class(PyObject* module) {
    Ref session = module_attr("requests.sessions", "Session");
    std::string owner = owner_name(module);
    host::ClassBuilder cls(session.get(), "BoundedSession", owner.c_str());
    cls.add("get_redirect_target", host::make_method(&bounded_redirect_target_def, module).get());
    cls.add("redirect_elsewhere", Py_True);
    return cls.build();
}

// The client's classes, made at the first use in `module`. Two threads that both find none
// each make them; the last one made stays, and either works.
Ref classes_of(PyObject* module) {
    HostState& st = host_state(module);
    if (st.http_classes != nullptr) return Ref::borrow(st.http_classes);
    Ref pools = make_pool_classes(module);
    Ref adapter = make_adapter_class(module);
    Ref session = make_session_class(module);
    Ref classes = host::tuple({pools.get(), adapter.get(), session.get()});
    Ref old = Ref::steal(std::exchange(host_state(module).http_classes, classes.copy().release()));
    return classes;
}

}  // namespace

// ---------------------------------------------------------------------------

Reply::Reply() = default;
Reply::Reply(Reply&&) noexcept = default;

Reply::~Reply() noexcept(false) { close(); }

void Reply::close() {
    if (watch_) {
        Watchdog::get().remove(watch_.get());
        watch_.reset();
    }
    if (!response_ && !session_) return;
    // Also reached while a failure unwinds, or on a thread that lost the interpreter at
    // its exit: the connection is closed only where the interpreter may be called.
    if (!host::has_thread_state()) return;
    host::Caught pending = host::Caught::take();
    for (Ref* obj : {&response_, &session_}) {
        if (!*obj) continue;
        Ref close = attribute_or_null(obj->get(), "close");
        if (!close || !Ref::steal(PyObject_CallNoArgs(close.get()))) PyErr_Clear();
        *obj = Ref();
    }
    pending.restore();
}

bool Reply::ok(PyObject*) {
    Ref status = host::getattr(response_.get(), "status_code");
    Ref ok = host::integer(200);
    if (host::check(PyObject_RichCompareBool(status.get(), ok.get(), Py_EQ)) != 0) return true;
    Ref reason = host::getattr(response_.get(), "reason");
    // Appended piece by piece: GCC 12 at -O3 takes `string + literal + string` for an
    // overlapping copy (-Wrestrict) and fails the build.
    last_failure = what_;
    last_failure += ": HTTP ";
    last_failure += utf8_of(host::text_of(status.get()).get());
    if (PyUnicode_Check(reason.get()) && PyUnicode_GetLength(reason.get()) > 0) {
        last_failure += ' ';
        last_failure += utf8_of(reason.get());
    }
    return false;
}

bool Reply::status_is(PyObject*, long code) {
    Ref status = host::getattr(response_.get(), "status_code");
    Ref wanted = host::integer(code);
    return host::check(PyObject_RichCompareBool(status.get(), wanted.get(), Py_EQ)) != 0;
}

long Reply::status(PyObject*) {
    Ref status = host::getattr(response_.get(), "status_code");
    long code = PyLong_AsLong(status.get());
    if (code == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
    return code;
}

void Reply::fail(PyObject*, const std::string& why, bool unreachable) {
    close();
    last_failure = what_ + ": " + why;
    Ref text = host::check(PyUnicode_DecodeUTF8(last_failure.data(), static_cast<Py_ssize_t>(last_failure.size()), "replace"));
    host::raise_value(unreachable ? unreachable_.get() : failed_.get(), text.get());
}

void Reply::fail(PyObject* module, host::Caught& err) {
    Watch::Verdict verdict = watch_ ? Watchdog::get().verdict(watch_.get()) : Watch::Verdict::none;
    if (verdict == Watch::Verdict::cancelled || (cancelled_ != nullptr && cancelled_->load())) {
        close();
        host::raise(cancelled_error_.get(), "the request is no longer wanted");
    }
    std::string secs = seconds_text(timeout_);
    if (verdict == Watch::Verdict::timed_out) fail(module, "time-out: less than 1 KiB/s for " + secs, true);
    if (verdict == Watch::Verdict::silent) fail(module, "time-out: no answer within " + secs, true);
    if (verdict == Watch::Verdict::unresolved) fail(module, "time-out: host name not resolved within " + secs, true);
    if (verdict == Watch::Verdict::overdue) fail(module, "time-out: not done within " + secs, true);
    // What is not the client's own error, and ours raised further in, goes on as it is. Ours
    // are told by their very type: the client's own errors may derive from a caller's (its
    // InvalidURL is a ValueError too).
    PyObject* type = err ? reinterpret_cast<PyObject*>(Py_TYPE(err.get())) : nullptr;
    if (!client_error(err) || type == failed_.get() || type == unreachable_.get()) {
        close();
        err.rethrow();
    }
    Why why = why_failed(err.get(), timeout_);
    try {
        fail(module, why.text, why.unreachable);
    } catch (const host::PyErrorSet&) {
        // Ours, raised from the client's own error.
        host::Caught ours = host::Caught::take();
        PyException_SetCause(ours.get(), Ref::borrow(err.get()).release());
        ours.rethrow();
    }
}

Ref Reply::charset(PyObject*) { return host::getattr(response_.get(), "encoding"); }

Ref Reply::header(PyObject*, const char* name) {
    Ref headers = host::getattr(response_.get(), "headers");
    Ref key = host::str(name);
    return host::call_method(headers.get(), "get", {key.get()});
}

void Reply::stream(PyObject* module, std::size_t limit, const std::function<void(PyObject*)>& sink) {
    try {
        long long announced = announced_length(response_.get());
        if (announced > static_cast<long long>(limit)) {
            fail(module, "answer too large (" + std::to_string(announced) + " bytes announced, over " +
                             size_text(limit) + ")", false);
        }
        bool counted = Watchdog::get().kernel_count(watch_.get());
        Ref chunk_size = host::integer(counted ? 65536 : static_cast<long>(Watchdog::fallback_read));
        Ref it = host::call_method(response_.get(), "iter_content", {chunk_size.get()});
        Ref raw = host::getattr(response_.get(), "raw");
        std::size_t total = 0;
        while (Ref chunk = Ref::steal(PyIter_Next(it.get()))) {
            total += static_cast<std::size_t>(PyBytes_Size(chunk.get()));
            if (total > limit) fail(module, "answer too large (over " + size_text(limit) + ")", false);
            if (!counted) {
                Ref wire = host::call_method(raw.get(), "tell");
                Watchdog::get().progress(watch_.get(), PyLong_AsUnsignedLongLong(wire.get()));
                if (PyErr_Occurred()) throw host::PyErrorSet{};
            }
            sink(chunk.get());
        }
        if (PyErr_Occurred()) throw host::PyErrorSet{};
        // A socket shut down by the watchdog may look like the end of a body without a length.
        if (Watchdog::get().verdict(watch_.get()) != Watch::Verdict::none) {
            host::Caught nothing = host::Caught::take();
            fail(module, nothing);
        }
        if (announced >= 0) {
            Ref wire = host::call_method(raw.get(), "tell");
            unsigned long long got = PyLong_AsUnsignedLongLong(wire.get());
            if (PyErr_Occurred()) throw host::PyErrorSet{};
            if (got < static_cast<unsigned long long>(announced)) {
                fail(module, cut_short(got, static_cast<unsigned long long>(announced)), true);
            }
        }
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        fail(module, err);
    }
    close();
}

Ref Reply::body(PyObject* module, std::size_t limit) {
    std::string body;
    stream(module, limit, [&](PyObject* chunk) {
        char* data = nullptr;
        Py_ssize_t n = 0;
        host::check(PyBytes_AsStringAndSize(chunk, &data, &n));
        body.append(data, static_cast<std::size_t>(n));
    });
    return host::check(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
}

Ref Reply::json(PyObject* module) {
    Ref encoding = charset(module);
    Ref body_bytes = body(module, json_limit);
    try {
        // Decoded as the HTTP client's text would be, and without a declared character
        // set left to the JSON decoder, which tells the UTF forms apart.
        Ref text;
        if (encoding.get() == Py_None) {
            text = std::move(body_bytes);
        } else {
            char* data = nullptr;
            Py_ssize_t n = 0;
            host::check(PyBytes_AsStringAndSize(body_bytes.get(), &data, &n));
            std::string charset = utf8_of(encoding.get());
            PyObject* t = PyUnicode_Decode(data, n, charset.c_str(), "replace");
            if (t == nullptr && PyErr_ExceptionMatches(PyExc_LookupError)) {
                PyErr_Clear();
                t = PyUnicode_DecodeUTF8(data, n, "replace");
            }
            text = host::check(t);
        }
        Ref json = host::global(module, "json");
        return host::call_method(json.get(), "loads", {text.get()});
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (err.is(PyExc_RecursionError)) fail(module, "answer is not usable JSON (nested too deeply)", false);
        if (err.is(PyExc_ValueError)) fail(module, "answer is not valid JSON", false);
        err.rethrow();
    }
}

namespace {

// A time-out for the HTTP client as the caller gave it: whole seconds as an int.
Ref seconds_value(double seconds) {
    if (seconds == static_cast<double>(static_cast<long>(seconds))) return host::integer(static_cast<long>(seconds));
    return host::check(PyFloat_FromDouble(seconds));
}

}  // namespace

void prepare(PyObject* module) { classes_of(module); }

Reply get(PyObject* module, PyObject* url, const Sent& sent, const Options& options) {
    Reply reply;
    reply.what_ = "GET " + shown_url(utf8_of(url));
    reply.timeout_ = options.timeout;
    reply.cancelled_ = options.cancelled;
    reply.cancelled_error_ = Ref::borrow(options.cancelled_error != nullptr ? options.cancelled_error : PyExc_RuntimeError);
    reply.failed_ = Ref::borrow(options.failed != nullptr ? options.failed : PyExc_ValueError);
    reply.unreachable_ = Ref::borrow(options.unreachable != nullptr ? options.unreachable : PyExc_ConnectionError);
    if (options.cancelled != nullptr && options.cancelled->load()) {
        host::raise(reply.cancelled_error_.get(), "the request is no longer wanted");
    }
    Ref secs = seconds_value(options.timeout);
    Ref verify = sent.verify != nullptr ? Ref::borrow(sent.verify) : host::boolean(true);

    reply.watch_ = std::make_unique<Watch>();
    reply.watch_->cancelled = options.cancelled;
    reply.watch_->limit = options.timeout;
    reply.watch_->deadline = options.deadline;
    Watchdog::get().add(reply.watch_.get());
    struct Connecting {
        explicit Connecting(Watch* w) noexcept { connecting = w; }
        ~Connecting() { connecting = nullptr; }
        Connecting(const Connecting&) = delete;
        Connecting& operator=(const Connecting&) = delete;
    } connecting_now(reply.watch_.get());
    try {
        Ref classes = classes_of(module);
        reply.session_ = host::call(made(classes.get(), session_made));
        if (!options.redirect_elsewhere) host::setattr(reply.session_.get(), "redirect_elsewhere", Py_False);
        Ref adapter = host::call(made(classes.get(), adapter_made));
        watch_pools(module, host::getattr(adapter.get(), "poolmanager").get());
        for (const char* prefix : {"http://", "https://"}) {
            Ref p = host::str(prefix);
            host::call_method(reply.session_.get(), "mount", {p.get(), adapter.get()});
        }
        Ref none = host::none();
        // The HTTP client releases the interpreter lock while it waits on the network.
        reply.response_ = host::call_method(reply.session_.get(), "get", {url},
                                            {{"auth", sent.auth != nullptr ? sent.auth : none.get()},
                                             {"headers", sent.headers != nullptr ? sent.headers : none.get()},
                                             {"timeout", secs.get()},
                                             {"stream", Py_True},
                                             {"verify", verify.get()}});
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        reply.fail(module, err);
    }
    if (Watchdog::get().verdict(reply.watch_.get()) != Watch::Verdict::none) {
        host::Caught nothing = host::Caught::take();  // the watchdog's verdict says it all
        reply.fail(module, nothing);
    }
    return reply;
}

std::string failure_note() { return last_failure; }

void set_failure_note(std::string note) { last_failure = std::move(note); }

}  // namespace host::http
