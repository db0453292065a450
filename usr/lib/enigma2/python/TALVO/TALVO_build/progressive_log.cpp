// The console log of a running build, read from where the last refresh stopped.
//
// An image build's log runs to hundreds of megabytes, and between two refreshes it grows by
// kilobytes to a few megabytes. Jenkins serves the log from an offset on
// (`logText/progressiveText?start=N`): the text from there, console notes removed as in
// `consoleText`, and in `X-Text-Size` the offset to ask from next time, in bytes of the log as
// stored (notes included, so it cannot be had from the text). While the build runs an answer
// stops at the last complete line and carries a bounded number of lines; asking on from the
// offset it gave brings the rest.
//
// The scan's state (the rows so far, and what it holds back of a line or a name cut at the end
// of the last answer) stays with the screen, with the build and the offset it belongs to. The
// rows a refresh shows are those of a copy of that state, finished as a whole read finishes
// at the end of the log: the same rows as a whole read of the log as far as it was sent.
//
// The first read of a running build is progressive too, from 0: it is the same text as
// `consoleText`, and it gives the offset to go on from, which `consoleText` cannot (its length is
// the text's, not the stored log's). A build that is not running is read whole, as always, and so
// is any build on a server without the progressive log (404: asked once a screen, and unsaid). Whenever the progressive text cannot be trusted to be the whole
// read's (an answer that is not Jenkins', an offset that goes back, a failed read) the state
// goes and the log is read whole, with one line to the host's log that says why.
#include "progressive_log.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

namespace talvo_build {
namespace {

constexpr const char* state_attr = "_talvo_console";
constexpr const char* capsule_name = "TALVO_build.console_state";
// The lines one answer carries at most while the log is written (LargeText.MAX_LINES_READ): an
// answer with fewer came to the end of the log as it then stood.
constexpr std::uint64_t lines_per_answer = 10000;
// Answers one refresh asks for at most: 10,000 lines each, tens of megabytes in all. A log that
// grows faster than that is read on at the next refresh.
constexpr int answers_per_refresh = 1024;
// What a console note begins with (hudson.console.ConsoleNote.PREAMBLE): `consoleText` never
// carries one, so a progressive answer that does is not its text.
constexpr std::string_view note_preamble = "\x1b[8mha:";

// What a refresh leaves for the next one.
struct Kept {
    std::string job, number;     // the build the scan is of
    std::int64_t offset = 0;     // where the next answer starts, in bytes of the stored log
    log_scan::Scanner scan;      // the log before `offset`, not finished
};

struct ScreenLog {
    std::optional<Kept> kept;
    bool whole_only = false;  // this server's progressive log is of no use: read whole until reopened
};

void free_capsule(PyObject* capsule) {
    delete static_cast<ScreenLog*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// The screen's state, taken off it while this refresh works on it (a new one when it has none).
Ref take_state(PyObject* self) {
    if (Ref capsule = host::getattr_or_null(self, state_attr); capsule && PyCapsule_IsValid(capsule.get(), capsule_name)) {
        host::check(PyObject_DelAttrString(self, state_attr));
        return capsule;
    }
    auto* fresh = new ScreenLog;
    PyObject* capsule = PyCapsule_New(fresh, capsule_name, free_capsule);
    if (capsule == nullptr) {
        delete fresh;
        throw host::PyErrorSet{};
    }
    return Ref::steal(capsule);
}

ScreenLog& state_in(PyObject* capsule) {
    return *static_cast<ScreenLog*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// Puts the state back on the screen, unless the screen has closed meanwhile.
void put_back(PyObject* module, PyObject* queue, PyObject* self, PyObject* capsule) {
    if (gui::closed_flag(queue)) return;
    gui::ensure_open(module, queue);
    host::setattr(self, state_attr, capsule);
}

// X-Text-Size: a count of bytes, nothing else.
std::optional<std::int64_t> text_size(PyObject* value) {
    if (!PyUnicode_Check(value)) return std::nullopt;
    std::string_view v = host::utf8(value);
    std::int64_t n = 0;
    auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (err != std::errc() || end != v.data() + v.size() || v.empty() || n < 0) return std::nullopt;
    return n;
}

// Why a progressive read was given up.
struct GiveUp {
    std::string why;
    bool for_good = false;  // the server's progressive log cannot serve this screen
};

// One progressive answer's body, scanned, with what tells its text from the whole read's.
struct Body {
    std::uint64_t bytes = 0;
    std::uint64_t line_ends = 0;  // as Jenkins counts lines: each CR and each LF
    bool note = false;
    char last = '\n';
    std::string tail;  // the last bytes of the previous piece, for a preamble cut between pieces
};

void scan_piece(log_scan::Scanner& scan, Body& body, PyObject* chunk) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    host::check(PyBytes_AsStringAndSize(chunk, &data, &n));
    std::string_view piece(data, static_cast<std::size_t>(n));
    if (piece.empty()) return;
    if (!body.note) {
        std::string joined = body.tail;
        joined.append(piece.substr(0, note_preamble.size()));
        body.note = joined.find(note_preamble) != std::string::npos || piece.find(note_preamble) != std::string_view::npos;
        std::size_t keep = note_preamble.size() - 1;
        body.tail = piece.size() >= keep ? std::string(piece.substr(piece.size() - keep))
                                         : (body.tail + std::string(piece)).substr(0, keep);
    }
    body.bytes += piece.size();
    body.line_ends += static_cast<std::uint64_t>(std::count_if(piece.begin(), piece.end(), [](char c) { return c == '\n' || c == '\r'; }));
    body.last = piece.back();
    scan.feed(piece);
}

// Reads on from `kept.offset` until an answer brings nothing new, the log is complete or the
// refresh's bounds are reached. On success `kept` is the log as far as the server sent it.
std::optional<GiveUp> read_on(PyObject* module, PyObject* queue, PyObject* job, PyObject* build_number,
                              Kept& kept) {
    Ref slash = host::str("/");
    Ref path = host::str("/logText/progressiveText?start=");
    std::uint64_t total = 0;
    bool shown = false;
    for (int answer = 0; answer < answers_per_refresh; ++answer) {
        Ref start = host::str(std::to_string(kept.offset));
        try {
            Reply reply = server_get(module, job, {slash.get(), build_number, path.get(), start.get()}, 5,
                                     &gui::closed_flag(queue));
            const std::string& asked = reply.what();
            // A server without the progressive log (404) is read whole, as before there was
            // one, and that is no fault of anybody's: it goes unsaid.
            if (reply.status() == 404) return GiveUp{{}, true};
            if (reply.status() != 200) {
                return GiveUp{host::http::text_of_exception(reply.status_error().get()), true};
            }
            std::optional<std::int64_t> size;
            bool more = false, utf8 = false;
            reply.meanwhile([&] {
                gui::ensure_open(module, queue);
                size = text_size(reply.header("X-Text-Size").get());
                Ref more_header = reply.header("X-More-Data");
                more = PyUnicode_Check(more_header.get()) && host::utf8(more_header.get()) == "true";
                utf8 = utf8_console(reply);
            });
            if (!size) return GiveUp{asked + ": no X-Text-Size in the answer", true};
            if (!utf8) return GiveUp{asked + ": the text is not UTF-8", true};
            if (*size < kept.offset) {
                return GiveUp{asked + ": the log starts again from the top (X-Text-Size " + std::to_string(*size) + ")"};
            }
            if (!shown) {
                reply.meanwhile([&] { show_progress(module, queue, 70); });
                shown = true;
            }
            // Jenkins' text is the stored log without its notes: never longer than the stored
            // bytes it covers, never with a note of its own, and while the log is written never
            // a piece of a line. An answer that goes on past what it covers is not read to the
            // end of the log's limit.
            auto covered = static_cast<std::uint64_t>(*size - kept.offset);
            std::uint64_t allowed = std::min<std::uint64_t>(console_limit - total, std::max<std::uint64_t>(covered, 1 << 20));
            Body body;
            reply.stream(static_cast<std::size_t>(allowed), [&](PyObject* chunk) { scan_piece(kept.scan, body, chunk); });
            gui::ensure_open(module, queue);
            total += body.bytes;
            if (body.note) return GiveUp{asked + ": the text carries console notes", true};
            if (body.bytes > covered) return GiveUp{asked + ": more text than X-Text-Size covers"};
            if (more && body.bytes > 0 && body.last != '\n' && body.last != '\r') {
                return GiveUp{asked + ": the answer ends inside a line"};
            }
            if (body.bytes == 0 && covered > 0) return GiveUp{asked + ": X-Text-Size runs ahead of the text"};
            kept.offset = *size;
            if (!more || body.bytes == 0 || body.line_ends < lines_per_answer) break;
        } catch (const host::PyErrorSet&) {
            host::Caught err = host::Caught::take();
            if (err.is(state_of(module).screen_closed) || !request_failed(module, err)) err.rethrow();
            // The request's own text says which request failed and why.
            return GiveUp{host::http::text_of_exception(err.get())};
        }
    }
    return std::nullopt;
}

// The whole log, as `consoleText` gives it.
ConsoleRead read_whole(PyObject* module, PyObject* queue, PyObject* job, PyObject* build_number) {
    Ref slash = host::str("/");
    Ref console = host::str("/consoleText");
    Reply reply = server_get(module, job, {slash.get(), build_number, console.get()}, 5, &gui::closed_flag(queue));
    reply.meanwhile([&] {
        gui::ensure_open(module, queue);
        show_progress(module, queue, 70);
    });
    ConsoleRead read;
    if (reply.status() != 200) {
        read.why = reply.status_error();
        return read;
    }
    read.scan.emplace(scan_console(module, reply));
    gui::ensure_open(module, queue);
    return read;
}

ConsoleRead read_with(PyObject* module, PyObject* queue, PyObject* job, PyObject* build_number, Outcome outcome,
                      ScreenLog& screen) {
    std::string job_text = host::utf8_of(host::text_of(job).get());
    std::string number_text = host::utf8_of(host::text_of(build_number).get());
    std::optional<Kept> kept = std::move(screen.kept);
    screen.kept.reset();
    // Read on only for the build the state is of, and only while it ran at the last refresh.
    if (kept && (kept->job != job_text || kept->number != number_text)) kept.reset();
    if (!screen.whole_only && (kept || outcome == Outcome::running)) {
        if (!kept) kept.emplace(Kept{job_text, number_text, 0, log_scan::Scanner(host::char_classes(module))});
        std::optional<GiveUp> gave_up = read_on(module, queue, job, build_number, *kept);
        if (!gave_up) {
            ConsoleRead read;
            read.scan.emplace(kept->scan);
            read.scan->finish();
            if (outcome == Outcome::running) screen.kept = std::move(kept);
            return read;
        }
        screen.whole_only = gave_up->for_good;
        if (!gave_up->why.empty()) host::log_line("[TALVO_build] console log read whole: " + gave_up->why);
    }
    return read_whole(module, queue, job, build_number);
}

}  // namespace

ConsoleRead read_console(PyObject* module, PyObject* self, PyObject* queue, PyObject* job, PyObject* build_number,
                         Outcome outcome) {
    Ref capsule = take_state(self);
    ScreenLog& screen = state_in(capsule.get());
    ConsoleRead read;
    try {
        read = read_with(module, queue, job, build_number, outcome, screen);
    } catch (const host::PyErrorSet&) {
        // A refresh that fails keeps no scan, but what it learnt of the server stays.
        host::Caught err = host::Caught::take();
        screen.kept.reset();
        if (!err.is(state_of(module).screen_closed)) {
            try {
                put_back(module, queue, self, capsule.get());
            } catch (const host::PyErrorSet&) {
                PyErr_Clear();
            }
        }
        err.rethrow();
    }
    put_back(module, queue, self, capsule.get());
    return read;
}

void drop_console_state(PyObject* self) {
    if (PyObject_DelAttrString(self, state_attr) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw host::PyErrorSet{};
        PyErr_Clear();
    }
}

}  // namespace talvo_build
