// The wording of a failed request: what the host's log and the caller's message say of it,
// in a few words, and whether it was the network's or the server's trouble of the moment.
#pragma once

#include "py.hpp"

#include <cstddef>
#include <string>

namespace host::http {

// What went wrong, and whether it was the network's or the server's trouble (asking again
// later may well work) and not a request that could not be made, or an answer of no use.
struct Why {
    Why(const char* what) : text(what), unreachable(true) {}
    Why(std::string what, bool network = true) : text(std::move(what)), unreachable(network) {}
    std::string text;
    bool unreachable;
};

// What the HTTP client's error `exc` (with what it was raised from) says went wrong, for a
// request with `timeout` seconds to each wait.
Why why_failed(PyObject* exc, double timeout);

// The seconds of a time-out as the host's log shows them: "5 s", "1.5 s".
std::string seconds_text(double seconds);
// A limit of a body's size: "4 MiB".
std::string size_text(std::size_t bytes);
// A body shorter than its announced length.
std::string cut_short(unsigned long long got, unsigned long long announced);

}  // namespace host::http
