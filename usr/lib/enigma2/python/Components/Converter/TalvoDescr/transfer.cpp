// One request to the movie database, ended within its time-out however the server behaves.
//
// The converter asks on the GUI thread, so the picture and the remote control wait for each
// request. urllib's own time-out bounds every single wait for data, not the exchange: a server
// that sends one byte a second, or one that never stops sending, would hold the interface for
// as long as it likes. So the requests go through an opener with urllib's usual handlers
// (proxies, error statuses) and two of ours. One, for http and https, makes connections that
// read the answer, status line and headers included, through a reader that gives each wait only
// the time left before the request's deadline. Redirections share the deadline of the request
// that led to them. Connecting (to each address of the host in turn) and the TLS handshake as a
// whole get only the time left too; the host-name lookup is the resolver's. The other follows
// a redirection only while it stays with the host asked: the API key travels in the query, and
// a Location elsewhere that keeps the query would hand it to whoever is there.
#include "talvo_descr.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace talvo_descr {
namespace {

// Each read of the answer asks for this much; the whole answer is at most `answer_limit`.
inline constexpr long read_size = 64 * 1024;

double now() {
    using std::chrono::duration, std::chrono::steady_clock;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Ref seconds(double value) { return host::check(PyFloat_FromDouble(value)); }

double as_double(PyObject* number) {
    double v = PyFloat_AsDouble(number);
    if (v == -1.0 && PyErr_Occurred()) throw host::PyErrorSet{};
    return v;
}

// The seconds left before the deadline that `owner` (our handler or reader) carries; none left
// ends the request as a time-out.
double time_left(PyObject* owner) {
    Ref deadline = host::getattr(owner, "deadline");
    double left = as_double(deadline.get()) - now();
    if (!(left > 0.0)) {
        host::raise(PyExc_TimeoutError, "the movie database did not answer within the time-out");
    }
    return left;
}

[[noreturn]] void fail(PyObject* type, const char* what) {
    host::raise(type, "%s", what);
}

// --- the reader: a raw stream over the connection's socket ------------------------------------

// readable(self)
Ref reader_readable(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:readable", {"self"}, &self);
    return host::boolean(true);
}

// readinto(self, buffer): one wait for data, no longer than the request has left.
Ref reader_readinto(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *buffer = nullptr;
    host::parse(args, kwargs, "OO:readinto", {"self", "buffer"}, &self, &buffer);
    Ref left = seconds(time_left(self));
    Ref sock = host::getattr(self, "sock");
    host::call_method(sock.get(), "settimeout", {left.get()});
    Ref raw = host::getattr(self, "raw");
    return host::call_method(raw.get(), "readinto", {buffer});
}

// close(self): the socket's own file goes with it; while that file is open the socket stays
// open, as http.client expects of what it reads an answer from.
Ref reader_close(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:close", {"self"}, &self);
    PyObject* raw = PyObject_GetAttrString(self, "raw");
    if (raw == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw host::PyErrorSet{};
        PyErr_Clear();  // made but never handed a socket
    } else {
        Ref owned = Ref::steal(raw);
        host::call_method(owned.get(), "close");
    }
    Ref io = host::import("io");
    Ref base = host::getattr(io.get(), "RawIOBase");
    Ref base_close = host::getattr(base.get(), "close");
    return host::call(base_close.get(), {self});
}

// makefile(self, mode): what http.client reads the answer from.
Ref reader_makefile(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *mode = nullptr;
    host::parse(args, kwargs, "OO:makefile", {"self", "mode"}, &self, &mode);
    Ref io = host::import("io");
    Ref buffered = host::getattr(io.get(), "BufferedReader");
    return host::call(buffered.get(), {self});
}

PyMethodDef reader_readable_def = host::def<reader_readable>("readable", "readable(self)\n--\n\n");
PyMethodDef reader_readinto_def = host::def<reader_readinto>(
    "readinto", "readinto(self, buffer)\n--\n\nReads what the socket has, waiting no longer than the request may.");
PyMethodDef reader_close_def = host::def<reader_close>("close", "close(self)\n--\n\n");
PyMethodDef reader_makefile_def = host::def<reader_makefile>("makefile", "makefile(self, mode)\n--\n\n");

// --- the handler: urllib's http and https, with connections that keep the deadline ------------

// http_open(self, req) and https_open(self, req)
Ref handler_open(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *req = nullptr;
    host::parse(args, kwargs, "OO:open", {"self", "req"}, &self, &req);
    Ref scheme = host::getattr(req, "type");
    Ref https = host::str("https");
    bool secure = host::check(PyObject_RichCompareBool(scheme.get(), https.get(), Py_EQ)) != 0;
    Ref connection = host::getattr(self, "connection");
    Ref is_secure = host::boolean(secure);
    return host::call_method(self, "do_open", {connection.get(), req}, {{"secure", is_secure.get()}});
}

// connection(self, host, timeout=None, secure=False): what urllib sends the request on.
Ref handler_connection(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *host_port = nullptr, *timeout = nullptr, *secure = nullptr;
    host::parse(args, kwargs, "OO|OO:connection", {"self", "host", "timeout", "secure"}, &self, &host_port,
                &timeout, &secure);
    double wait = time_left(self);
    if (timeout != nullptr && timeout != Py_None) wait = std::min(wait, as_double(timeout));
    Ref wait_for = seconds(wait);
    Ref http_client = host::import("http.client");
    Ref conn;
    if (secure != nullptr && host::truthy(secure)) {
        Ref ca_file = host::global(module, "ca_file");
        Ref context = tls_context(module, ca_file.get());
        Ref cls = host::getattr(http_client.get(), "HTTPSConnection");
        conn = host::call(cls.get(), {host_port}, {{"timeout", wait_for.get()}, {"context", context.get()}});
    } else {
        Ref cls = host::getattr(http_client.get(), "HTTPConnection");
        conn = host::call(cls.get(), {host_port}, {{"timeout", wait_for.get()}});
    }
    Ref respond = host::getattr(self, "respond");
    host::setattr(conn.get(), "response_class", respond.get());
    // The connection's own way to open its socket (socket.create_connection) gives each
    // address of the host the whole time-out.
    Ref open_socket = host::getattr(self, "open_socket");
    host::setattr(conn.get(), "_create_connection", open_socket.get());
    return conn;
}

// open_socket(self, address, timeout=None, source_address=None): a socket connected to one of
// the addresses of (host, port), tried in the resolver's order within the time left. The
// socket keeps the time then left as its time-out, which bounds a TLS handshake on it as a
// whole.
Ref handler_open_socket(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *address = nullptr, *timeout = nullptr, *source_address = nullptr;
    host::parse(args, kwargs, "OO|OO:open_socket", {"self", "address", "timeout", "source_address"}, &self,
                &address, &timeout, &source_address);
    Ref socket_module = host::import("socket");
    Ref getaddrinfo = host::getattr(socket_module.get(), "getaddrinfo");
    Ref host_name = host::getitem(address, host::integer(0).get());
    Ref port = host::getitem(address, host::integer(1).get());
    Ref any_family = host::integer(0);
    Ref stream = host::getattr(socket_module.get(), "SOCK_STREAM");
    Ref infos = host::call(getaddrinfo.get(), {host_name.get(), port.get(), any_family.get(), stream.get()});
    Ref socket_class = host::getattr(socket_module.get(), "socket");

    host::Caught last_error;
    Ref iter = host::check(PyObject_GetIter(infos.get()));
    while (PyObject* item = PyIter_Next(iter.get())) {
        Ref info = Ref::steal(item);
        Ref left = seconds(time_left(self));
        Ref family = host::getitem(info.get(), host::integer(0).get());
        Ref kind = host::getitem(info.get(), host::integer(1).get());
        Ref protocol = host::getitem(info.get(), host::integer(2).get());
        Ref sockaddr = host::getitem(info.get(), host::integer(4).get());
        Ref sock = host::call(socket_class.get(), {family.get(), kind.get(), protocol.get()});
        try {
            host::call_method(sock.get(), "settimeout", {left.get()});
            if (source_address != nullptr && source_address != Py_None) {
                host::call_method(sock.get(), "bind", {source_address});
            }
            host::call_method(sock.get(), "connect", {sockaddr.get()});
        } catch (const host::PyErrorSet&) {
            host::Caught err = host::Caught::take();
            host::call_method(sock.get(), "close");
            if (!err.is(PyExc_OSError)) err.rethrow();
            last_error = std::move(err);
            continue;
        }
        Ref still_left = seconds(time_left(self));
        host::call_method(sock.get(), "settimeout", {still_left.get()});
        return sock;
    }
    if (PyErr_Occurred()) throw host::PyErrorSet{};
    if (last_error.get() != nullptr) last_error.rethrow();
    fail(PyExc_OSError, "the host name has no address");
}

// respond(self, sock, debuglevel=0, method=None, url=None): the answer on `sock`, read through
// a reader that carries the request's deadline.
Ref handler_respond(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *sock = nullptr, *debuglevel = nullptr, *method = nullptr, *url = nullptr;
    host::parse(args, kwargs, "OO|OOO:respond", {"self", "sock", "debuglevel", "method", "url"}, &self, &sock,
                &debuglevel, &method, &url);
    Ref reader = host::call(state_of(module).reader_class);
    Ref rb = host::str("rb");
    Ref unbuffered = host::integer(0);
    Ref raw = host::call_method(sock, "makefile", {rb.get()}, {{"buffering", unbuffered.get()}});
    host::setattr(reader.get(), "raw", raw.get());
    host::setattr(reader.get(), "sock", sock);
    Ref deadline = host::getattr(self, "deadline");
    host::setattr(reader.get(), "deadline", deadline.get());

    Ref http_client = host::import("http.client");
    Ref cls = host::getattr(http_client.get(), "HTTPResponse");
    Ref level = debuglevel != nullptr ? Ref::borrow(debuglevel) : host::integer(0);
    Ref how = Ref::borrow(method != nullptr ? method : Py_None);
    Ref where = Ref::borrow(url != nullptr ? url : Py_None);
    return host::call(cls.get(), {reader.get(), level.get()}, {{"method", how.get()}, {"url", where.get()}});
}

PyMethodDef handler_open_def = host::def<handler_open>("open", "open(self, req)\n--\n\n");
PyMethodDef handler_connection_def = host::def<handler_connection>(
    "connection", "connection(self, host, timeout=None, secure=False)\n--\n\n");
PyMethodDef handler_open_socket_def = host::def<handler_open_socket>(
    "open_socket", "open_socket(self, address, timeout=None, source_address=None)\n--\n\n");
PyMethodDef handler_respond_def = host::def<handler_respond>(
    "respond", "respond(self, sock, debuglevel=0, method=None, url=None)\n--\n\n");

// --- the redirections: urllib's, as long as they stay with the host ---------------------------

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
    Ref parse = host::import("urllib.parse");
    Ref urlsplit = host::getattr(parse.get(), "urlsplit");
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

// redirect_request(self, req, fp, code, msg, headers, newurl): urllib's new request for a
// redirection that stays with the host; None for one that leaves it, and urllib then fails
// the request with the redirection's status.
Ref redirect_request(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *req = nullptr, *fp = nullptr, *code = nullptr, *msg = nullptr, *headers = nullptr,
             *newurl = nullptr;
    host::parse(args, kwargs, "OOOOOOO:redirect_request", {"self", "req", "fp", "code", "msg", "headers", "newurl"},
                &self, &req, &fp, &code, &msg, &headers, &newurl);
    Ref full_url = host::getattr(req, "full_url");
    if (!same_host(full_url.get(), newurl)) return host::none();
    Ref request = host::import("urllib.request");
    Ref base = host::getattr(request.get(), "HTTPRedirectHandler");
    Ref follow = host::getattr(base.get(), "redirect_request");
    return host::call(follow.get(), {self, req, fp, code, msg, headers, newurl});
}

PyMethodDef redirect_request_def = host::def<redirect_request>(
    "redirect_request", "redirect_request(self, req, fp, code, msg, headers, newurl)\n--\n\n");

// An opener with urllib's handlers for everything but the connections, and ours, whose
// connections end by `deadline`.
Ref opener_until(PyObject* module, double deadline) {
    Ref request = host::import("urllib.request");
    Ref director = host::getattr(request.get(), "OpenerDirector");
    Ref opener = host::call(director.get());
    for (const char* name : {"ProxyHandler", "UnknownHandler", "HTTPDefaultErrorHandler", "HTTPErrorProcessor"}) {
        Ref cls = host::getattr(request.get(), name);
        Ref handler = host::call(cls.get());
        host::call_method(opener.get(), "add_handler", {handler.get()});
    }
    Ref redirects = host::call(state_of(module).redirect_class);
    host::call_method(opener.get(), "add_handler", {redirects.get()});
    Ref ours = host::call(state_of(module).handler_class);
    Ref until = seconds(deadline);
    host::setattr(ours.get(), "deadline", until.get());
    host::call_method(opener.get(), "add_handler", {ours.get()});
    return opener;
}

// Closes an answer when the scope ends, so that its connection goes at once and not whenever
// the object happens to be freed. An error while closing never hides the one that ended the
// scope; on a normal exit it is the caller's.
class ClosingAnswer {
public:
    explicit ClosingAnswer(Ref answer) : answer_(std::move(answer)) {}
    ClosingAnswer(const ClosingAnswer&) = delete;
    ClosingAnswer& operator=(const ClosingAnswer&) = delete;
    ~ClosingAnswer() noexcept(false) {
        if (!answer_) return;
        host::Caught pending = host::Caught::take();
        Ref done = Ref::steal(PyObject_CallMethod(answer_.get(), "close", nullptr));
        if (!done) PyErr_Clear();
        pending.restore();
    }
    PyObject* get() const noexcept { return answer_.get(); }
    void close() {
        Ref answer = std::move(answer_);
        host::call_method(answer.get(), "close");
    }

private:
    Ref answer_;
};

// The whole body, read in pieces so that an answer over the limit is given up as soon as it
// is known to be one, and one shorter than it announced is not taken for a whole one.
Ref read_body(PyObject* answer) {
    // http.client's own reading of Content-Length, by which it ends the body: None when the
    // answer is chunked or says nothing. (Its read(n) ends quietly at a short body.)
    Ref length = host::getattr(answer, "length");
    long long announced = -1;
    if (length.get() != Py_None) {
        announced = PyLong_AsLongLong(length.get());
        if (announced == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
        if (announced > answer_limit) fail(PyExc_ValueError, "the answer announces more than 1 MiB");
    }
    Ref pieces = host::check(PyList_New(0));
    Ref size = host::integer(read_size);
    long long total = 0;
    for (;;) {
        Ref piece = host::call_method(answer, "read", {size.get()});
        Py_ssize_t n = PyBytes_Size(piece.get());
        if (n < 0) throw host::PyErrorSet{};
        if (n == 0) break;
        total += n;
        if (total > answer_limit) fail(PyExc_ValueError, "the answer is longer than 1 MiB");
        host::check(PyList_Append(pieces.get(), piece.get()));
    }
    if (announced >= 0 && total < announced) fail(PyExc_ConnectionError, "the answer was cut short");
    Ref nothing = host::check(PyBytes_FromStringAndSize(nullptr, 0));
    return host::call_method(nothing.get(), "join", {pieces.get()});
}

}  // namespace

Ref tls_context(PyObject* module, PyObject* ca_file) {
    State& st = state_of(module);
    if (st.tls_context != nullptr && st.tls_ca_file != nullptr &&
        host::check(PyObject_RichCompareBool(st.tls_ca_file, ca_file, Py_EQ)) != 0) {
        return Ref::borrow(st.tls_context);
    }
    // Our own context even for the system's certificates: hosts are known to swap the default
    // one of https for a context that checks nothing.
    Ref ssl = host::import("ssl");
    Ref make = host::getattr(ssl.get(), "create_default_context");
    Ref context = ca_file == Py_None ? host::call(make.get()) : host::call(make.get(), {}, {{"cafile", ca_file}});
    Ref old_context = Ref::steal(std::exchange(st.tls_context, context.copy().release()));
    Ref old_ca_file = Ref::steal(std::exchange(st.tls_ca_file, Ref::borrow(ca_file).release()));
    return context;
}

Ref fetch_json(PyObject* module, PyObject* url) {
    Ref timeout = host::global(module, "timeout");
    Ref opener = opener_until(module, now() + as_double(timeout.get()));
    ClosingAnswer answer(host::call_method(opener.get(), "open", {url}, {{"timeout", timeout.get()}}));
    Ref body = read_body(answer.get());
    answer.close();
    Ref utf8 = host::str("utf-8");
    Ref text = host::call_method(body.get(), "decode", {utf8.get()});
    Ref json = host::global(module, "json");
    return host::call_method(json.get(), "loads", {text.get()});
}

void init_transfer(PyObject* module) {
    State& st = state_of(module);
    Ref name = host::getattr(module, "__name__");
    std::string loaded_name(host::utf8(name.get()));

    Ref io = host::import("io");
    Ref raw_base = host::getattr(io.get(), "RawIOBase");
    host::ClassBuilder reader(raw_base.get(), "AnswerReader", loaded_name.c_str());
    reader.add("readable", host::make_method(&reader_readable_def, module).get());
    reader.add("readinto", host::make_method(&reader_readinto_def, module).get());
    reader.add("close", host::make_method(&reader_close_def, module).get());
    reader.add("makefile", host::make_method(&reader_makefile_def, module).get());
    st.reader_class = reader.build().release();

    Ref request = host::import("urllib.request");
    Ref base = host::getattr(request.get(), "AbstractHTTPHandler");
    host::ClassBuilder handler(base.get(), "BoundedHandler", loaded_name.c_str());
    Ref prepare = host::getattr(base.get(), "do_request_");
    handler.add("http_request", prepare.get());
    handler.add("https_request", prepare.get());
    Ref open = host::make_method(&handler_open_def, module);
    handler.add("http_open", open.get());
    handler.add("https_open", open.get());
    handler.add("connection", host::make_method(&handler_connection_def, module).get());
    handler.add("open_socket", host::make_method(&handler_open_socket_def, module).get());
    handler.add("respond", host::make_method(&handler_respond_def, module).get());
    st.handler_class = handler.build().release();

    Ref redirect_base = host::getattr(request.get(), "HTTPRedirectHandler");
    host::ClassBuilder redirects(redirect_base.get(), "SameHostRedirects", loaded_name.c_str());
    redirects.add("redirect_request", host::make_method(&redirect_request_def, module).get());
    st.redirect_class = redirects.build().release();
}

}  // namespace talvo_descr
