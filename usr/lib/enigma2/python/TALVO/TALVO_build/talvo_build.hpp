// The build monitor: shared declarations of its source files.
#pragma once

#include "host/classes.hpp"
#include "host/config.hpp"
#include "host/facilities.hpp"
#include "host/http.hpp"
#include "host/py.hpp"
#include "log_scan.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talvo_build {

using host::Ref;

inline constexpr const char* module_name = "usr.lib.enigma2.python.TALVO.TALVO_build";

// The screen's widgets, by the names the skin gives them.
namespace widget {
inline constexpr const char* build_list = "build_list";
inline constexpr const char* progress = "progress";
inline constexpr const char* loading_text = "loading_text";
inline constexpr const char* key_red = "key_red";
inline constexpr const char* title = "title";
inline constexpr const char* build_summary = "build_summary";  // the last build shown, at a glance
inline constexpr const char* actions = "actions";
}  // namespace widget

// Attributes of the screen that a refresh reads or sets.
namespace attr {
inline constexpr const char* list = "list";    // the entries, (picture path, text) pairs
inline constexpr const char* timer = "timer";  // the refresh timer
inline constexpr const char* job_name = "JOB_NAME";
inline constexpr const char* gui_queue = "_talvo_gui";  // the screen's call queue (gui_calls.cpp)
}  // namespace attr

// Names used on every refresh and every widget or timer call, interned once at module
// load (host::name makes the name anew at each call).
struct Names {
    PyObject *set_list, *set_value, *set_text, *show, *hide, *start, *stop, *is_active, *clear;
    PyObject *list, *timer, *job_name, *gui_queue;                  // screen attributes
    PyObject *build_list, *progress, *loading_text, *build_summary;  // widgets
    // the refresh's own calls: the screen's methods, the HTTP client's errors, str
    PyObject *get_last_build_number, *parse_build_data, *fetch_build_data, *thread_class;
    PyObject *request_exception, *decode, *get, *lower, *upper;
};
inline constexpr std::pair<PyObject* Names::*, const char*> name_texts[] = {
    {&Names::set_list, host::facility::list_set_list},
    {&Names::set_value, host::facility::progress_set_value},
    {&Names::set_text, host::facility::label_set_text},
    {&Names::show, host::facility::widget_show},
    {&Names::hide, host::facility::widget_hide},
    {&Names::start, host::facility::timer_start},
    {&Names::stop, host::facility::timer_stop},
    {&Names::is_active, host::facility::timer_is_active},
    {&Names::clear, "clear"},
    {&Names::list, attr::list},
    {&Names::timer, attr::timer},
    {&Names::job_name, attr::job_name},
    {&Names::gui_queue, attr::gui_queue},
    {&Names::build_list, widget::build_list},
    {&Names::progress, widget::progress},
    {&Names::loading_text, widget::loading_text},
    {&Names::build_summary, widget::build_summary},
    {&Names::lower, "lower"},
    {&Names::get, "get"},
    {&Names::upper, "upper"},
    {&Names::decode, "decode"},
    {&Names::get_last_build_number, "get_last_build_number"},
    {&Names::parse_build_data, "parse_build_data"},
    {&Names::thread_class, "Thread"},
    {&Names::fetch_build_data, "fetch_build_data"},
    {&Names::request_exception, "RequestException"},
};

// The message row of a refresh that failed.
inline constexpr const char* failure_message = "No receiver in compilation.";
// The heading, which the screen shows on every image.
inline constexpr const char* heading = "TALVO BUILD INFO";

// Per-module state: our own types and constants, never the module's globals (those
// are looked up in the namespace at each use).
struct State {
    host::HostState base;      // the host layer's (host/classes.hpp)
    PyObject* gui_calls_type;  // the screen's hand-over queue (gui_calls.cpp)
    PyObject* screen_closed;   // raised inside a refresh once its screen has closed
    PyObject* request_failed;  // a failed build-server request: a requests.RequestException (client.cpp)
    PyObject* ca_file;         // [build-server] ca_file, or None for the system's certificates
    PyObject* watch_type;      // BuildWatch (build_watch.cpp)
    PyObject* session;         // what this session's screens showed (build_watch.cpp): it changes, so an object of its own
    Names names;

    // The references above beyond `base`, for the module's traverse and clear.
    template <typename Visit>
    void each_object(Visit&& visit) {
        visit(gui_calls_type);
        visit(screen_closed);
        visit(request_failed);
        visit(ca_file);
        visit(watch_type);
        visit(session);
        for (auto [member, text] : name_texts) visit(names.*member);
    }
};

State& state_of(PyObject* module);
inline const Names& names(PyObject* module) { return state_of(module).names; }

// The build-server entries of the configuration, as the file holds them.
struct ScrambledSettings {
    host::ConfigFile file;
    Ref key, url, user, token;
    Ref ca_file;  // not scrambled; "" when the entry is absent
};
ScrambledSettings read_settings();

// Load steps, in the order the module body runs them.
void define_descrambler(PyObject* module);                           // settings.cpp
void bind_settings(PyObject* module, const ScrambledSettings& cfg);  // settings.cpp: JENKINS_*
void define_client(PyObject* module);         // client.cpp: RequestFailed
void define_job_queries(PyObject* module);    // job_queries.cpp: is_job_running
void define_colours(PyObject* module);        // colours.cpp: set_colored_label, get_color_hex
void define_screen(PyObject* module);         // screen.cpp: TalvoBuildScreenInfo
void define_list_entry(PyObject* module);     // rows.cpp: build_list_entry

// ---------------------------------------------------------------------------
// The build-server client (client.cpp), over the shared bounded request (host/http.hpp).

// The answer to one build-server request, its body not read yet. A request that fails
// (no connection, time-out, certificate, an answer too large or cut short, a body that
// is not JSON, a status other than 200 when the body is read) raises the module's
// RequestFailed, a requests.RequestException whose text names the request and what went
// wrong: that text is all the host's log says of it. A refresh whose screen closes meanwhile
// raises ScreenClosed.
using host::http::Reply;

// The build-server request: GET JENKINS_URL + "/job/" + job + path with the module's
// credentials, headers and the given time-out. Once `cancelled` is set it gives up, raising
// ScreenClosed: the closed flag of the screen that asked (gui::closed_flag), or the build
// watch's stop; null for a request of no screen. The flag must outlive the reply.
Reply server_get(PyObject* module, PyObject* job, std::initializer_list<PyObject*> path, long timeout,
                 const std::atomic<bool>* cancelled);

// Whether `err` is one of the HTTP client's own errors (requests.RequestException),
// ours among them.
bool request_failed(PyObject* module, host::Caught& err);

// A refresh ends showing a failure: one line to the host's log (standard output) saying
// what `error` was. A failed request's (RequestFailed) names the request and why it
// failed; any other is named by its type and text.
void log_failed_refresh(PyObject* module, PyObject* error);

// One line to the host's log (standard output), whatever state the interpreter's error is in.

// A log of more than this is not a build's: the request fails rather than fill the box.
inline constexpr std::size_t console_limit = std::size_t{512} << 20;

// The console log of `reply`, scanned while it arrives (console_log.cpp).
log_scan::Scanner scan_console(PyObject* module, Reply& reply);
// Whether the answer's text is UTF-8 as the scan reads it (declared so, or not declared).
bool utf8_console(Reply& reply);

// ---------------------------------------------------------------------------
// A refresh: the job it shows (job_choice.cpp), the list's entries (rows.cpp) and what it
// shows of itself (progress.cpp).

// The job a refresh shows: none when neither job has a build, or when the server could not
// be asked (`unanswered`: a status or build-number query went without an answer). Without a
// job, `why` is what the host's log names: the failure of the last query left unanswered, or
// else the last answer other than 200 (a 404: no such job or build); null when every query
// was answered with 200.
struct JobChoice {
    Ref job;
    bool unanswered = false;
    Ref why;
};
JobChoice choose_job(PyObject* module, PyObject* self, PyObject* queue);

// What a job query (job_queries.cpp) learnt: its value, the "no" of False or None when the
// server could not tell, and then why: the failed request's error (no connection, a
// time-out, a body that is not JSON), or the status error of an answer other than 200. A 404
// answers all the same (there is no such job or build); any other leaves it `unanswered`.
struct Asked {
    Ref value;
    Ref why;
    bool unanswered = false;
};
// is_job_running(job) and self.get_last_build_number(job), through the names a caller may
// have given other functions, with what they learnt; for the refresh of the screen `self`
// whose queue is `queue`.
Asked ask_running(PyObject* module, PyObject* queue, PyObject* job);
Asked ask_last_build_number(PyObject* module, PyObject* self, PyObject* queue, PyObject* job);

// How the last build stands, as its record says: running, ended in one of three ways, or
// not said (a record without a boolean "building", or a finished one without a result).
enum class Outcome { unknown, running, succeeded, failed, aborted };
Outcome outcome_of(PyObject* module, PyObject* record);

// Appends the entry (picture, text) to `list`.
void add_row(PyObject* list, PyObject* picture, PyObject* text);
// The entry of a message: the default picture with the translated `message`.
Ref message_entry(PyObject* module, const char* message);
// Appends that entry to `list`.
void add_message(PyObject* module, PyObject* list, const char* message);
// Appends the row of a build whose record could not be fetched.
void add_build_error(PyObject* module, PyObject* list, PyObject* build_number);
// Appends the row of one receiver model (`name`, UTF-8), from what the log says of it and
// how the build stands.
void add_machine_row(PyObject* module, PyObject* list, const std::string& name, PyObject* build_number,
                     const log_scan::Times* times, Outcome outcome);

// The line that sums up the last build shown (summary.cpp): job, build number, how it
// stands, how many of its models are compiled, and the time of this refresh.
struct BuildCount {
    long models = 0, compiled = 0;  // distinct names in the log; those with a total-time line
};
// A running build whose `record` has an estimate also gets the time it has left.
void show_summary(PyObject* module, PyObject* queue, PyObject* job, PyObject* build_number, Outcome outcome,
                  BuildCount count, PyObject* record = nullptr);
// "42 of 60 compiled", translated.
Ref compiled_words(PyObject* module, BuildCount count);
// Empties the line: the server has no build to sum up.
void clear_summary(PyObject* module, PyObject* queue);

// Times of a build record in words (build_times.cpp). `now` is the receiver's clock in ms
// since the epoch, as the records count.
double now_ms();
// `_(pattern) % values`; the pattern as written when its translation does not fit the values.
Ref translated_format(PyObject* module, const char* pattern, PyObject* values);
// "40 min", "2 h 10 min": whole minutes, at least one.
Ref span_text(PyObject* module, double seconds);
// "about 40 min left", or "longer than usual" past the estimate; none without an estimate.
Ref time_left_text(PyObject* module, PyObject* record, double now);
// How long an ended build took; none when the record cannot tell.
Ref took_text(PyObject* module, PyObject* record, double now);
// The state word of a build ("running", "finished", ...), untranslated; none when unknown.
const char* state_word(Outcome outcome);

// What the monitor's refreshes have shown of a job's build in this session (build_watch.cpp),
// for the build watch: how it stood and how many of its models were compiled.
void note_shown_build(PyObject* module, PyObject* job, PyObject* build_number, Outcome outcome, BuildCount count);
// The build watch (build_watch.cpp): BuildWatch.
void define_build_watch(PyObject* module);
// A monitor screen opened / closed (gui_calls.cpp): the build watch tells nobody while one is open.
void monitor_screen_opened(PyObject* module);
void monitor_screen_closed(PyObject* module);

// The progress bar's value.
void show_progress(PyObject* module, PyObject* queue, long value);
// Hides the progress bar and its text.
void hide_progress(PyObject* module, PyObject* queue);
// Hands the rows of `list` as it is now to the list widget and hides the progress.
void publish(PyObject* module, PyObject* queue, PyObject* list);

// Screen methods implemented outside screen.cpp.
Ref get_last_build_number(PyObject* module, PyObject* args, PyObject* kwargs);
Ref parse_build_data(PyObject* module, PyObject* args, PyObject* kwargs);
Ref fetch_build_data(PyObject* module, PyObject* args, PyObject* kwargs);

// ---------------------------------------------------------------------------
// The hand-over of widget and timer calls to the GUI thread (gui_calls.cpp).
//
// Each screen owns one queue. On the GUI thread a call runs at once (after whatever
// is still queued, to keep the order); on any other thread it is queued, and the
// screen's pump timer drains the queue on the GUI thread. After `close`, or once the
// host has taken the screen apart, nothing runs: posting raises the private
// ScreenClosed, which ends the refresh quietly.
namespace gui {

inline constexpr const char* attribute = attr::gui_queue;

// Creates the queue type in the module state (module load).
void init_type(PyObject* module);

// Whether the screen of `queue` has closed, for a request to watch: safe to read on any
// thread, with or without the interpreter lock, as long as the queue lives.
const std::atomic<bool>& closed_flag(PyObject* queue) noexcept;

// Creates the queue of a screen under construction (GUI thread).
void attach(PyObject* module, PyObject* screen);
// The queue of `screen`; raises ScreenClosed when the screen is gone or closed.
Ref of(PyObject* module, PyObject* screen);
// The queue `screen` holds, closed or not; null (no error set) when it holds none of ours:
// not one of our screens, or one the host has taken apart.
Ref held(PyObject* module, PyObject* screen);
// Raises ScreenClosed when the queue's screen has closed, is gone, or has been emptied
// by the host's teardown.
void ensure_open(PyObject* module, PyObject* queue);

// `screen[widget].method(*args)`
void call(PyObject* module, PyObject* queue, PyObject* widget, PyObject* method,
          std::initializer_list<PyObject*> args = {});
// `screen["build_list"].setList([build_list_entry(e) for e in entries])`, with the
// entries as they are now.
void set_rows(PyObject* module, PyObject* queue, PyObject* entries);
// `screen.timer.start(msec, single_shot)`
void start_timer(PyObject* module, PyObject* queue, long msec, bool single_shot);

// A refresh worker is about to start / has ended (any thread).
void worker_started(PyObject* queue);
void worker_finished(PyObject* queue);
// The screen closes: drop what is queued and stop the pump (GUI thread).
void close(PyObject* queue);

// Whether the pending Python error is the private ScreenClosed.
bool closed_error_pending(PyObject* module);

}  // namespace gui

}  // namespace talvo_build
