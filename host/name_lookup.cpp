// Host-name lookups on threads of their own.
//
// getaddrinfo() waits as long as the resolver's configuration says (5 s and two tries for each
// name server by default), so a name server that never answers would hold a request longer
// than its time-out, and nothing can end that wait early when the request is given up. So the
// lookup runs on a thread of its own, which never touches the interpreter, and the request
// waits for it only as long as it may. A lookup that nobody waits for any more goes on until
// the resolver gives up, and its answer is dropped. A request for the same name meanwhile
// waits for that lookup instead of starting another, so a silent name server costs one thread
// per name, not one per request.
#include "name_lookup.hpp"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace host::http::name_lookup {

class Lookup {
public:
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Answer answer;
};

namespace {

Answer resolve_now(const std::string& host, const std::string& port, int family, int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    Answer answer;
    answer.error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (answer.error == EAI_SYSTEM) answer.sys_errno = errno;
    if (answer.error != 0) return answer;
    for (addrinfo* p = found; p != nullptr; p = p->ai_next) {
        Address a{p->ai_family, p->ai_socktype, p->ai_protocol, {}, 0, 0, 0};
        char ip[INET6_ADDRSTRLEN] = {};
        if (p->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
            a.port = ntohs(in->sin_port);
        } else if (p->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
            a.port = ntohs(in6->sin6_port);
            a.flowinfo = ntohl(in6->sin6_flowinfo);
            a.scope_id = in6->sin6_scope_id;
        } else {
            continue;
        }
        a.ip = ip;
        answer.addresses.push_back(std::move(a));
    }
    freeaddrinfo(found);
    return answer;
}

// The lookups under way, by what they look up. Never destroyed: a lookup's thread may
// still finish while the process exits.
struct UnderWay {
    std::mutex m;
    std::map<std::string, std::weak_ptr<Lookup>> lookups;
};

UnderWay& under_way() {
    static UnderWay* all = new UnderWay;
    return *all;
}

void run(const std::shared_ptr<Lookup>& lookup, const std::string& host, const std::string& port, int family,
         const std::string& key) {
    Answer answer;
    try {
        answer = resolve_now(host, port, family, 0);
    } catch (const std::bad_alloc&) {
        answer = Answer{EAI_MEMORY, 0, {}};
    }
    {
        std::lock_guard lock(lookup->m);
        lookup->answer = std::move(answer);
        lookup->done = true;
    }
    lookup->cv.notify_all();
    UnderWay& all = under_way();
    std::lock_guard lock(all.m);
    auto it = all.lookups.find(key);
    if (it != all.lookups.end() && it->second.lock() == lookup) all.lookups.erase(it);
}

}  // namespace

std::shared_ptr<Lookup> start(const std::string& host, const std::string& port, int family) {
    auto lookup = std::make_shared<Lookup>();
    // An address written out needs no resolver.
    Answer numeric = resolve_now(host, port, family, AI_NUMERICHOST);
    if (numeric.error != EAI_NONAME) {
        lookup->answer = std::move(numeric);
        lookup->done = true;
        return lookup;
    }
    std::string key = host + '\n' + port + '\n' + std::to_string(family);
    UnderWay& all = under_way();
    std::lock_guard lock(all.m);
    if (std::shared_ptr<Lookup> running = all.lookups[key].lock()) return running;
    all.lookups[key] = lookup;
    try {
        std::thread([lookup, host, port, family, key] { run(lookup, host, port, family, key); }).detach();
    } catch (const std::system_error& e) {
        all.lookups.erase(key);
        lookup->answer = Answer{EAI_SYSTEM, e.code().value(), {}};
        lookup->done = true;
    }
    return lookup;
}

bool wait(Lookup& lookup, std::chrono::steady_clock::time_point until, Answer& answer) {
    std::unique_lock lock(lookup.m);
    if (!lookup.cv.wait_until(lock, until, [&] { return lookup.done; })) return false;
    answer = lookup.answer;  // others may be waiting for the same answer
    return true;
}

}  // namespace host::http::name_lookup
