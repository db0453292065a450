// The rows of a job's last build: its record and its console log fetched, and one row per
// receiver model the log names (or the message that says why there is none).
#include "log_scan.hpp"
#include "progressive_log.hpp"
#include "talvo_build.hpp"

#include <optional>
#include <string>
#include <unordered_set>

namespace talvo_build {
namespace {

// How many models the log names, and how many of them it gives a total time. A model
// started twice is one model.
BuildCount count_models(const log_scan::Scanner& scan) {
    BuildCount count;
    std::unordered_set<std::string> seen;
    for (const std::string& name : scan.machines()) {
        if (!seen.insert(name).second) continue;
        ++count.models;
        const log_scan::Times* times = scan.times_of(name);
        if (times != nullptr && (times->has_long || times->has_short)) ++count.compiled;
    }
    return count;
}

}  // namespace

// Jenkins' record of a build says "building": true while it runs, and once it has ended
// "building": false with the result (SUCCESS, UNSTABLE, FAILURE, NOT_BUILT, ABORTED).
Outcome outcome_of(PyObject* module, PyObject* record) {
    if (!PyDict_Check(record)) return Outcome::unknown;
    Ref building_key = host::str("building");
    Ref building = host::call_method(record, names(module).get, {building_key.get()});
    if (building.get() == Py_True) return Outcome::running;
    if (building.get() != Py_False) return Outcome::unknown;
    Ref result_key = host::str("result");
    Ref result = host::call_method(record, names(module).get, {result_key.get()});
    if (!PyUnicode_Check(result.get())) return Outcome::unknown;
    if (PyUnicode_CompareWithASCIIString(result.get(), "SUCCESS") == 0) return Outcome::succeeded;
    if (PyUnicode_CompareWithASCIIString(result.get(), "ABORTED") == 0) return Outcome::aborted;
    return Outcome::failed;
}

// parse_build_data(self, data)
Ref parse_build_data(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *data = nullptr;
    host::parse(args, kwargs, "OO:parse_build_data", {"self", "data"}, &self, &data);
    Ref queue = gui::of(module, self);
    Ref list = host::getattr(self, names(module).list);
    host::call_method(list.get(), names(module).clear);
    show_progress(module, queue.get(), 20);

    if (!host::contains(data, "lastBuild")) {
        add_message(module, list.get(), "No builds found!");
        clear_summary(module, queue.get());
        publish(module, queue.get(), list.get());
        return host::none();
    }
    Ref last_build = host::getitem(data, "lastBuild");
    Ref build_number = host::getitem(last_build.get(), "number");
    Ref job = host::getattr(self, names(module).job_name);
    Ref slash = host::str("/");
    Ref api = host::str("/api/json");
    Reply record = server_get(module, job.get(), {slash.get(), build_number.get(), api.get()}, 5,
                              &gui::closed_flag(queue.get()));
    record.meanwhile([&] { gui::ensure_open(module, queue.get()); });
    if (record.status() != 200) {
        Ref why = record.status_error();
        add_build_error(module, list.get(), build_number.get());
        publish(module, queue.get(), list.get());
        log_failed_refresh(module, why.get());
        return host::none();
    }

    record.meanwhile([&] { show_progress(module, queue.get(), 50); });
    Ref build_data = record.json(module);
    Outcome outcome = outcome_of(module, build_data.get());
    ConsoleRead console = read_console(module, self, queue.get(), job.get(), build_number.get(), outcome);
    std::optional<log_scan::Scanner>& scan = console.scan;
    Ref why = std::move(console.why);

    if (!scan || scan->machines().empty()) {
        add_message(module, list.get(), failure_message);
    } else {
        for (const std::string& name : scan->machines()) {
            add_machine_row(module, list.get(), name, build_number.get(), scan->times_of(name), outcome);
        }
    }
    show_progress(module, queue.get(), 100);
    // A log that could not be read leaves the line as the last refresh that could left it:
    // it says how old the rows above are.
    if (scan) {
        BuildCount count = count_models(*scan);
        note_shown_build(module, job.get(), build_number.get(), outcome, count);
        show_summary(module, queue.get(), job.get(), build_number.get(), outcome, count, build_data.get());
    }
    publish(module, queue.get(), list.get());
    if (why) log_failed_refresh(module, why.get());
    return host::none();
}

}  // namespace talvo_build
