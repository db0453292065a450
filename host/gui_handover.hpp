// Work that other threads hand to the GUI thread, for both modules.
//
// Host widgets and timers, and everything the host reaches through them (converters, sources,
// renderers), belong to the GUI thread: the host's own code calls them without locks. A worker
// never calls them. It posts what is to be done, in order, to a hand-over; a host timer of the
// hand-over (the pump), which the host's main loop fires on the GUI thread, carries it out there.
// The pump runs only while a worker is under way or work waits: it is started on the GUI thread
// when a worker starts, and stops itself once the last worker has ended and all is done. Starting
// the timer from the worker instead would change the main loop's timer list without its lock.
//
// A hand-over lives inside an object of its module (a screen's call queue, the converter's
// lookups), whose `each_object` names the hand-over's references too. Everything in it is touched only while holding the
// interpreter lock, which keeps it consistent between the threads.
#pragma once

#include "facilities.hpp"
#include "py.hpp"

#include <pythread.h>

#include <utility>

namespace host {

class GuiHandOver {
public:
    // Pump period: short enough that what a worker sends looks live, long enough to cost nothing.
    static constexpr long pump_msec = 20;

    // Makes the pump on the GUI thread, where its timer belongs: a timer of the host's
    // `timer_class` whose callback is `tick` (which drains, then calls stop_if_idle).
    void attach(PyObject* timer_class, PyObject* tick) {
        Ref ops = check(PyList_New(0));
        Ref pump = call(timer_class);
        Ref callbacks = getattr(pump.get(), facility::timer_callback);
        call_method(callbacks.get(), "append", {tick});
        replace_slot(pump_, std::move(pump));
        replace_slot(ops_, std::move(ops));
        gui_thread_ = PyThread_get_thread_ident();
        workers_ = 0;
    }

    bool attached() const noexcept { return pump_ != nullptr; }
    bool on_gui_thread() const { return PyThread_get_thread_ident() == gui_thread_; }

    // Queues `op` for the GUI thread (any thread). Once cleared, nothing is queued any more.
    void post(PyObject* op) {
        if (ops_ != nullptr) check(PyList_Append(ops_, op));
    }

    // A worker is about to start (GUI thread): the pump runs until it has finished.
    void worker_started() {
        ++workers_;
        wake();
    }

    // The pump runs from now on (GUI thread), at least until its next tick: for work that the
    // GUI thread leaves to the pump itself.
    void wake() {
        if (pump_ == nullptr || is_active()) return;
        Ref msec = integer(pump_msec);
        call_method(pump_, facility::timer_start, {msec.get()});
    }

    // The worker has ended (any thread). Off the GUI thread this is queued behind what the
    // worker posted, so the pump drains all of it before it may stop. Whatever error is on its
    // way out of the worker stays pending.
    void worker_finished() {
        if (on_gui_thread()) {
            if (workers_ > 0) --workers_;
            return;
        }
        Caught pending = Caught::take();
        try {
            post(Py_None);
        } catch (const PyErrorSet&) {
            PyErr_Clear();
        }
        pending.restore();
    }

    // Runs what waits, in the order it was posted (GUI thread). Before each item `ready()` says
    // whether to go on at all; `run(op)` carries one out and says whether this tick may do more.
    // An item that fails is reported as an unhandled error and the ones after it still run, so
    // that what a worker started always ends.
    template <typename Ready, typename Run>
    void drain(Ready&& ready, Run&& run) {
        while (ops_ != nullptr && PyList_Size(ops_) > 0) {
            if (!ready()) return;
            Ref op = Ref::borrow(check_item(PyList_GetItem(ops_, 0)));
            check(PySequence_DelItem(ops_, 0));
            if (op.get() == Py_None) {
                if (workers_ > 0) --workers_;
                continue;
            }
            bool more = true;
            try {
                more = run(op.get());
            } catch (const PyErrorSet&) {
                PyErr_WriteUnraisable(op.get());
            }
            if (!more) return;
        }
    }

    // No worker under way and nothing waiting.
    bool idle() const { return workers_ == 0 && (ops_ == nullptr || PyList_Size(ops_) == 0); }

    // The end of a pump tick: the pump stops once there is nothing left to wait for.
    void stop_if_idle() {
        if (idle()) stop();
    }

    void stop() {
        if (pump_ != nullptr && is_active()) call_method(pump_, facility::timer_stop);
    }

    // Drops whatever waits (the work's owner has gone).
    void drop() {
        if (ops_ != nullptr) check(PyList_SetSlice(ops_, 0, PyList_Size(ops_), nullptr));
    }

    // The pump and what waits, for the owner's traverse and clear (host/classes.hpp).
    template <typename Visit>
    void each_object(Visit&& visit) {
        visit(pump_);
        visit(ops_);
    }

private:
    static PyObject* check_item(PyObject* item) {
        if (item == nullptr) throw PyErrorSet{};
        return item;
    }

    bool is_active() const {
        Ref active = call_method(pump_, facility::timer_is_active);
        return truthy(active.get());
    }

    // Plain members only: zeroed memory (a fresh instance of the owner) is its empty form.
    PyObject* pump_;           // host eTimer that drains `ops_` on the GUI thread
    PyObject* ops_;            // what waits, in order; None marks the end of a worker
    unsigned long gui_thread_;
    long workers_;             // workers started and not yet seen to end
};

}  // namespace host
