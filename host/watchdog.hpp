// The watchdog of the bounded request: a thread of our own that holds every exchange to its
// time-out however the network and the server behave (host/http.cpp says how it is used).
//
// It never touches the interpreter: it reads the kernel's count of received bytes and the
// request's cancel flag, and ends an exchange by shutting down a duplicate of its socket's
// descriptor, so that whatever the caller waits in (the connect, the TLS handshake, the
// answer) returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace host::http {

using Clock = std::chrono::steady_clock;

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

class Watchdog {
public:
    // The read size when only the caller counts: small enough that the speed rule can
    // still tell a drip from a slow but steady transfer.
    static constexpr std::uint64_t fallback_read = 1024;

    // Never destroyed: its thread may still wait on it while the process exits.
    static Watchdog& get();

    // The exchange begins: the speed rule's window opens now.
    void add(Watch* w);
    void remove(Watch* w) noexcept;
    // A connection of `w` begins: when its name lookup and connect must have ended. The
    // first one has what is left of the request's time-out; one for a redirect has a new
    // window, as a new request would; neither goes past the deadline of the exchange.
    Clock::time_point connection_begins(Watch* w);
    // A socket of `w` exists, not yet connected: watch it from now on.
    void watch_socket(Watch* w, int fd);
    // The caller gives the exchange up itself (its name lookup took too long).
    void end(Watch* w, Watch::Verdict why);
    // Without the kernel's count: `bytes` have been read so far.
    void progress(Watch* w, std::uint64_t bytes) noexcept;
    bool kernel_count(Watch* w) noexcept;
    Watch::Verdict verdict(Watch* w) noexcept;

private:
    Watchdog() = default;
    void run();
    void check(Watch* w, Clock::time_point now);
    static void cut(Watch* w, Watch::Verdict why);
    static void drop_socket(Watch* w);

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Watch*> watches_;
    bool running_ = false;
};

}  // namespace host::http
