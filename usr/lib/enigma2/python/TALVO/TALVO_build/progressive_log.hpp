// The console log a refresh reads: only what was added since the last refresh while the
// same build runs, the whole log otherwise (progressive_log.cpp).
#pragma once

#include "log_scan.hpp"
#include "talvo_build.hpp"

#include <optional>

namespace talvo_build {

struct ConsoleRead {
    std::optional<log_scan::Scanner> scan;  // the log as it stands, finished; none when it could not be read
    Ref why;                                // the whole log's answer was an HTTP error: that failure
};

// The console log of build `build_number` of `job`, scanned, for the screen `self`: read on from
// where its last refresh stopped when that refresh read the same build while it ran, else from
// the start. The scan's state stays with the screen for its next refresh.
ConsoleRead read_console(PyObject* module, PyObject* self, PyObject* queue, PyObject* job, PyObject* build_number,
                         Outcome outcome);

// The screen closes: what its refreshes kept of the log goes with it.
void drop_console_state(PyObject* self);

}  // namespace talvo_build
