// The bridge between the bounded request and the interpreter's HTTP client (`requests` over
// urllib3): the one file that knows urllib3's private names.
//
// The client has no way to hand us its sockets or to bound a host-name lookup, so the bridge
// subclasses its classes at run time: connection classes whose `_new_conn` opens the socket
// under the watchdog's eye (the name looked up on a thread of its own, from the connection's
// `_dns_host`), pools that make those connections (`ConnectionCls`), an adapter whose pool
// managers, direct or through a proxy, use those pools (`pool_classes_by_scheme`), and a
// session that may keep redirections to the host asked. A urllib3 release that renames one of
// these breaks the bridge: `missing_name` says which, the module's load says so in the host's
// log, and each request fails naming it.
#pragma once

#include "py.hpp"
#include "watchdog.hpp"

#include <string>

namespace host::http::bridge {

// Makes the client's classes in `module` now (module load), instead of at the first request;
// a release of urllib3 that lacks what they need is named in the host's log instead.
void prepare(PyObject* module);

// A session of the HTTP client for one request, its connections watched.
Ref session(PyObject* module, bool redirect_elsewhere);

// The first of urllib3's private names that the bridge relies on and the installed release
// lacks, as "urllib3 <version> has no <name>"; empty when it has them all.
std::string missing_name();

// Whether `err` is one of the HTTP client's own errors (requests.RequestException).
bool client_error(host::Caught& err);

// The exchange whose connections this thread opens while the scope lasts: the connection
// classes find it here, as the client gives them nothing of ours.
class Connecting {
public:
    explicit Connecting(Watch* w) noexcept;
    ~Connecting();
    Connecting(const Connecting&) = delete;
    Connecting& operator=(const Connecting&) = delete;
};

}  // namespace host::http::bridge
