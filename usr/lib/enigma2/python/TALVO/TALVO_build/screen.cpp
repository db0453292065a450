// The monitor screen: skin, construction, the refresh trigger and closing.
#include "progressive_log.hpp"
#include "talvo_build.hpp"

namespace talvo_build {
namespace {

namespace f = host::facility;

constexpr const char* skin =
    "\n<screen name=\"TalvoBuildScreenInfo\" position=\"center,center\" size=\"1700,900\" title=\"TALVO monitor Info\" "
    "backgroundColor=\"#ff111111\" flags=\"wfNoBorder\">\n"
    "\t<eLabel position=\"center,center\" size=\"1700,900\" backgroundColor=\"#20000000\" cornerRadius=\"20\" "
    "zPosition=\"-2\" />\n"
    "\t<eLabel position=\"50,40\" size=\"1600,720\" backgroundColor=\"#1E1E1E\" cornerRadius=\"20\" zPosition=\"1\" />\n"
    "\t<widget name=\"title\" position=\"center,50\" size=\"1200,70\" font=\"Bold;60\" halign=\"center\" "
    "valign=\"center\" foregroundColor=\"#49bbff\" backgroundColor=\"#333333\" cornerRadius=\"20\" zPosition=\"2\" />\n"
    "\t<widget name=\"build_list\" position=\"75,135\" size=\"1550,600\" foregroundColor=\"#ffffff\" "
    "itemCornerRadiusSelected=\"20\" foregroundColorSelected=\"#ffffff\" backgroundColorSelected=\"#1b3c85\" "
    "transparent=\"1\"\n"
    "\t\tscrollbarMode=\"showOnDemand\" scrollbarRadius=\"5\" scrollbarForegroundColor=\"#ffffff\" "
    "scrollbarBorderWidth=\"1\" scrollbarWidth=\"8\" scrollbarBorderColor=\"#ffffff\" zPosition=\"2\" />\n"
    "\t<widget name=\"key_red\" position=\"75,820\" size=\"250,40\" font=\"Regular;32\" halign=\"center\" "
    "valign=\"center\" foregroundColor=\"#ffffff\" backgroundColor=\"#ff4a3c\" cornerRadius=\"20\"\n"
    "\t\tshadowColor=\"#000000\" borderWidth=\"2\" borderColor=\"#000000\" zPosition=\"2\" />\n"
    "\t<widget name=\"build_summary\" position=\"350,820\" size=\"1275,40\" font=\"Regular;30\" halign=\"right\" "
    "valign=\"center\" foregroundColor=\"#c0c0c0\" backgroundColor=\"#000000\" transparent=\"1\" zPosition=\"2\" />\n"
    "\t<widget name=\"progress\" position=\"center,400\" size=\"700,80\" foregroundColor=\"#1b3c85\" "
    "backgroundColor=\"#333333\" borderWidth=\"3\" borderColor=\"#ffffff\" cornerRadius=\"20\" zPosition=\"3\" />\n"
    "\t<widget name=\"loading_text\" position=\"center,400\" size=\"700,80\" font=\"Regular;36\" halign=\"center\" "
    "valign=\"center\" foregroundColor=\"#ffffff\" backgroundColor=\"#000000\" transparent=\"1\" "
    "shadowColor=\"#000000\" borderWidth=\"2\" borderColor=\"#000000\" zPosition=\"3\" />\n"
    "</screen>";

void register_item(PyObject* screen, const char* name, PyObject* component) { host::setitem(screen, name, component); }

Ref label(PyObject* module, PyObject* text) {
    Ref cls = host::global(module, "Label");
    return host::call(cls.get(), {text});
}

// Called once the skin is applied. Some images' screens write the window title into any
// widget named "title" while they apply the skin: the heading is set again after that.
Ref restore_heading(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:restore_heading", {"self"}, &self);
    Ref title = host::getitem(self, widget::title);
    host::call_method(title.get(), names(module).set_text, {host::translate(module, heading).get()});
    return host::none();
}

PyMethodDef restore_heading_def =
    host::def<restore_heading>("restore_heading", "restore_heading($self)\n--\n\nSets the heading again.");

// The host runs a layout callback only when it is a bound method (anything else it takes
// for a compiled skin applet), so the function is bound to the screen as a method would be.
void on_layout_finish(PyObject* module, PyObject* self, PyMethodDef* def) {
    Ref fn = host::make_function(def, module);
    Ref types = host::import("types");
    Ref method_type = host::getattr(types.get(), "MethodType");
    Ref bound = host::call(method_type.get(), {fn.get(), self});
    Ref callbacks = host::getattr(self, "onLayoutFinish");
    host::call_method(callbacks.get(), "append", {bound.get()});
}

// __init__(self, session)
Ref init(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject *self = nullptr, *session = nullptr;
    host::parse(args, kwargs, "OO:__init__", {"self", "session"}, &self, &session);

    Ref screen_cls = host::global(module, "Screen");
    host::call_method(screen_cls.get(), "__init__", {self, session});
    host::setattr(self, "session", session);

    Ref menu_list = host::global(module, "MenuList");
    Ref rows = host::check(PyList_New(0));
    Ref content = host::global(module, "eListboxPythonMultiContent");
    Ref build_list = host::call(menu_list.get(), {rows.get()}, {{"enableWrapAround", Py_True}, {"content", content.get()}});
    register_item(self, widget::build_list, build_list.get());
    Ref l = host::getattr(build_list.get(), "l");
    Ref height = host::integer(100);
    host::call_method(l.get(), "setItemHeight", {height.get()});
    Ref gfont = host::global(module, "gFont");
    Ref family = host::str("Bold");
    Ref size = host::integer(32);
    Ref font = host::call(gfont.get(), {family.get(), size.get()});
    Ref slot = host::integer(0);
    host::call_method(l.get(), "setFont", {slot.get(), font.get()});

    Ref progress_cls = host::global(module, "ProgressBar");
    Ref progress = host::call(progress_cls.get());
    register_item(self, widget::progress, progress.get());
    register_item(self, widget::loading_text, label(module, host::translate(module, "Please wait for loading...").get()).get());
    Ref space = host::str(" ");
    Ref exit_text = host::text_of(host::translate(module, "Exit").get());
    register_item(self, widget::key_red, label(module, host::concat({space.get(), exit_text.get(), space.get()}).get()).get());
    register_item(self, widget::title, label(module, host::translate(module, heading).get()).get());
    on_layout_finish(module, self, &restore_heading_def);
    Ref no_summary = host::str("");
    register_item(self, widget::build_summary, label(module, no_summary.get()).get());
    Ref zero = host::integer(0);
    host::call_method(progress.get(), f::progress_set_value, {zero.get()});

    Ref action_map = host::global(module, "ActionMap");
    Ref contexts = host::check(Py_BuildValue("[ss]", "SetupActions", "ColorActions"));
    Ref close = host::getattr(self, f::screen_close);
    Ref actions = host::check(PyDict_New());
    host::setitem(actions.get(), "cancel", close.get());
    host::setitem(actions.get(), "red", close.get());
    Ref prio = host::integer(-2);
    register_item(self, widget::actions, host::call(action_map.get(), {contexts.get(), actions.get(), prio.get()}).get());

    host::setattr(self, attr::list, host::check(PyList_New(0)).get());
    Ref etimer = host::global(module, "eTimer");
    Ref timer = host::call(etimer.get());
    host::setattr(self, attr::timer, timer.get());
    Ref callbacks = host::getattr(timer.get(), f::timer_callback);
    Ref update = host::getattr(self, "update_gui");
    host::call_method(callbacks.get(), "append", {update.get()});

    gui::attach(module, self);
    host::call_method(self, "update_gui");
    return host::none();
}

// update_gui(self): shows the progress widgets and starts one refresh on a worker.
Ref update_gui(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:update_gui", {"self"}, &self);
    host::call_method(host::getitem(self, names(module).progress).get(), names(module).show);
    host::call_method(host::getitem(self, names(module).loading_text).get(), names(module).show);

    Ref queue = gui::of(module, self);
    gui::worker_started(queue.get());
    try {
        Ref threading = host::global(module, "threading");
        Ref thread_cls = host::getattr(threading.get(), names(module).thread_class);
        Ref target = host::getattr(self, names(module).fetch_build_data);
        Ref thread = host::call(thread_cls.get(), {}, {{"target", target.get()}, {"daemon", Py_True}});
        host::call_method(thread.get(), names(module).start);
    } catch (const host::PyErrorSet&) {
        gui::worker_finished(queue.get());
        throw;
    }
    return host::none();
}

// close(self): stops the refresh timer if it runs and closes through the host.
Ref close(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* self = nullptr;
    host::parse(args, kwargs, "O:close", {"self"}, &self);
    // From here on no refresh touches the screen or restarts its timer.
    if (Ref queue = gui::held(module, self)) gui::close(queue.get());
    drop_console_state(self);
    Ref timer = host::getattr(self, attr::timer);
    if (host::truthy(host::call_method(timer.get(), f::timer_is_active).get())) host::call_method(timer.get(), f::timer_stop);
    Ref screen_cls = host::global(module, "Screen");
    host::call_method(screen_cls.get(), f::screen_close, {self});
    return host::none();
}

PyMethodDef init_def = host::def<init>("__init__", "__init__(self, session)\n--\n\nBuilds the widgets and starts the first refresh.");
PyMethodDef update_gui_def =
    host::def<update_gui>("update_gui", "update_gui(self)\n--\n\nShows the progress and starts a refresh on a worker thread.");
PyMethodDef fetch_def = host::def<fetch_build_data>(
    "fetch_build_data", "fetch_build_data(self)\n--\n\nOne refresh: picks the job, lists its last build, schedules the next.");
PyMethodDef last_build_def = host::def<get_last_build_number>(
    "get_last_build_number", "get_last_build_number(self, job_name)\n--\n\nThe number of the job's last build, or None.");
PyMethodDef parse_def = host::def<parse_build_data>(
    "parse_build_data", "parse_build_data(self, data)\n--\n\nLists the receiver models of the last build of the job.");
PyMethodDef close_def = host::def<close>("close", "close(self)\n--\n\nStops the refresh timer and closes the screen.");

}  // namespace

void define_screen(PyObject* module) {
    Ref base = host::global(module, "Screen");
    host::ClassBuilder cls(base.get(), "TalvoBuildScreenInfo", module_name);
    cls.add("skin", host::str(skin).get());
    for (PyMethodDef* def : {&init_def, &update_gui_def, &fetch_def, &last_build_def, &parse_def, &close_def}) {
        cls.add(def->ml_name, host::make_method(def, module).get());
    }
    Ref made = cls.build();
    host::check(PyModule_AddObjectRef(module, "TalvoBuildScreenInfo", made.get()));
}

}  // namespace talvo_build
