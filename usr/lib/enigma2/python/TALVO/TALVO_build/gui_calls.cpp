// The hand-over of a refresh's widget and timer calls to the GUI thread.
//
// Host widgets and timers are not thread-safe: the refresh worker never calls them.
// It posts each call to its screen's queue, in order, through the screen's hand-over
// (host/gui_handover.hpp), whose pump the host runs on the GUI thread. What is added here is
// the screen: nothing runs once it has closed or the host has taken it apart.
#include "talvo_build.hpp"

#include "host/gui_handover.hpp"

#include <atomic>
#include <new>

namespace talvo_build::gui {
namespace {

struct Queue {
    PyObject_HEAD
    PyObject* screen;   // weak reference: the screen owns the queue, not the reverse
    PyObject* module;   // for the module's globals (build_list_entry)
    host::GuiHandOver calls;   // the pending calls, see `Op`, and the pump that runs them
    std::atomic<bool> closed;  // also read by the client's watchdog, without the lock

    template <typename Visit>
    void each_object(Visit&& visit) {
        visit(screen);
        visit(module);
        calls.each_object(visit);
    }
};

// Kinds of queued calls: (kind, ...) tuples.
enum Op : long { widget_call = 0, rows = 1, timer_start = 2 };

Queue* as_queue(PyObject* obj) { return reinterpret_cast<Queue*>(obj); }

// The kind of a queued call (its first item).
long op_kind(PyObject* op) {
    long kind = PyLong_AsLong(host::item(op, 0));
    if (kind == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
    return kind;
}

[[noreturn]] void raise_closed(PyObject* module) {
    host::raise(state_of(module).screen_closed, "the screen has closed");
}

Ref screen_of(Queue* q) {
    if (q->screen == nullptr) return {};
    Ref screen = host::check(PyObject_CallNoArgs(q->screen));  // the weak reference's referent
    if (screen.get() == Py_None) return {};
    return screen;
}

// The queue the screen holds, or nothing once the host's teardown has emptied the
// screen's attributes.
Ref queue_attribute(PyObject* module, PyObject* screen) { return host::getattr_or_null(screen, names(module).gui_queue); }

// Whether `obj` is a queue of ours: the attribute is the screen's, and may hold anything.
bool is_queue(PyObject* module, PyObject* obj) {
    return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(state_of(module).gui_calls_type);
}

// Whether the screen is still open: not closed through its `close`, still alive and
// not taken apart by the host (which can close a screen by other ways as well).
bool is_open(Queue* q) {
    if (q->closed) return false;
    Ref screen = screen_of(q);
    if (!screen) return false;
    Ref held = queue_attribute(q->module, screen.get());
    return held.get() == reinterpret_cast<PyObject*>(q);
}

// Runs one queued call on the GUI thread.
void run(Queue* q, PyObject* op) {
    long kind = op_kind(op);
    Ref screen = screen_of(q);
    if (!screen) return;
    switch (kind) {
        case widget_call: {
            Ref widget = host::getitem(screen.get(), host::item(op, 1));
            Ref method = host::check(PyObject_GetAttr(widget.get(), host::item(op, 2)));
            host::check(PyObject_Call(method.get(), host::item(op, 3), nullptr));
            break;
        }
        case rows: {
            // The pictures are loaded here, on the GUI thread: the host's loader keeps
            // a cache without a lock.
            Ref build = host::global(q->module, "build_list_entry");
            Ref built = host::check(PyList_New(0));
            Ref entries = host::check(PyObject_GetIter(host::item(op, 1)));
            while (PyObject* item = PyIter_Next(entries.get())) {
                Ref entry = Ref::steal(item);
                Ref row = host::call(build.get(), {entry.get()});
                host::check(PyList_Append(built.get(), row.get()));
            }
            if (PyErr_Occurred()) throw host::PyErrorSet{};
            Ref list = host::getitem(screen.get(), names(q->module).build_list);
            host::call_method(list.get(), names(q->module).set_list, {built.get()});
            break;
        }
        case timer_start: {
            Ref timer = host::getattr(screen.get(), names(q->module).timer);
            host::call_method(timer.get(), names(q->module).start, {host::item(op, 1), host::item(op, 2)});
            break;
        }
        default:
            break;
    }
}

// A list of rows that could not be built or shown: the list shows the failure message
// instead, so that a failed refresh looks like one.
void show_failure_row(Queue* q) {
    try {
        Ref screen = screen_of(q);
        if (!screen) return;
        Ref text = host::translate(q->module, failure_message);
        Ref entry = host::check(PyTuple_Pack(2, host::global(q->module, "DEFAULT_IMAGE").get(), text.get()));
        Ref row = host::call(host::global(q->module, "build_list_entry").get(), {entry.get()});
        Ref built = host::check(PyList_New(0));
        host::check(PyList_Append(built.get(), row.get()));
        Ref list = host::getitem(screen.get(), names(q->module).build_list);
        host::call_method(list.get(), names(q->module).set_list, {built.get()});
    } catch (const host::PyErrorSet&) {
        PyErr_WriteUnraisable(q->screen);
    }
}

void close_queue(Queue* q) {
    if (!q->closed.exchange(true) && q->module != nullptr) monitor_screen_closed(q->module);
    q->calls.drop();
    q->calls.stop();
}

// Drains the queue in order. A call that fails is reported as an unhandled error and
// the calls after it still run, so that its refresh still ends (the progress hidden,
// the next refresh scheduled); rows that fail give way to the failure message.
// With `yield_after_rows`, the drain stops after building one list of rows (a picture
// load per row) and leaves the rest to the next tick, so one tick never holds the GUI
// thread for more than one list.
void drain(Queue* q, bool yield_after_rows) {
    bool gone = false;
    q->calls.drain(
        [&] {
            if (q->closed) return false;
            gone = !is_open(q);
            return !gone;
        },
        [&](PyObject* op) {
            long kind = op_kind(op);
            try {
                run(q, op);
            } catch (const host::PyErrorSet&) {
                PyErr_WriteUnraisable(op);
                if (kind == rows) show_failure_row(q);
            }
            return !(yield_after_rows && kind == rows);
        });
    if (gone) close_queue(q);
}

void post(PyObject* module, PyObject* queue, Ref op) {
    Queue* q = as_queue(queue);
    if (!is_open(q)) raise_closed(module);
    if (q->calls.on_gui_thread()) {
        drain(q, false);
        run(q, op.get());
        return;
    }
    q->calls.post(op.get());
}

// The pump's callback: drain, and stop once no refresh is left to wait for.
Ref pump_tick(PyObject* self, PyObject*, PyObject*) {
    Queue* q = as_queue(self);
    if (q->closed) {
        q->calls.stop();
        return host::none();
    }
    try {
        drain(q, true);
    } catch (const host::PyErrorSet&) {
        // A host timer callback must not raise: on the receiver that is fatal.
        PyErr_WriteUnraisable(self);
    }
    q->calls.stop_if_idle();
    return host::none();
}

PyMethodDef queue_methods[] = {
    host::def<pump_tick>("pump", "pump($self)\n--\n\nRuns the calls posted by the refresh worker."),
    {nullptr, nullptr, 0, nullptr},
};

Ref make_op(std::initializer_list<PyObject*> items) { return host::tuple(items); }

}  // namespace

void init_type(PyObject* module) {
    Ref type = host::make_object_type<Queue>(module, "usr.lib.enigma2.python.TALVO.TALVO_build.GuiCalls",
                                             "Widget and timer calls of one screen, run on the GUI thread.",
                                             queue_methods);
    host::replace_slot(state_of(module).gui_calls_type, std::move(type));
}

void attach(PyObject* module, PyObject* screen) {
    Ref obj = host::new_instance(state_of(module).gui_calls_type);
    Queue* q = as_queue(obj.get());
    q->module = Py_NewRef(module);
    new (&q->calls) host::GuiHandOver{};
    new (&q->closed) std::atomic<bool>(false);
    q->screen = host::check(PyWeakref_NewRef(screen, nullptr)).release();
    Ref timer_type = host::global(module, "eTimer");
    Ref tick = host::getattr(obj.get(), "pump");
    q->calls.attach(timer_type.get(), tick.get());
    host::setattr(screen, attribute, obj.get());
    monitor_screen_opened(module);
}

Ref of(PyObject* module, PyObject* screen) {
    // The host empties a screen's attributes when it tears it down.
    Ref queue = queue_attribute(module, screen);
    if (!queue) raise_closed(module);
    if (!is_queue(module, queue.get())) host::raise(PyExc_TypeError, "%s is not the screen's call queue", attribute);
    ensure_open(module, queue.get());
    return queue;
}

Ref held(PyObject* module, PyObject* screen) {
    Ref queue = queue_attribute(module, screen);
    if (queue && !is_queue(module, queue.get())) return {};
    return queue;
}

void ensure_open(PyObject* module, PyObject* queue) {
    if (!is_open(as_queue(queue))) raise_closed(module);
}

void call(PyObject* module, PyObject* queue, PyObject* widget, PyObject* method, std::initializer_list<PyObject*> args) {
    Ref kind = host::integer(widget_call);
    Ref arg_tuple = make_op(args);
    post(module, queue, make_op({kind.get(), widget, method, arg_tuple.get()}));
}

void set_rows(PyObject* module, PyObject* queue, PyObject* entries) {
    Ref kind = host::integer(rows);
    Ref snapshot = host::check(PySequence_List(entries));
    post(module, queue, make_op({kind.get(), snapshot.get()}));
}

void start_timer(PyObject* module, PyObject* queue, long msec, bool single_shot) {
    Ref kind = host::integer(timer_start);
    Ref ms = host::integer(msec);
    Ref single = host::boolean(single_shot);
    post(module, queue, make_op({kind.get(), ms.get(), single.get()}));
}

void worker_started(PyObject* queue) { as_queue(queue)->calls.worker_started(); }

void worker_finished(PyObject* queue) { as_queue(queue)->calls.worker_finished(); }

void close(PyObject* queue) { close_queue(as_queue(queue)); }

const std::atomic<bool>& closed_flag(PyObject* queue) noexcept { return as_queue(queue)->closed; }

bool closed_error_pending(PyObject* module) {
    return PyErr_ExceptionMatches(state_of(module).screen_closed) != 0;
}

}  // namespace talvo_build::gui
