// The rows of a job's last build: its record and its console log fetched, and one row per
// receiver model the log names (or the message that says why there is none).
#include "log_scan.hpp"
#include "talvo_build.hpp"

#include <optional>
#include <string>

namespace talvo_build {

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
        publish(module, queue.get(), list.get());
        return host::none();
    }
    Ref last_build = host::getitem(data, "lastBuild");
    Ref build_number = host::getitem(last_build.get(), "number");
    Ref job = host::getattr(self, names(module).job_name);
    Ref slash = host::str("/");
    Ref api = host::str("/api/json");
    Reply record = server_get(module, job.get(), {slash.get(), build_number.get(), api.get()}, 5);
    gui::ensure_open(module, queue.get());
    if (!record.ok(module)) {
        add_build_error(module, list.get(), build_number.get());
        publish(module, queue.get(), list.get());
        log_failed_refresh(module);
        return host::none();
    }

    show_progress(module, queue.get(), 50);
    record.json(module);  // only checked to be JSON
    Ref console = host::str("/consoleText");
    Reply console_reply = server_get(module, job.get(), {slash.get(), build_number.get(), console.get()}, 5);
    gui::ensure_open(module, queue.get());
    show_progress(module, queue.get(), 70);

    std::optional<log_scan::Scanner> scan;
    bool console_ok = console_reply.ok(module);
    if (console_ok) {
        scan.emplace(scan_console(module, console_reply));
        gui::ensure_open(module, queue.get());
    }

    if (!scan || scan->machines().empty()) {
        add_message(module, list.get(), failure_message);
    } else {
        for (const std::string& name : scan->machines()) {
            add_machine_row(module, list.get(), name, build_number.get(), scan->times_of(name));
        }
    }
    show_progress(module, queue.get(), 100);
    publish(module, queue.get(), list.get());
    if (!console_ok) log_failed_refresh(module);
    return host::none();
}

}  // namespace talvo_build
