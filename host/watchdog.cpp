// The watchdog thread (host/watchdog.hpp). Nothing here touches the interpreter.
#include "watchdog.hpp"

#include <algorithm>
#include <cstddef>
#include <thread>

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host::http {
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

// Often enough that a request no longer wanted is given up well within a second.
constexpr auto tick = std::chrono::milliseconds(100);

}  // namespace

Watchdog& Watchdog::get() {
    static Watchdog* dog = new Watchdog;
    return *dog;
}

void Watchdog::add(Watch* w) {
    std::lock_guard lock(m_);
    if (!running_) {
        std::thread(&Watchdog::run, this).detach();
        running_ = true;
    }
    w->since = Clock::now();
    watches_.push_back(w);
    cv_.notify_one();
}

void Watchdog::remove(Watch* w) noexcept {
    std::lock_guard lock(m_);
    watches_.erase(std::remove(watches_.begin(), watches_.end(), w), watches_.end());
    drop_socket(w);
}

Clock::time_point Watchdog::connection_begins(Watch* w) {
    std::lock_guard lock(m_);
    if (w->connections++ > 0) w->since = Clock::now();
    Clock::time_point window =
        w->since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(w->limit));
    return std::min(window, w->deadline);
}

void Watchdog::watch_socket(Watch* w, int fd) {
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

void Watchdog::end(Watch* w, Watch::Verdict why) {
    std::lock_guard lock(m_);
    if (w->verdict == Watch::Verdict::none) cut(w, why);
}

void Watchdog::progress(Watch* w, std::uint64_t bytes) noexcept {
    std::lock_guard lock(m_);
    w->reported = bytes;
}

bool Watchdog::kernel_count(Watch* w) noexcept {
    std::lock_guard lock(m_);
    return w->kernel_count;
}

Watch::Verdict Watchdog::verdict(Watch* w) noexcept {
    std::lock_guard lock(m_);
    return w->verdict;
}

void Watchdog::run() {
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

void Watchdog::check(Watch* w, Clock::time_point now) {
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
void Watchdog::cut(Watch* w, Watch::Verdict why) {
    w->verdict = why;
    if (w->fd >= 0) shutdown(w->fd, SHUT_RDWR);
}

void Watchdog::drop_socket(Watch* w) {
    if (w->fd >= 0) ::close(w->fd);
    w->fd = -1;
}

}  // namespace host::http
