// The build-server client: the one way every request to the Jenkins server is sent, and
// what bounds it.
//
// Each request goes through the interpreter's `requests` with its body streamed
// (stream=True), so that no answer is held whole: a JSON answer may have 4 MiB, a
// console log 512 MiB, and a body shorter than its announced length fails the request.
//
// Time is bounded by a watchdog thread of our own. `requests` bounds each wait for data,
// not the exchange: a server that sends a byte a second would hold a refresh for as long
// as it likes. The connections of our requests are opened by connection classes of ours,
// which hand each socket to the watchdog as soon as it exists, before it connects. The
// watchdog shuts the socket down when the transfer stays below 1 KiB/s for the request's
// time-out (the low-speed rule of curl), counted from the start of the request, or when the
// screen that the refresh is for has closed: whatever the worker was waiting in then returns
// at once, be it the connect, the TLS handshake or the answer. The watchdog never touches
// the interpreter: it reads the kernel's count of received bytes and the screen's closed
// flag, and shuts down a duplicate of the socket's descriptor.
//
// Before there is a socket, the server's name is looked up on a thread of its own
// (name_lookup.cpp), and the worker waits for the answer with the interpreter lock released,
// as long as the request's time-out allows and only while the watchdog lets the exchange go on.
//
// A proxy from the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY), which `requests` follows,
// is used the same way: its connections come from the same watched classes, so a request
// through it is bounded as a direct one is. A SOCKS proxy would connect inside a library whose
// sockets cannot be watched: a request that would go through one fails, naming it.
#include "talvo_build.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvo_build {

using Clock = std::chrono::steady_clock;

// A JSON answer of the build server is a few kilobytes; more is not one of its.
inline constexpr std::size_t json_limit = std::size_t{4} << 20;
// Below this many bytes a second for a request's time-out, the transfer is given up.
inline constexpr double low_speed = 1024;

// One exchange under watch. Shared with the watchdog thread: every field is only
// touched while holding the watchdog's mutex.
struct Watch {
    enum class Verdict { none, timed_out, silent, closed, unresolved };

    PyObject* queue = nullptr;  // the screen's call queue, kept alive by the refresh; null outside one
    double limit = 5;           // the time-out in seconds, and the window of the speed rule
    int fd = -1;                // our duplicate of the connection's socket, from its creation on
    int connections = 0;        // connections begun (a redirect may need another)
    bool kernel_count = false;  // the kernel counts the socket's received bytes
    std::uint64_t reported = 0; // without the kernel's count: the bytes read, as the worker says
    Clock::time_point since;    // the speed rule's window began here (the request's start),
    std::uint64_t since_bytes = 0;  // with this many bytes received
    std::uint64_t connect_bytes = 0;  // received when its socket was made: more means the server answered
    Verdict verdict = Verdict::none;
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
    // The read size when only the worker counts: small enough that the speed rule can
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
    // window, as a new request would.
    Clock::time_point connection_begins(Watch* w) {
        std::lock_guard lock(m_);
        if (w->connections++ > 0) w->since = Clock::now();
        return w->since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(w->limit));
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
        if (w->verdict == Watch::Verdict::none && w->queue != nullptr && gui::is_closed(w->queue)) {
            w->verdict = Watch::Verdict::closed;
        }
        // Shut down before it connects, a socket connects to nothing and fails at once.
        if (w->verdict != Watch::Verdict::none) cut(w, w->verdict);
    }

    // The worker gives the exchange up itself (its name lookup took too long).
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
    // Often enough that a closed screen gives up well within a second.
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
        if (w->queue != nullptr && gui::is_closed(w->queue)) {
            cut(w, Watch::Verdict::closed);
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
        // Counting only what the worker has read, a read under way may already hold up
        // to one read's worth: that much is granted before giving up.
        if (!w->kernel_count && bytes + fallback_read - w->since_bytes >= quota) {
            if (now - w->since < std::chrono::duration<double>(2 * w->limit)) return;
        }
        if (now - w->since >= std::chrono::duration<double>(w->limit)) {
            cut(w, bytes == w->connect_bytes ? Watch::Verdict::silent : Watch::Verdict::timed_out);
        }
    }

    // Ends the exchange: whatever its worker waits in returns.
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

// What this thread is doing: the refresh's screen queue, the exchange whose connection
// is being made, the last failed request (for the host's log).
thread_local PyObject* refresh_queue = nullptr;
thread_local Watch* connecting = nullptr;
thread_local std::string last_failure;

std::string utf8_of(PyObject* text) {
    std::string_view v = host::utf8(text);
    return std::string(v);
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

// Credentials as UTF-8 bytes (RFC 7617): the HTTP client encodes a str as Latin-1 and
// refuses any character beyond it.
Ref credential(PyObject* value) {
    if (!PyUnicode_Check(value)) return Ref::borrow(value);
    return host::check(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
}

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

std::string why_failed(PyObject* exc, long timeout);

// What went wrong, in a few words: what the host's log says of a failed request.
std::string why_failed(PyObject* exc, long timeout, bool proxy_named) {
    std::vector<Ref> chain = chain_of(exc);
    auto any = [&](const char* module, const char* name) {
        return std::any_of(chain.begin(), chain.end(), [&](const Ref& e) { return is_instance_of(e.get(), module, name); });
    };
    auto os_error = [&](PyObject* type) {
        return std::any_of(chain.begin(), chain.end(),
                           [&](const Ref& e) { return PyErr_GivenExceptionMatches(e.get(), type) != 0; });
    };
    std::string secs = std::to_string(timeout) + " s";
    if (any("requests.exceptions", "InvalidProxyURL")) {
        return "proxy not usable (" + text_of_exception(exc) + ")";
    }
    if (!proxy_named && any("requests.exceptions", "ProxyError")) return "proxy: " + why_failed(exc, timeout, true);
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
        return "not a valid URL";
    }
    if (any("requests.exceptions", "ContentDecodingError")) return "answer could not be decompressed";
    if (any("requests.exceptions", "TooManyRedirects")) return "too many redirects";
    return "request failed (" + utf8_of(host::type_name(exc).get()) + ")";
}

std::string why_failed(PyObject* exc, long timeout) { return why_failed(exc, timeout, false); }

}  // namespace

bool request_failed(PyObject* module, host::Caught& err) {
    Ref requests = host::global(module, "requests");
    Ref family = host::getattr(requests.get(), names(module).request_exception);
    return err.is(family.get()) || err.is(state_of(module).request_failed);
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
// socket() and connect(). The worker waits with the interpreter lock released and gives up
// once the watchdog has ended the exchange (the screen closed) or the time is up.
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

// Pools for "http" and "https" whose connections are watched.
Ref make_pool_classes(PyObject* module) {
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
        host::ClassBuilder conn_cls(conn.get(), conn_name.c_str(), module_name);
        conn_cls.add("_new_conn", host::make_method(&watched_new_conn_def, module).get());
        Ref made_conn = conn_cls.build();
        std::string watched_pool = std::string("Watched") + pool_name;
        host::ClassBuilder pool_cls(pool.get(), watched_pool.c_str(), module_name);
        pool_cls.add("ConnectionCls", made_conn.get());
        host::setitem(pools.get(), scheme, pool_cls.build().get());
    }
    return pools;
}

// Makes the pools of a urllib3 pool manager (direct or through a proxy) the watched ones.
void watch_pools(PyObject* module, PyObject* manager) {
    Ref pools = host::check(PyDict_Copy(state_of(module).pool_classes));
    host::setattr(manager, names(module).pool_classes_by_scheme, pools.get());
}

// proxy_manager_for(self, proxy) of the HTTP client's adapter: its own, with the pools of
// the manager watched; a SOCKS proxy is refused.
Ref watched_proxy_manager_for(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *proxy = nullptr;
    host::parse(args, kwargs, "OO:proxy_manager_for", {"self", "proxy"}, &self, &proxy);
    Ref lower = host::call_method(host::text_of(proxy).get(), names(module).lower);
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
    host::ClassBuilder cls(adapter.get(), "WatchedAdapter", module_name);
    cls.add("proxy_manager_for", host::make_method(&watched_proxy_manager_for_def, module).get());
    return cls.build();
}

void print_line(const std::string& line) {
    host::Caught pending = host::Caught::take();
    try {
        PyObject* builtins = PyEval_GetBuiltins();  // borrowed
        PyObject* print = builtins != nullptr ? PyDict_GetItemString(builtins, "print") : nullptr;
        if (print != nullptr) {
            Ref text = host::check(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
            host::call(print, {text.get()}, {{"flush", Py_True}});
        }
    } catch (const host::PyErrorSet&) {
        // The host's log is gone: nothing to tell it, and no reason to fail the refresh.
        PyErr_Clear();
    }
    pending.restore();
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

bool Reply::ok(PyObject* module) {
    Ref status = host::getattr(response_.get(), names(module).status_code);
    Ref ok = host::integer(200);
    if (host::check(PyObject_RichCompareBool(status.get(), ok.get(), Py_EQ)) != 0) return true;
    Ref reason = host::getattr(response_.get(), names(module).reason);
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

bool Reply::status_is(PyObject* module, long code) {
    Ref status = host::getattr(response_.get(), names(module).status_code);
    Ref wanted = host::integer(code);
    return host::check(PyObject_RichCompareBool(status.get(), wanted.get(), Py_EQ)) != 0;
}

void Reply::fail(PyObject* module, const std::string& why) {
    close();
    last_failure = what_ + ": " + why;
    Ref text = host::check(PyUnicode_DecodeUTF8(last_failure.data(), static_cast<Py_ssize_t>(last_failure.size()), "replace"));
    host::raise_value(state_of(module).request_failed, text.get());
}

void Reply::fail(PyObject* module, host::Caught& err) {
    Watch::Verdict verdict = watch_ ? Watchdog::get().verdict(watch_.get()) : Watch::Verdict::none;
    if (verdict == Watch::Verdict::closed || (refresh_queue != nullptr && gui::is_closed(refresh_queue))) {
        close();
        host::raise(state_of(module).screen_closed, "the screen has closed");
    }
    if (verdict == Watch::Verdict::timed_out) {
        fail(module, "time-out: less than 1 KiB/s for " + std::to_string(timeout_) + " s");
    }
    if (verdict == Watch::Verdict::silent) fail(module, "time-out: no answer within " + std::to_string(timeout_) + " s");
    if (verdict == Watch::Verdict::unresolved) {
        fail(module, "time-out: host name not resolved within " + std::to_string(timeout_) + " s");
    }
    if (!request_failed(module, err)) {
        close();
        err.rethrow();
    }
    if (err.is(state_of(module).request_failed)) {
        close();
        err.rethrow();
    }
    std::string why = why_failed(err.get(), timeout_);
    try {
        fail(module, why);
    } catch (const host::PyErrorSet&) {
        // Ours, raised from the client's own error.
        host::Caught ours = host::Caught::take();
        PyException_SetCause(ours.get(), Ref::borrow(err.get()).release());
        ours.rethrow();
    }
}

Ref Reply::charset(PyObject* module) { return host::getattr(response_.get(), names(module).encoding); }

void Reply::stream(PyObject* module, std::size_t limit, const std::function<void(PyObject*)>& sink) {
    try {
        long long announced = announced_length(response_.get());
        if (announced > static_cast<long long>(limit)) {
            fail(module, "answer too large (" + std::to_string(announced) + " bytes announced, over " +
                             size_text(limit) + ")");
        }
        bool counted = Watchdog::get().kernel_count(watch_.get());
        Ref chunk_size = host::integer(counted ? 65536 : static_cast<long>(Watchdog::fallback_read));
        Ref it = host::call_method(response_.get(), names(module).iter_content, {chunk_size.get()});
        Ref raw = host::getattr(response_.get(), names(module).raw);
        std::size_t total = 0;
        while (Ref chunk = Ref::steal(PyIter_Next(it.get()))) {
            total += static_cast<std::size_t>(PyBytes_Size(chunk.get()));
            if (total > limit) fail(module, "answer too large (over " + size_text(limit) + ")");
            if (!counted) {
                Ref wire = host::call_method(raw.get(), names(module).tell);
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
            Ref wire = host::call_method(raw.get(), names(module).tell);
            unsigned long long got = PyLong_AsUnsignedLongLong(wire.get());
            if (PyErr_Occurred()) throw host::PyErrorSet{};
            if (got < static_cast<unsigned long long>(announced)) {
                fail(module, cut_short(got, static_cast<unsigned long long>(announced)));
            }
        }
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        fail(module, err);
    }
    close();
}

Ref Reply::json(PyObject* module) {
    std::string body;
    Ref encoding = charset(module);
    stream(module, json_limit, [&](PyObject* chunk) {
        char* data = nullptr;
        Py_ssize_t n = 0;
        host::check(PyBytes_AsStringAndSize(chunk, &data, &n));
        body.append(data, static_cast<std::size_t>(n));
    });
    try {
        // Decoded as the HTTP client's text would be, and without a declared character
        // set left to the JSON decoder, which tells the UTF forms apart.
        Ref text;
        if (encoding.get() == Py_None) {
            text = host::check(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
        } else {
            std::string charset = utf8_of(encoding.get());
            PyObject* t = PyUnicode_Decode(body.data(), static_cast<Py_ssize_t>(body.size()), charset.c_str(), "replace");
            if (t == nullptr && PyErr_ExceptionMatches(PyExc_LookupError)) {
                PyErr_Clear();
                t = PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "replace");
            }
            text = host::check(t);
        }
        Ref json = host::global(module, "json");
        return host::call_method(json.get(), names(module).loads, {text.get()});
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (err.is(PyExc_RecursionError)) fail(module, "answer is not usable JSON (nested too deeply)");
        if (err.is(PyExc_ValueError)) fail(module, "answer is not valid JSON");
        err.rethrow();
    }
}

Reply server_get(PyObject* module, PyObject* job, std::initializer_list<PyObject*> path, long timeout) {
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
    Reply reply;
    reply.what_ = "GET " + shown_url(utf8_of(url.get()));
    reply.timeout_ = timeout;
    if (refresh_queue != nullptr && gui::is_closed(refresh_queue)) {
        host::raise(state_of(module).screen_closed, "the screen has closed");
    }
    Ref user = credential(host::global(module, "JENKINS_USER").get());
    Ref token = credential(host::global(module, "JENKINS_API_TOKEN").get());
    Ref auth = host::check(PyTuple_Pack(2, user.get(), token.get()));
    Ref headers = host::global(module, "HEADERS");
    Ref secs = host::integer(timeout);
    State& st = state_of(module);
    Ref verify = st.ca_file != Py_None ? Ref::borrow(st.ca_file) : host::boolean(true);

    reply.watch_ = std::make_unique<Watch>();
    reply.watch_->queue = refresh_queue;
    reply.watch_->limit = static_cast<double>(timeout);
    Watchdog::get().add(reply.watch_.get());
    struct Connecting {
        explicit Connecting(Watch* w) noexcept { connecting = w; }
        ~Connecting() { connecting = nullptr; }
        Connecting(const Connecting&) = delete;
        Connecting& operator=(const Connecting&) = delete;
    } connecting_now(reply.watch_.get());
    try {
        Ref requests = host::global(module, "requests");
        reply.session_ = host::call_method(requests.get(), names(module).session_class);
        Ref adapter = host::call(st.adapter_class);
        watch_pools(module, host::getattr(adapter.get(), names(module).poolmanager).get());
        for (const char* prefix : {"http://", "https://"}) {
            Ref p = host::str(prefix);
            host::call_method(reply.session_.get(), names(module).mount, {p.get(), adapter.get()});
        }
        // The HTTP client releases the interpreter lock while it waits on the network.
        reply.response_ = host::call_method(reply.session_.get(), names(module).get, {url.get()},
                                            {{"auth", auth.get()},
                                             {"headers", headers.get()},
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

RefreshScope::RefreshScope(PyObject* queue) noexcept : previous_(refresh_queue) {
    refresh_queue = queue;
    last_failure.clear();
}

RefreshScope::~RefreshScope() { refresh_queue = previous_; }

std::string failure_note() { return last_failure; }

void set_failure_note(std::string note) { last_failure = std::move(note); }

void log_failed_refresh(PyObject*) {
    if (last_failure.empty()) return;
    print_line("[TALVO_build] refresh failed: " + last_failure);
    last_failure.clear();
}

void log_failed_refresh(PyObject* module, PyObject* error) {
    if (error != nullptr && PyErr_GivenExceptionMatches(error, state_of(module).request_failed)) {
        log_failed_refresh(module);
        return;
    }
    std::string line = "[TALVO_build] refresh failed: ";
    line += error != nullptr ? utf8_of(host::type_name(error).get()) : std::string("error");
    std::string detail = error != nullptr ? text_of_exception(error) : std::string();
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
    last_failure.clear();
    print_line(line);
}

void define_client(PyObject* module) {
    State& st = state_of(module);
    Ref family = module_attr("requests", "RequestException");
    st.request_failed = host::check(PyErr_NewException("usr.lib.enigma2.python.TALVO.TALVO_build.RequestFailed",
                                                       family.get(), nullptr))
                            .release();
    st.pool_classes = make_pool_classes(module).release();
    st.adapter_class = make_adapter_class(module).release();
}

}  // namespace talvo_build
