// The build monitor: shared declarations of its source files.
#pragma once

#include "host/classes.hpp"
#include "host/config.hpp"
#include "host/facilities.hpp"
#include "host/py.hpp"

namespace talvo_build {

using host::Ref;

inline constexpr const char* module_name = "usr.lib.enigma2.python.TALVO.TALVO_build";

// The message row of a refresh that failed.
inline constexpr const char* failure_message = "No receiver in compilation.";

// Per-module state: our own types and constants, never the module's globals (those
// are looked up in the namespace at each use).
struct State {
    PyObject* gui_calls_type;  // the screen's hand-over queue (gui_calls.cpp)
    PyObject* screen_closed;   // raised inside a refresh once its screen has closed
};

State& state_of(PyObject* module);

// The build-server entries of the configuration, as the file holds them.
struct ScrambledSettings {
    host::ConfigFile file;
    Ref key, url, user, token;
};
ScrambledSettings read_settings();

// Load steps, in the order the module body runs them.
void define_descrambler(PyObject* module);                           // settings.cpp
void bind_settings(PyObject* module, const ScrambledSettings& cfg);  // settings.cpp: JENKINS_*
void define_client(PyObject* module);         // client.cpp: is_job_running
void define_colours(PyObject* module);        // colours.cpp: set_colored_label, get_color_hex
void define_screen(PyObject* module);         // screen.cpp: TalvoBuildScreenInfo
void define_list_entry(PyObject* module);     // colours.cpp: build_list_entry

// The build-server request: GET JENKINS_URL + "/job/" + job + path with the module's
// credentials, headers and the given time-out. Raises what the HTTP client raises.
Ref server_get(PyObject* module, PyObject* job, std::initializer_list<PyObject*> path, long timeout);
// `response.status_code == 200`
bool answered_ok(PyObject* response);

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

inline constexpr const char* attribute = "_talvo_gui";

// Creates the queue type in the module state (module load).
void init_type(PyObject* module);

// Creates the queue of a screen under construction (GUI thread).
void attach(PyObject* module, PyObject* screen);
// The queue of `screen`; raises ScreenClosed when the screen is gone or closed.
Ref of(PyObject* module, PyObject* screen);
// Raises ScreenClosed when the queue's screen has closed, is gone, or has been emptied
// by the host's teardown.
void ensure_open(PyObject* module, PyObject* queue);

// `screen[widget].method(*args)`
void call(PyObject* module, PyObject* queue, const char* widget, const char* method,
          std::initializer_list<PyObject*> args = {});
// `screen["build_list"].setList([build_list_entry(e) for e in entries])`, with the
// entries as they are now.
void set_rows(PyObject* module, PyObject* queue, PyObject* entries);
// `screen.timer.start(msec, single_shot)`
void start_timer(PyObject* module, PyObject* queue, long msec, bool single_shot);

// A refresh worker is about to start / has ended (any thread).
void worker_started(PyObject* module, PyObject* queue);
void worker_finished(PyObject* module, PyObject* queue);
// The screen closes: drop what is queued and stop the pump (GUI thread).
void close(PyObject* module, PyObject* queue);

// Whether the pending Python error is the private ScreenClosed.
bool closed_error_pending(PyObject* module);

}  // namespace gui

}  // namespace talvo_build
