// Host-name lookups on threads of their own, so that waiting for one can be bounded
// (host/name_lookup.cpp says why). Nothing here touches the interpreter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host::http::name_lookup {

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

}  // namespace host::http::name_lookup
