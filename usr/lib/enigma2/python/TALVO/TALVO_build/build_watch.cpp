// The build watch: while the user watches TV, a look at both jobs' last builds every few minutes,
// and one message through the host's notifications when a build that was seen building has ended.
//
// A look is one small request per job on a worker thread, under the bounds of every request of
// the monitor; what it found reaches the GUI thread through the watch's own hand-over, and only
// there is it compared with what the looks before saw and handed to the host. The host's
// notification queue has no lock on most images: nothing is queued from the worker.
//
// What is kept per job: the number of the build seen building, or None once the job has been
// answered with nothing running. A job that has not been answered yet is not kept at all: a build
// that had already ended before the first answer is not told. A look that cannot reach the server
// changes nothing, so a build that ended meanwhile is told once the server answers again.
#include "talvo_build.hpp"

#include "host/gui_handover.hpp"

#include <atomic>
#include <new>
#include <string>

namespace talvo_build {
namespace {

constexpr const char* record_query = "/api/json?tree=number,building,result,timestamp,estimatedDuration,duration";
constexpr const char* notifications_module = "Tools.Notifications";
constexpr const char* log_prefix = "[TALVO_build] build watch: ";
// Seconds a message stays once shown (any key closes it before). The images' defaults differ.
constexpr long message_seconds = 60;

struct Watch {
    PyObject_HEAD
    PyObject* module;
    PyObject* seen;              // {job: number of the build seen building, or None}
    host::GuiHandOver pump;      // what the worker found, carried out on the GUI thread
    std::atomic<bool> stopped;   // also read by the request's watchdog, without the lock
    bool looking;                // a look is under way (GUI thread)
    bool failing;                // the last look could not ask the server (GUI thread)

    template <typename Visit>
    void each_object(Visit&& visit) {
        visit(module);
        visit(seen);
        pump.each_object(visit);
    }
};

Watch* as_watch(PyObject* obj) { return reinterpret_cast<Watch*>(obj); }

// What the monitor's screens of this session have shown, for the watch to leave alone: the
// builds they showed and how, and how many screens are open now.
struct Session {
    PyObject_HEAD
    PyObject* shown;    // {(job, number): (outcome, compiled, models)}
    long screens_open;

    template <typename Visit>
    void each_object(Visit&& visit) {
        visit(shown);
    }
};

Session& session_of(PyObject* module) { return *reinterpret_cast<Session*>(state_of(module).session); }

// What a look found of one job: (job, kind, last build's record, record of the build seen
// building when another one is last now).
enum Found : long { answered = 0, no_build = 1, unanswered = 2 };

// A record the watch can use: a dict with an integer "number" and a boolean "building".
bool usable_record(PyObject* doc) {
    if (!PyDict_Check(doc)) return false;
    PyObject* number = PyDict_GetItemString(doc, "number");      // borrowed
    PyObject* building = PyDict_GetItemString(doc, "building");  // borrowed
    return number != nullptr && PyLong_Check(number) && !PyBool_Check(number) && building != nullptr &&
           PyBool_Check(building);
}

PyObject* member(PyObject* doc, const char* name) { return PyDict_GetItemString(doc, name); }  // borrowed

bool same(PyObject* a, PyObject* b) { return host::check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }

// One record request, given up once the watch stops; `why` gets what the host's log would
// say when it was no answer.
Ref ask(Watch* w, PyObject* job, std::initializer_list<PyObject*> path, Found& found, std::string& why) {
    PyObject* module = w->module;
    try {
        Reply reply = server_get(module, job, path, 10, &w->stopped);
        if (reply.status() == 404) {
            found = no_build;
            return host::none();
        }
        if (reply.status() != 200) {
            found = unanswered;
            why = host::http::text_of_exception(reply.status_error().get());
            return host::none();
        }
        Ref doc = reply.json(module);
        if (!usable_record(doc.get())) {
            found = unanswered;
            why = "GET " + std::string(host::utf8(host::text_of(job).get())) + ": not a build's record";
            return host::none();
        }
        found = answered;
        return doc;
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (err.is(state_of(module).screen_closed) || !request_failed(module, err)) err.rethrow();
        found = unanswered;
        why = host::http::text_of_exception(err.get());
        return host::none();
    }
}

// The worker: both jobs asked, what came back handed to the GUI thread as one item.
void look_now(Watch* w) {
    PyObject* module = w->module;
    Ref found_list = host::check(PyList_New(0));
    std::string failure;
    Ref last_build = host::str("/lastBuild");
    Ref slash = host::str("/");
    Ref query = host::str(record_query);
    for (const char* global : {"JOB_ZUD_5_5_1", "JOB_ZUD_5_6"}) {
        Ref job = host::global(module, global);
        Found found = unanswered;
        std::string why;
        Ref last = ask(w, job.get(), {last_build.get(), query.get()}, found, why);
        Ref earlier = host::none();
        if (found == answered) {
            // The build seen building is no longer the last: its own record tells how it ended.
            PyObject* watched = PyDict_GetItemWithError(w->seen, job.get());  // borrowed
            if (watched == nullptr && PyErr_Occurred()) throw host::PyErrorSet{};
            if (watched != nullptr && watched != Py_None && !same(watched, member(last.get(), "number"))) {
                Ref number = Ref::borrow(watched);
                Found earlier_found = unanswered;
                earlier = ask(w, job.get(), {slash.get(), number.get(), query.get()}, earlier_found, why);
                if (earlier_found == unanswered) found = unanswered;
                if (earlier_found != answered) earlier = host::none();
            }
        }
        if (found == unanswered && failure.empty()) failure = why.empty() ? "no answer" : why;
        Ref kind = host::integer(found);
        Ref entry = host::tuple({job.get(), kind.get(), last.get(), earlier.get()});
        host::check(PyList_Append(found_list.get(), entry.get()));
    }
    Ref failure_text = failure.empty() ? host::none() : host::str(failure);
    Ref op = host::tuple({found_list.get(), failure_text.get()});
    if (!w->stopped) w->pump.post(op.get());
}

// _work(self): one look, on the worker thread.
Ref work(PyObject* self, PyObject* args, PyObject* kwargs) {
    host::parse(args, kwargs, ":_work", {});
    Watch* w = as_watch(self);
    try {
        look_now(w);
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        w->pump.worker_finished();
        // Stopped: the watch has gone, and with it any reason to say more.
        if (err.is(state_of(w->module).screen_closed)) return host::none();
        err.rethrow();
    }
    w->pump.worker_finished();
    return host::none();
}

// The monitor has shown this build as ended in this session: the user has seen it.
bool shown_ended(PyObject* module, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(session_of(module).shown, key);  // borrowed
    if (value == nullptr) {
        if (PyErr_Occurred()) throw host::PyErrorSet{};
        return false;
    }
    long outcome = PyLong_AsLong(host::item(value, 0));
    if (outcome == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
    return outcome != static_cast<long>(Outcome::running) && outcome != static_cast<long>(Outcome::unknown);
}

// The message of an ended build: the job and number, how it ended and how long it took, and
// how many of its models were compiled when the monitor read its log in this session.
Ref message_text(PyObject* module, PyObject* job, PyObject* record, Outcome outcome, PyObject* key) {
    Ref number = host::text_of(member(record, "number"));
    Ref job_text = host::text_of(job);
    Ref hash = host::str(" #");
    Ref newline = host::str("\n");
    Ref text = host::concat({job_text.get(), hash.get(), number.get()});
    const char* after = outcome == Outcome::succeeded ? "finished after %s"
                        : outcome == Outcome::aborted ? "aborted after %s"
                                                      : "failed after %s";
    Ref how;
    if (Ref took = took_text(module, record, now_ms())) {
        Ref values = host::tuple({took.get()});
        how = translated_format(module, after, values.get());
    } else {
        how = host::text_of(host::translate(module, state_word(outcome)).get());
    }
    text = host::concat({text.get(), newline.get(), how.get()});
    PyObject* counted = PyDict_GetItemWithError(session_of(module).shown, key);  // borrowed
    if (counted == nullptr && PyErr_Occurred()) throw host::PyErrorSet{};
    if (counted != nullptr) {
        BuildCount count;
        count.compiled = PyLong_AsLong(host::item(counted, 1));
        count.models = PyLong_AsLong(host::item(counted, 2));
        if (PyErr_Occurred()) throw host::PyErrorSet{};
        if (count.models > 0) {
            Ref compiled = compiled_words(module, count);
            text = host::concat({text.get(), newline.get(), compiled.get()});
        }
    }
    return text;
}

// A build seen building has ended: one message, unless the user has it in front of them.
void tell(PyObject* module, PyObject* job, PyObject* record) {
    Outcome outcome = outcome_of(module, record);
    if (outcome == Outcome::running || outcome == Outcome::unknown) return;
    Ref key = host::tuple({job, member(record, "number")});
    if (session_of(module).screens_open > 0 || shown_ended(module, key.get())) return;
    Ref text = message_text(module, job, record, outcome, key.get());
    Ref notifications = host::import(notifications_module);
    Ref message_box = host::global(module, "MessageBox");
    Ref type = host::getattr(message_box.get(), "TYPE_INFO");
    Ref timeout = host::integer(message_seconds);
    Ref id_prefix = host::str("TALVO build ");
    Ref job_text = host::text_of(job);
    Ref id = host::concat({id_prefix.get(), job_text.get()});
    host::call_method(notifications.get(), "AddPopup", {text.get(), type.get(), timeout.get()}, {{"id", id.get()}});
}

// What one look found, compared with the looks before it (GUI thread).
void take_look(Watch* w, PyObject* op) {
    PyObject* module = w->module;
    w->looking = false;
    PyObject* failure = host::item(op, 1);
    if (failure != Py_None && !w->failing) {
        w->failing = true;
        host::log_line(std::string(log_prefix) + "the build server cannot be asked: " +
                   std::string(host::utf8(failure)));
    } else if (failure == Py_None && w->failing) {
        w->failing = false;
        host::log_line(std::string(log_prefix) + "the build server answers again");
    }
    Ref entries = host::check(PyObject_GetIter(host::item(op, 0)));
    while (PyObject* item = PyIter_Next(entries.get())) {
        Ref entry = Ref::steal(item);
        PyObject* job = host::item(entry.get(), 0);
        long kind = PyLong_AsLong(host::item(entry.get(), 1));
        if (kind == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
        if (kind == unanswered) continue;
        if (kind == no_build) {
            host::check(PyDict_SetItem(w->seen, job, Py_None));
            continue;
        }
        PyObject* last = host::item(entry.get(), 2);
        PyObject* earlier = host::item(entry.get(), 3);
        PyObject* watched = PyDict_GetItemWithError(w->seen, job);  // borrowed
        if (watched == nullptr && PyErr_Occurred()) throw host::PyErrorSet{};
        if (watched != nullptr && watched != Py_None) {
            if (earlier != Py_None) {
                if (member(earlier, "building") == Py_False) tell(module, job, earlier);
            } else if (same(watched, member(last, "number")) && member(last, "building") == Py_False) {
                tell(module, job, last);
            }
        }
        PyObject* now_building = member(last, "building") == Py_True ? member(last, "number") : Py_None;
        // A build seen building whose end could not be read yet stays watched.
        if (earlier != Py_None && member(earlier, "building") == Py_True) now_building = member(earlier, "number");
        host::check(PyDict_SetItem(w->seen, job, now_building));
    }
    if (PyErr_Occurred()) throw host::PyErrorSet{};
}

// pump(self): the hand-over's timer callback on the GUI thread.
Ref pump_tick(PyObject* self, PyObject*, PyObject*) {
    Watch* w = as_watch(self);
    try {
        if (!w->stopped) {
            w->pump.drain([&] { return !w->stopped.load(); },
                          [&](PyObject* op) {
                              take_look(w, op);
                              return true;
                          });
        }
        if (w->stopped) {
            w->pump.drop();
            w->pump.stop();
        } else {
            w->pump.stop_if_idle();
        }
    } catch (const host::PyErrorSet&) {
        // A host timer callback must not raise: on the receiver that is fatal.
        PyErr_WriteUnraisable(self);
    }
    // A look whose worker ended without a word (it failed) must not hold the next one back.
    if (w->pump.idle()) w->looking = false;
    return host::none();
}

// look(self): starts a look unless one is under way (GUI thread); whether it started.
Ref look(PyObject* self, PyObject* args, PyObject* kwargs) {
    host::parse(args, kwargs, ":look", {});
    Watch* w = as_watch(self);
    if (w->stopped || w->looking) return host::boolean(false);
    w->looking = true;
    w->pump.worker_started();
    try {
        Ref threading = host::global(w->module, "threading");
        Ref thread_cls = host::getattr(threading.get(), names(w->module).thread_class);
        Ref target = host::getattr(self, "_work");
        Ref thread_name = host::str("TALVO build watch");
        Ref thread = host::call(thread_cls.get(), {},
                                {{"target", target.get()}, {"name", thread_name.get()}, {"daemon", Py_True}});
        host::call_method(thread.get(), names(w->module).start);
    } catch (const host::PyErrorSet&) {
        w->looking = false;
        w->pump.worker_finished();
        throw;
    }
    return host::boolean(true);
}

// stop(self): no more looks; one under way gives up within a fraction of a second and tells nothing.
Ref stop(PyObject* self, PyObject* args, PyObject* kwargs) {
    host::parse(args, kwargs, ":stop", {});
    Watch* w = as_watch(self);
    w->stopped = true;
    w->pump.drop();
    w->pump.stop();
    return host::none();
}

PyObject* get_looking(PyObject* self, void*) { return Py_NewRef(as_watch(self)->looking ? Py_True : Py_False); }

PyMethodDef watch_methods[] = {
    host::def<look>("look", "look($self)\n--\n\nAsks the server about both jobs' last builds on a worker thread, unless a "
                            "look is under way."),
    host::def<stop>("stop", "stop($self)\n--\n\nNo more looks; one under way gives up and tells nothing."),
    host::def<work>("_work", "_work($self)\n--\n\nOne look, on its worker."),
    host::def<pump_tick>("pump", "pump($self)\n--\n\nCarries out on the GUI thread what the looks found."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef watch_getset[] = {
    {"looking", get_looking, nullptr, "Whether a look is under way.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// build_watch(): a new watch, made on the GUI thread, where its hand-over's timer belongs.
Ref build_watch(PyObject* module, PyObject* args, PyObject* kwargs) {
    host::parse(args, kwargs, ":build_watch", {});
    Ref obj = host::new_instance(state_of(module).watch_type);
    Watch* w = as_watch(obj.get());
    w->module = Py_NewRef(module);
    w->seen = host::check(PyDict_New()).release();
    new (&w->pump) host::GuiHandOver{};
    new (&w->stopped) std::atomic<bool>(false);
    w->looking = false;
    w->failing = false;
    Ref timer_type = host::global(module, "eTimer");
    Ref tick = host::getattr(obj.get(), "pump");
    w->pump.attach(timer_type.get(), tick.get());
    return obj;
}

PyMethodDef build_watch_def = host::def<build_watch>(
    "build_watch", "build_watch($module)\n--\n\nA watch of both jobs' builds; each look() asks once.");

}  // namespace

void note_shown_build(PyObject* module, PyObject* job, PyObject* build_number, Outcome outcome, BuildCount count) {
    Ref key = host::tuple({job, build_number});
    Ref value = host::check(Py_BuildValue("(lll)", static_cast<long>(outcome), count.compiled, count.models));
    host::check(PyDict_SetItem(session_of(module).shown, key.get(), value.get()));
}

void monitor_screen_opened(PyObject* module) { ++session_of(module).screens_open; }

void monitor_screen_closed(PyObject* module) {
    Session& session = session_of(module);
    if (session.screens_open > 0) --session.screens_open;
}

void define_build_watch(PyObject* module) {
    Ref type = host::make_object_type<Watch>(module, "usr.lib.enigma2.python.TALVO.TALVO_build.BuildWatch",
                                             "Looks at both jobs' last builds and tells when one seen building has ended.",
                                             watch_methods, watch_getset);
    host::replace_slot(state_of(module).watch_type, std::move(type));
    Ref session_type = host::make_object_type<Session>(module, "usr.lib.enigma2.python.TALVO.TALVO_build.Session",
                                                       "What the monitor's screens of this session have shown.");
    Ref session = host::new_instance(session_type.get());
    host::replace_slot(reinterpret_cast<Session*>(session.get())->shown, host::check(PyDict_New()));
    host::replace_slot(state_of(module).session, std::move(session));
    host::add_function(module, &build_watch_def);
}

}  // namespace talvo_build
