// The plugin's configuration file, read with the interpreter's configparser at
// module load. Every failure names the file and the entry, never a value: the file
// holds credentials.
#pragma once

#include "py.hpp"

#include <sys/stat.h>

#include <string>

namespace host {

inline constexpr const char* config_env = "TALVO_CONFIG";
inline constexpr const char* config_default_path = "/etc/enigma2/talvo.conf";
inline constexpr const char* config_tool_hint = "write it with tools/talvo-config";

class ConfigFile {
public:
    // Reads the file named by $TALVO_CONFIG, or the default path.
    static ConfigFile open() {
        ConfigFile cfg;
        Ref os = import("os");
        Ref environ = getattr(os.get(), "environ");
        Ref env_name = str(config_env);
        Ref dflt = str(config_default_path);
        cfg.path_ = call_method(environ.get(), "get", {env_name.get(), dflt.get()});
        if (!truthy(cfg.path_.get())) cfg.path_ = std::move(dflt);

        Ref configparser = import("configparser");
        Ref parser_cls = getattr(configparser.get(), "ConfigParser");
        cfg.parser_ = call(parser_cls.get(), {}, {{"interpolation", Py_None}});

        Ref io = import("io");
        Ref io_open = getattr(io.get(), "open");
        Ref mode = str("r");
        Ref enc = str("utf-8");
        Ref file;
        try {
            file = call(io_open.get(), {cfg.path_.get(), mode.get()}, {{"encoding", enc.get()}});
        } catch (const PyErrorSet&) {
            Caught err = Caught::take();
            if (err.is(PyExc_FileNotFoundError)) cfg.fail(PyExc_FileNotFoundError, "does not exist");
            if (err.is(PyExc_OSError)) cfg.fail(PyExc_OSError, "cannot be read");
            err.rethrow();
        }
        try {
            cfg.warn_if_readable_by_others(file.get());
            call_method(cfg.parser_.get(), "read_file", {file.get()});
        } catch (const PyErrorSet&) {
            Caught err = Caught::take();
            cfg.close(file.get());
            // Parser messages quote the offending line, which may hold a secret.
            Ref cp_error = getattr(configparser.get(), "Error");
            if (err.is(cp_error.get()) || err.is(PyExc_UnicodeError)) {
                cfg.fail(PyExc_ValueError, "is not a valid configuration file");
            }
            err.rethrow();
        }
        cfg.close(file.get());
        return cfg;
    }

    PyObject* path() const noexcept { return path_.get(); }

    // The text of `[section] entry`; a missing section or entry is an error.
    Ref get(const char* section, const char* entry) const {
        Ref sec = str(section);
        if (!truthy(call_method(parser_.get(), "has_section", {sec.get()}).get())) {
            fail(PyExc_ValueError, std::string("has no [") + section + "] section");
        }
        Ref key = str(entry);
        if (!truthy(call_method(parser_.get(), "has_option", {sec.get(), key.get()}).get())) {
            fail_entry(section, entry, "is missing");
        }
        return call_method(parser_.get(), "get", {sec.get(), key.get()});
    }

    // The text of `[section] entry`, or `fallback` when the section has no such entry.
    Ref get_or(const char* section, const char* entry, const char* fallback) const {
        Ref sec = str(section);
        Ref key = str(entry);
        if (!truthy(call_method(parser_.get(), "has_option", {sec.get(), key.get()}).get())) return str(fallback);
        return call_method(parser_.get(), "get", {sec.get(), key.get()});
    }

    [[noreturn]] void fail_entry(const char* section, const char* entry, const char* what) const {
        raise(PyExc_ValueError, "configuration %S: [%s] %s %s (%s)", path_.get(), section, entry, what,
              config_tool_hint);
    }

private:
    // Closes the file on every path, and reports a failure to close it by the file's name:
    // left to the file object's finalizer, that error would be dropped.
    void close(PyObject* file) const {
        try {
            call_method(file, "close");
        } catch (const PyErrorSet&) {
            Caught err = Caught::take();
            if (err.is(PyExc_OSError)) fail(PyExc_OSError, "cannot be closed");
            err.rethrow();
        }
    }

    // The file holds credentials: one line in the host's log when others than its owner may
    // read it. The line names the file only.
    void warn_if_readable_by_others(PyObject* file) const {
        Ref fd = call_method(file, "fileno");
        long n = PyLong_AsLong(fd.get());
        if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
        struct stat st {};
        if (::fstat(static_cast<int>(n), &st) != 0) return;
        if ((st.st_mode & static_cast<mode_t>(S_IRGRP | S_IROTH)) == 0) return;
        Ref line = check(PyUnicode_FromFormat("[TALVO] configuration %S is readable by others: chmod 600 %S",
                                              path_.get(), path_.get()));
        log_line(line.get());
    }

    [[noreturn]] void fail(PyObject* type, const std::string& what) const {
        raise(type, "configuration %S %s (%s)", path_.get(), what.c_str(), config_tool_hint);
    }

    Ref path_;
    Ref parser_;
};

}  // namespace host
