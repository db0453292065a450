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
//
// Here: the reply and the request that makes it. The watchdog, the name lookups, the bridge
// to the HTTP client's classes and the wording of failures are files of their own.
#include "http.hpp"

#include "facilities.hpp"
#include "http_bridge.hpp"
#include "http_common.hpp"
#include "http_failures.hpp"

#include <string_view>
#include <utility>

namespace host::http {
namespace {

// A JSON answer is a few kilobytes; more is not one of the servers' we ask.
constexpr std::size_t json_limit = std::size_t{4} << 20;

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


// A time-out for the HTTP client as the caller gave it: whole seconds as an int.
Ref seconds_value(double seconds) {
    if (seconds == static_cast<double>(static_cast<long>(seconds))) return host::integer(static_cast<long>(seconds));
    return host::check(PyFloat_FromDouble(seconds));
}

}  // namespace

Reply::Reply() = default;
Reply::Reply(Reply&&) noexcept = default;

Reply::~Reply() noexcept(false) {
    if (std::uncaught_exceptions() == unwinding_) {
        close();
        return;
    }
    // An error unwinds with the answer still open, which every way through the answer's
    // use prevents (`meanwhile`, the reading of its body). Rather than call the interpreter
    // here, where the thread's end at the interpreter's exit would abort the process, the
    // references are left. (That end itself is no error in flight: close() above lets it
    // through without touching the interpreter.)
    unwatch();
    (void)response_.release();
    (void)session_.release();
}

void Reply::unwatch() noexcept {
    if (!watch_) return;
    Watchdog::get().remove(watch_.get());
    watch_.reset();
}

void Reply::close() {
    unwatch();
    if (!response_ && !session_) return;
    // Also reached on a thread that lost the interpreter at its exit: the connection is
    // closed only where the interpreter may be called.
    if (!host::has_thread_state()) return;
    host::Caught pending = host::Caught::take();
    for (Ref* obj : {&response_, &session_}) {
        if (!*obj) continue;
        Ref close = host::getattr_quiet(obj->get(), "close");
        if (close && !Ref::steal(PyObject_CallNoArgs(close.get()))) PyErr_Clear();
        *obj = Ref();
    }
    pending.restore();
}

Ref Reply::status_error() const {
    std::string text = what_ + ": " + status_text_;
    Ref message = host::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    return host::call(failed_.get(), {message.get()});
}

void Reply::fail(const std::string& why, bool unreachable) {
    close();
    std::string text = what_ + ": " + why;
    Ref message = host::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    host::raise_value(unreachable ? unreachable_.get() : failed_.get(), message.get());
}

void Reply::fail(host::Caught& err) {
    Watch::Verdict verdict = watch_ ? Watchdog::get().verdict(watch_.get()) : Watch::Verdict::none;
    if (verdict == Watch::Verdict::cancelled || (cancelled_ != nullptr && cancelled_->load())) {
        close();
        host::raise(cancelled_error_.get(), "the request is no longer wanted");
    }
    std::string secs = seconds_text(timeout_);
    if (verdict == Watch::Verdict::timed_out) fail("time-out: less than 1 KiB/s for " + secs, true);
    if (verdict == Watch::Verdict::silent) fail("time-out: no answer within " + secs, true);
    if (verdict == Watch::Verdict::unresolved) fail("time-out: host name not resolved within " + secs, true);
    if (verdict == Watch::Verdict::overdue) fail("time-out: not done within " + secs, true);
    // What is not the client's own error, and ours raised further in, goes on as it is. Ours
    // are told by their very type: the client's own errors may derive from a caller's (its
    // InvalidURL is a ValueError too).
    PyObject* type = err ? reinterpret_cast<PyObject*>(Py_TYPE(err.get())) : nullptr;
    if (!bridge::client_error(err) || type == failed_.get() || type == unreachable_.get()) {
        close();
        err.rethrow();
    }
    Why why = why_failed(err.get(), timeout_);
    try {
        fail(why.text, why.unreachable);
    } catch (const host::PyErrorSet&) {
        // Ours, raised from the client's own error.
        host::Caught ours = host::Caught::take();
        PyException_SetCause(ours.get(), Ref::borrow(err.get()).release());
        ours.rethrow();
    }
}

Ref Reply::charset() { return response_ ? host::getattr(response_.get(), "encoding") : host::none(); }

Ref Reply::header(const char* name) {
    if (!response_) return host::none();
    Ref headers = host::getattr(response_.get(), "headers");
    Ref key = host::str(name);
    return host::call_method(headers.get(), "get", {key.get()});
}

void Reply::stream(std::size_t limit, const std::function<void(PyObject*)>& sink) {
    // The status is the answer; its body is not for reading.
    if (status_ != 200) fail(status_text_, false);
    try {
        long long announced = announced_length(response_.get());
        if (announced > static_cast<long long>(limit)) {
            fail("answer too large (" + std::to_string(announced) + " bytes announced, over " + size_text(limit) + ")",
                 false);
        }
        bool counted = Watchdog::get().kernel_count(watch_.get());
        Ref chunk_size = host::integer(counted ? 65536 : static_cast<long>(Watchdog::fallback_read));
        Ref it = host::call_method(response_.get(), "iter_content", {chunk_size.get()});
        Ref raw = host::getattr(response_.get(), "raw");
        std::size_t total = 0;
        while (Ref chunk = Ref::steal(PyIter_Next(it.get()))) {
            total += static_cast<std::size_t>(PyBytes_Size(chunk.get()));
            if (total > limit) fail("answer too large (over " + size_text(limit) + ")", false);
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
            fail(nothing);
        }
        if (announced >= 0) {
            Ref wire = host::call_method(raw.get(), "tell");
            unsigned long long got = PyLong_AsUnsignedLongLong(wire.get());
            if (PyErr_Occurred()) throw host::PyErrorSet{};
            if (got < static_cast<unsigned long long>(announced)) {
                fail(cut_short(got, static_cast<unsigned long long>(announced)), true);
            }
        }
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        fail(err);
    } catch (...) {
        // Not a Python error (memory, or the thread's end at exit): closed all the same.
        close();
        throw;
    }
    close();
}

Ref Reply::body(std::size_t limit) {
    std::string body;
    stream(limit, [&](PyObject* chunk) {
        char* data = nullptr;
        Py_ssize_t n = 0;
        host::check(PyBytes_AsStringAndSize(chunk, &data, &n));
        body.append(data, static_cast<std::size_t>(n));
    });
    return host::check(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
}

Ref Reply::json(PyObject* module) {
    Ref encoding;
    meanwhile([&] { encoding = charset(); });
    Ref body_bytes = body(json_limit);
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
        if (err.is(PyExc_RecursionError)) fail("answer is not usable JSON (nested too deeply)", false);
        if (err.is(PyExc_ValueError)) fail("answer is not valid JSON", false);
        err.rethrow();
    }
}

void prepare(PyObject* module) { bridge::prepare(module); }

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
    bridge::Connecting connecting_now(reply.watch_.get());
    reply.meanwhile([&] {
        try {
            reply.session_ = bridge::session(module, options.redirect_elsewhere);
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
            reply.fail(err);
        }
        if (Watchdog::get().verdict(reply.watch_.get()) != Watch::Verdict::none) {
            host::Caught nothing = host::Caught::take();  // the watchdog's verdict says it all
            reply.fail(nothing);
        }
        Ref status = host::getattr(reply.response_.get(), "status_code");
        reply.status_ = PyLong_AsLong(status.get());
        if (reply.status_ == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
        // Appended piece by piece: GCC 12 at -O3 takes `string + literal + string` for an
        // overlapping copy (-Wrestrict) and fails the build.
        reply.status_text_ = "HTTP ";
        reply.status_text_ += utf8_of(host::text_of(status.get()).get());
        Ref reason = host::getattr(reply.response_.get(), "reason");
        if (PyUnicode_Check(reason.get()) && PyUnicode_GetLength(reason.get()) > 0) {
            reply.status_text_ += ' ';
            reply.status_text_ += utf8_of(reason.get());
        }
    });
    if (reply.status_ != 200) reply.close();
    return reply;
}

}  // namespace host::http
