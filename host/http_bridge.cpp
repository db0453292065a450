// The bridge to the HTTP client's classes (host/http_bridge.hpp).
#include "http_bridge.hpp"

#include "classes.hpp"
#include "facilities.hpp"
#include "http.hpp"
#include "http_common.hpp"
#include "name_lookup.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <netdb.h>
#include <sys/socket.h>

namespace host::http::bridge {
namespace {

// The exchange whose connection this thread is making (Connecting).
thread_local Watch* connecting = nullptr;

// `obj.name`, or null with no error set.
Ref lookup(PyObject* obj, const char* name) {
    Ref found = attribute_or_null(obj, name);
    if (!found) PyErr_Clear();
    return found;
}

// One line in the host's log (its standard output), as the host's own modules write there.
void log_line(PyObject* module, const std::string& text) {
    Ref name = host::getattr(module, "__name__");
    std::string owner = utf8_of(name.get());
    std::string line = "[" + owner.substr(owner.rfind('.') + 1) + "] " + text;
    Ref builtins = Ref::borrow(PyEval_GetBuiltins());
    PyObject* print = builtins ? PyDict_GetItemString(builtins.get(), "print") : nullptr;
    if (print == nullptr) return;
    Ref shown = host::check(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
    host::call(print, {shown.get()}, {{"flush", Py_True}});
}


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
    if (std::string missing = missing_name(); !missing.empty()) {
        host::raise(PyExc_RuntimeError, "requests cannot be bounded: %s", missing.c_str());
    }
    Ref pools = make_pool_classes(module);
    Ref adapter = make_adapter_class(module);
    Ref session = make_session_class(module);
    Ref classes = host::tuple({pools.get(), adapter.get(), session.get()});
    Ref old = Ref::steal(std::exchange(host_state(module).http_classes, classes.copy().release()));
    return classes;
}


}  // namespace

Connecting::Connecting(Watch* w) noexcept { connecting = w; }
Connecting::~Connecting() { connecting = nullptr; }

bool client_error(host::Caught& err) {
    Ref family = module_attr("requests", "RequestException");
    return err.is(family.get());
}

std::string missing_name() {
    Ref urllib3 = host::import("urllib3");
    Ref version = lookup(urllib3.get(), "__version__");
    std::string release = "urllib3 " + (version && PyUnicode_Check(version.get()) ? utf8_of(version.get()) : "?");
    // What the classes above override, set or read that urllib3 does not document.
    static constexpr const char* classes[][3] = {
        {"urllib3.connection", "HTTPConnection", "_new_conn"},
        {"urllib3.connection", "DummyConnection", nullptr},
        {"urllib3.connectionpool", "HTTPConnectionPool", "ConnectionCls"},
        {"urllib3.connectionpool", "HTTPSConnectionPool", "ConnectionCls"},
        {"urllib3.util.connection", "allowed_gai_family", nullptr},
    };
    for (const auto& [module_name, name, member] : classes) {
        std::string shown = std::string(module_name) + "." + name + (member != nullptr ? std::string(".") + member : "");
        Ref mod = Ref::steal(PyImport_ImportModule(module_name));
        if (!mod) PyErr_Clear();
        Ref found = mod ? lookup(mod.get(), name) : Ref();
        if (found && member != nullptr) found = lookup(found.get(), member);
        if (!found) return release + " has no " + shown;
    }
    // And what their instances carry: a connection's, and a pool manager's.
    Ref conn_class = module_attr("urllib3.connection", "HTTPConnection");
    Ref local = host::str("localhost");
    Ref conn_args = host::tuple({local.get()});
    Ref conn = Ref::steal(PyObject_Call(conn_class.get(), conn_args.get(), nullptr));
    if (!conn) PyErr_Clear();
    for (const char* member : {"_dns_host", "socket_options", "source_address"}) {
        if (!conn || !lookup(conn.get(), member)) return release + " has no urllib3.connection.HTTPConnection()." + member;
    }
    Ref manager_class = module_attr("urllib3.poolmanager", "PoolManager");
    Ref manager = Ref::steal(PyObject_CallNoArgs(manager_class.get()));
    if (!manager) PyErr_Clear();
    if (!manager || !lookup(manager.get(), "pool_classes_by_scheme")) {
        return release + " has no urllib3.poolmanager.PoolManager().pool_classes_by_scheme";
    }
    return {};
}

void prepare(PyObject* module) {
    if (std::string missing = missing_name(); !missing.empty()) {
        log_line(module, "requests cannot be bounded, and none is made: " + missing);
        return;
    }
    classes_of(module);
}

Ref session(PyObject* module, bool redirect_elsewhere) {
    Ref classes = classes_of(module);
    Ref made_session = host::call(made(classes.get(), session_made));
    if (!redirect_elsewhere) host::setattr(made_session.get(), "redirect_elsewhere", Py_False);
    Ref adapter = host::call(made(classes.get(), adapter_made));
    watch_pools(module, host::getattr(adapter.get(), "poolmanager").get());
    for (const char* prefix : {"http://", "https://"}) {
        Ref p = host::str(prefix);
        host::call_method(made_session.get(), "mount", {p.get(), adapter.get()});
    }
    return made_session;
}

}  // namespace host::http::bridge
