// The lookups: asked for on the GUI thread, run on a worker thread, landed on the GUI thread.
//
// A lookup is two requests to the movie database, and the interface must never wait for them:
// the picture and the remote control stand still while the GUI thread waits. So `getText`
// answers only with what has landed, and asks for what has not. A worker thread sends the
// requests; what it finds comes back through the schedule's hand-over (host/gui_handover.hpp),
// whose pump lands it on the GUI thread: it is kept for the service that plays, and every
// converter showing that service is told with a change that makes its renderers read again.
// The worker is given plain texts (the key) and touches nothing of the host's: no widget, no
// converter, no source.
//
// One lookup runs at a time. A zap while one is under way leaves the newest wish for after
// it, and what lands for a service that no longer plays is dropped. A lookup that failed for
// the network's sake (no connection, no answer, no address, a server error) is not kept: it
// rests for a minute, and the next service start or screen after that asks again. So a dead
// network costs one lookup a minute for a title, not one for every zap, and a network that is
// back is used again.
#include "talvo_descr.hpp"

#include <new>
#include <utility>

namespace talvo_descr {
namespace {

// How long a lookup that failed for the network's sake rests before it may be asked again.
constexpr long rest_msec = 60000;
// The most titles that rest at once; a longer list forgets the oldest.
constexpr Py_ssize_t most_resting = 8;
// How many converters are noted before the ones that have gone are looked for.
constexpr Py_ssize_t enlisted_before_pruning = 16;
// The worker threads' name (what a thread list shows).
constexpr const char* thread_name = "TalvoDescr lookup";

// What a landing says of its lookup: (key, how it went, the facts tuple or None).
enum Outcome : long { found = 0, failed_for_good = 1, failed_for_now = 2 };

// The schedule of the lookups, one for every converter of the module. A lookup is known by its
// key, the tuple (search title, leng, base_url, api_key) it is asked with.
struct Lookups {
    PyObject_HEAD
    PyObject* outcome_key;  // the key of the last lookup that landed for a playing service ...
    PyObject* outcome;      // ... and what it found: a tuple of the five facts (None for an
                            // absent one), or None when it failed for good
    PyObject* asking;       // the key of the lookup under way, or null
    PyObject* wanted;       // the key of the lookup to run after it, or null
    PyObject* resting;      // list of (key, timer): lookups that failed for the network's
                            // sake, not asked again while the timer runs
    PyObject* converters;   // list of weak references to the converters made
    PyObject* seen_ref;     // the service reference the converters read last, as text ...
    PyObject* seen_before;  // ... and the one they read before it (null: none yet)
    host::GuiHandOver landings;  // the lookups' outcomes, handed to the GUI thread

    template <typename Visit>
    void each_object(Visit&& visit) {
        visit(outcome_key);
        visit(outcome);
        visit(asking);
        visit(wanted);
        visit(resting);
        visit(converters);
        visit(seen_ref);
        visit(seen_before);
        landings.each_object(visit);
    }
};

// The module's schedule (borrowed: the module state keeps it while the module lives).
PyObject* schedule_of(PyObject* module) {
    PyObject* schedule = state_of(module).lookups;
    if (schedule == nullptr) host::raise(PyExc_RuntimeError, "the converter's lookups have been cleared");
    return schedule;
}

Lookups& lookups_of(PyObject* module) { return *reinterpret_cast<Lookups*>(schedule_of(module)); }

bool same(PyObject* a, PyObject* b) {
    return a != nullptr && b != nullptr && host::check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0;
}

using host::item;

Ref item_or_null(PyObject* tuple, Py_ssize_t i) {
    PyObject* it = item(tuple, i);
    return it == Py_None ? Ref{} : Ref::borrow(it);
}

Ref none_for_null(const Ref& r) { return r ? r.copy() : host::none(); }

// The referent of a weak reference, or null once it has gone.
Ref referent(PyObject* weak) {
    Ref obj = host::check(PyObject_CallNoArgs(weak));
    return obj.get() == Py_None ? Ref{} : std::move(obj);
}

// --- resting lookups -----------------------------------------------------------------------------

// Whether the lookup of `key` rests. Rests that have ended are let go.
bool resting(PyObject* module, PyObject* key) {
    Lookups& st = lookups_of(module);
    Ref still = host::check(PyList_New(0));
    bool found_key = false;
    Ref iter = host::check(PyObject_GetIter(st.resting));
    while (PyObject* next = PyIter_Next(iter.get())) {
        Ref entry = Ref::steal(next);
        Ref active = host::call_method(item(entry.get(), 1), host::facility::timer_is_active);
        if (!host::truthy(active.get())) continue;
        host::check(PyList_Append(still.get(), entry.get()));
        if (same(item(entry.get(), 0), key)) found_key = true;
    }
    if (PyErr_Occurred()) throw host::PyErrorSet{};
    host::replace_slot(st.resting, std::move(still));
    return found_key;
}

// The lookup of `key` rests from now on. The host's own timer keeps the time, so that its
// clock is the one that counts.
void rest(PyObject* module, PyObject* key) {
    Lookups& st = lookups_of(module);
    Ref timer_class = host::global(module, "eTimer");
    Ref timer = host::call(timer_class.get());
    Ref msec = host::integer(rest_msec);
    Ref single_shot = host::boolean(true);
    host::call_method(timer.get(), host::facility::timer_start, {msec.get(), single_shot.get()});
    Ref entry = host::check(PyTuple_Pack(2, key, timer.get()));
    host::check(PyList_Append(st.resting, entry.get()));
    Py_ssize_t n = PyList_Size(st.resting);
    if (n > most_resting) host::check(PyList_SetSlice(st.resting, 0, n - most_resting, nullptr));
}

// --- the worker ----------------------------------------------------------------------------------

// Whether `err` says that the movie database could not be asked or could not answer now: no
// address, no connection, no answer in time, a connection cut, or a server error (5xx).
// Anything else (a client error, an answer of the wrong form, nothing found) is its answer.
bool failed_for_the_network(const host::Caught& err) { return err.is(PyExc_OSError); }

// The landing of one lookup: (key, outcome, facts).
Ref landing_of(PyObject* module, PyObject* key) {
    try {
        Facts f = look_up(module, key);
        Ref facts = host::check(PyTuple_Pack(5, none_for_null(f.country).get(), none_for_null(f.date_years).get(),
                                             none_for_null(f.description).get(), none_for_null(f.genre).get(),
                                             none_for_null(f.cast).get()));
        Ref outcome = host::integer(found);
        return host::check(PyTuple_Pack(3, key, outcome.get(), facts.get()));
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!err.is(PyExc_Exception)) err.rethrow();
        Ref outcome = host::integer(failed_for_the_network(err) ? failed_for_now : failed_for_good);
        return host::check(PyTuple_Pack(3, key, outcome.get(), Py_None));
    }
}

// lookup(key): one lookup, on a thread of its own; what it finds goes to the GUI thread.
Ref lookup(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* key = nullptr;
    host::parse(args, kwargs, "O:lookup", {"key"}, &key);
    // Held for the whole of the worker: the module may let its schedule go meanwhile.
    Ref schedule = Ref::borrow(schedule_of(module));
    host::GuiHandOver& landings = reinterpret_cast<Lookups*>(schedule.get())->landings;
    try {
        Ref landing = landing_of(module, key);
        landings.post(landing.get());
    } catch (const host::PyErrorSet&) {
        landings.worker_finished();
        throw;
    }
    landings.worker_finished();
    return host::none();
}

PyMethodDef lookup_def = host::def<lookup>("lookup", "lookup($module, key)\n--\n\nOne lookup, on a worker thread.");

// --- landing, on the GUI thread --------------------------------------------------------------------

// The converters that show the lookup of `key` now. Converters that have gone are let go.
Ref converters_showing(PyObject* module, PyObject* key) {
    Lookups& st = lookups_of(module);
    Ref showing = host::check(PyList_New(0));
    Ref alive = host::check(PyList_New(0));
    Ref iter = host::check(PyObject_GetIter(st.converters));
    while (PyObject* next = PyIter_Next(iter.get())) {
        Ref weak = Ref::steal(next);
        Ref converter = referent(weak.get());
        if (!converter) continue;
        host::check(PyList_Append(alive.get(), weak.get()));
        Ref shown;
        try {
            shown = key_shown(module, converter.get());
        } catch (const host::PyErrorSet&) {
            // A converter whose source cannot be read shows no lookup; its own reads say why.
            host::Caught err = host::Caught::take();
            if (!err.is(PyExc_Exception)) err.rethrow();
            continue;
        }
        if (same(shown.get(), key)) host::check(PyList_Append(showing.get(), converter.get()));
    }
    if (PyErr_Occurred()) throw host::PyErrorSet{};
    host::replace_slot(st.converters, std::move(alive));
    return showing;
}

// Tells each converter that its text has changed, so that its renderers read it again. One
// whose renderers fail is reported, and the others are still told.
void tell(PyObject* module, PyObject* converters) {
    Ref iter = host::check(PyObject_GetIter(converters));
    while (PyObject* next = PyIter_Next(iter.get())) {
        Ref converter = Ref::steal(next);
        try {
            Ref all = host::getattr(converter.get(), names(module).changed_all);
            Ref what = host::check(PyTuple_Pack(1, all.get()));
            host::call_method(converter.get(), names(module).changed, {what.get()});
        } catch (const host::PyErrorSet&) {
            host::Caught err = host::Caught::take();
            if (!err.is(PyExc_Exception)) err.rethrow();
            err.restore();
            PyErr_WriteUnraisable(converter.get());
        }
    }
    if (PyErr_Occurred()) throw host::PyErrorSet{};
}

void take_landing(PyObject* module, PyObject* landing) {
    Lookups& st = lookups_of(module);
    PyObject* key = item(landing, 0);
    long outcome = PyLong_AsLong(item(landing, 1));
    if (outcome == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
    if (same(st.asking, key)) host::replace_slot(st.asking, {});
    if (outcome == failed_for_now) {
        rest(module, key);
        return;
    }
    Ref showing = converters_showing(module, key);
    if (PyList_Size(showing.get()) == 0) return;  // its service no longer plays
    host::replace_slot(st.outcome_key, Ref::borrow(key));
    host::replace_slot(st.outcome, Ref::borrow(item(landing, 2)));
    tell(module, showing.get());
}

// Starts the lookup that is wanted, unless one is under way (from the pump).
void start_worker(PyObject* module) {
    Lookups& st = lookups_of(module);
    if (st.asking != nullptr || st.wanted == nullptr) return;
    Ref key = host::replace_slot(st.wanted, {});
    Ref threading = host::import("threading");
    Ref thread_class = host::getattr(threading.get(), "Thread");
    Ref target = host::make_function(&lookup_def, module);
    Ref args = host::check(PyTuple_Pack(1, key.get()));
    Ref name = host::str(thread_name);
    // A daemon: the interface's exit never waits for the movie database.
    Ref thread = host::call(thread_class.get(), {},
                            {{"target", target.get()}, {"args", args.get()}, {"name", name.get()}, {"daemon", Py_True}});
    st.landings.worker_started();
    host::replace_slot(st.asking, key.copy());
    try {
        host::call_method(thread.get(), "start");
    } catch (const host::PyErrorSet&) {
        st.landings.worker_finished();
        host::replace_slot(st.asking, {});
        throw;
    }
}

// land(): the pump's tick: shows what has landed, then starts the lookup that is wanted. A host
// timer callback must not raise: on the receiver that is fatal.
Ref land(PyObject* module, PyObject*, PyObject*) {
    Lookups& st = lookups_of(module);
    try {
        st.landings.drain([] { return true; },
                          [&](PyObject* landing) {
                              take_landing(module, landing);
                              return true;
                          });
        // With no worker left, none is asking (also when one ended without a word).
        if (st.landings.idle()) host::replace_slot(st.asking, {});
        start_worker(module);
    } catch (const host::PyErrorSet&) {
        PyErr_WriteUnraisable(module);
    }
    try {
        st.landings.stop_if_idle();
    } catch (const host::PyErrorSet&) {
        PyErr_WriteUnraisable(module);
    }
    return host::none();
}

PyMethodDef land_def = host::def<land>("land", "land($module)\n--\n\nShows what the lookups have found.");

// Asks for the lookup of `key` (GUI thread). It is started by the pump's next tick, not here:
// a read of the text, in the middle of the host's change of a service, only notes the wish.
void ask(PyObject* module, PyObject* key) {
    Lookups& st = lookups_of(module);
    if (same(st.asking, key)) {
        host::replace_slot(st.wanted, {});  // the newest wish is the one under way
        return;
    }
    if (same(st.wanted, key) || resting(module, key)) return;
    if (!st.landings.attached()) {
        Ref timer_class = host::global(module, "eTimer");
        Ref tick = host::make_function(&land_def, module);
        st.landings.attach(timer_class.get(), tick.get());
    }
    host::replace_slot(st.wanted, Ref::borrow(key));
    st.landings.wake();
}

// _lookups_pending(): whether a lookup is under way, waits to start, or has landed and is not
// shown yet. For tests and tools that run the host's loop until all is shown.
Ref lookups_pending(PyObject* module, PyObject* args, PyObject* kwargs) {
    host::parse(args, kwargs, ":_lookups_pending", {});
    Lookups& st = lookups_of(module);
    return host::boolean(st.asking != nullptr || st.wanted != nullptr || !st.landings.idle());
}

PyMethodDef lookups_pending_def = host::def<lookups_pending>(
    "_lookups_pending", "_lookups_pending()\n--\n\nWhether a lookup is under way or not shown yet.");

}  // namespace

void add_lookup_hooks(host::ClassBuilder& cls, PyObject* module) {
    Ref hook = host::make_static_method(&lookups_pending_def, module);
    cls.add(lookups_pending_def.ml_name, hook.get());
}

std::optional<Facts> facts_for(PyObject* module, PyObject* key) {
    Lookups& st = lookups_of(module);
    if (same(st.outcome_key, key)) {
        PyObject* outcome = st.outcome;  // borrowed from the state
        if (outcome == nullptr || outcome == Py_None) return std::nullopt;
        return Facts{item_or_null(outcome, 0), item_or_null(outcome, 1), item_or_null(outcome, 2),
                     item_or_null(outcome, 3), item_or_null(outcome, 4)};
    }
    ask(module, key);
    return std::nullopt;
}

void enlist(PyObject* module, PyObject* converter) {
    Lookups& st = lookups_of(module);
    // Screens come and go with their converters; the ones gone are let go here as well, so that
    // the list stays as long as the converters alive even when no lookup ever lands.
    if (PyList_Size(st.converters) >= enlisted_before_pruning) {
        Ref alive = host::check(PyList_New(0));
        Ref iter = host::check(PyObject_GetIter(st.converters));
        while (PyObject* next = PyIter_Next(iter.get())) {
            Ref weak = Ref::steal(next);
            if (referent(weak.get())) host::check(PyList_Append(alive.get(), weak.get()));
        }
        if (PyErr_Occurred()) throw host::PyErrorSet{};
        host::replace_slot(st.converters, std::move(alive));
    }
    Ref weak = host::check(PyWeakref_NewRef(converter, nullptr));
    host::check(PyList_Append(st.converters, weak.get()));
}

void note_reference(PyObject* module, PyObject* refer) {
    Lookups& st = lookups_of(module);
    if (same(st.seen_ref, refer)) return;
    host::replace_slot(st.seen_before, host::replace_slot(st.seen_ref, Ref::borrow(refer)));
}

bool still_the_last_service(PyObject* module, PyObject* refer, PyObject* playing) {
    // A service that does not say what it plays could be either: it counts as the new one.
    if (!PyUnicode_Check(playing) || PyUnicode_GetLength(playing) == 0) return false;
    if (same(playing, refer)) return false;
    return same(playing, lookups_of(module).seen_before);
}

void init_lookups(PyObject* module) {
    Ref type = host::make_object_type<Lookups>(module, "usr.lib.enigma2.python.Components.Converter.TalvoDescr.Lookups",
                                               "The schedule of the converters' film lookups.");
    Ref schedule = host::new_instance(type.get());
    auto* l = reinterpret_cast<Lookups*>(schedule.get());
    new (&l->landings) host::GuiHandOver{};
    host::replace_slot(l->resting, host::check(PyList_New(0)));
    host::replace_slot(l->converters, host::check(PyList_New(0)));
    State& st = state_of(module);
    host::replace_slot(st.lookups_type, std::move(type));
    host::replace_slot(st.lookups, std::move(schedule));
}

}  // namespace talvo_descr
