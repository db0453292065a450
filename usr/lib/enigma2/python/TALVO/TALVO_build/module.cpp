// Module definition and the load sequence of the build monitor.
#include "talvo_build.hpp"

#include "host/module.hpp"

namespace talvo_build {
namespace {

void set(PyObject* ns, const char* name, PyObject* value) { host::check(PyDict_SetItemString(ns, name, value)); }

// The module body. Each step binds its names before the next begins; nothing here
// catches an exception, so any failure fails the import.
void load(PyObject* module) {
    namespace f = host::facility;
    PyObject* ns = PyModule_GetDict(module);

    State& st = state_of(module);
    st.screen_closed = host::check(PyErr_NewException("usr.lib.enigma2.python.TALVO.TALVO_build.ScreenClosed",
                                                      PyExc_BaseException, nullptr))
                           .release();
    for (auto [member, text] : name_texts) st.names.*member = host::name(text).release();
    gui::init_type(module);

    host::from_import(ns, f::enigma,
                      {"eTimer", "eListboxPythonMultiContent", "loadPNG", "gFont", "RT_HALIGN_LEFT", "RT_HALIGN_RIGHT",
                       "RT_VALIGN_CENTER", "BT_SCALE", "BT_KEEP_ASPECT_RATIO"});
    host::from_import(ns, f::multi_content, {"MultiContentEntryText", "MultiContentEntryPixmapAlphaBlend"});
    host::from_import(ns, f::screens_screen, {"Screen"});
    host::from_import(ns, f::action_map, {"ActionMap"});
    host::from_import(ns, f::label, {"Label"});
    host::from_import(ns, f::menu_list, {"MenuList"});
    host::from_import(ns, f::progress_bar, {"ProgressBar"});
    host::from_import(ns, f::message_box, {"MessageBox"});
    host::from_import(ns, "base64", {"b64decode", "b64encode"});
    host::import_into(ns, "requests");
    host::import_into(ns, "json");
    host::import_into(ns, "re");
    host::from_import(ns, "os.path", {"exists", "join"});
    host::import_into(ns, "threading");

    ScrambledSettings cfg = read_settings();
    set(ns, "encoded_string", cfg.key.get());
    state_of(module).ca_file = (host::truthy(cfg.ca_file.get()) ? cfg.ca_file.copy() : host::none()).release();

    for (auto [alias, name] : {std::pair{"length", "len"}, {"rng", "range"}, {"to_chr", "chr"}, {"to_ord", "ord"}}) {
        set(ns, alias, host::builtin(name).get());
    }

    define_descrambler(module);
    bind_settings(module, cfg);

    Ref image_dir = host::str("/usr/lib/enigma2/python/TALVO/boxes/");
    set(ns, "IMAGE_DIR", image_dir.get());
    Ref join = host::global(module, "join");
    Ref default_name = host::str("default.png");
    Ref default_image = host::call(join.get(), {image_dir.get(), default_name.get()});
    set(ns, "DEFAULT_IMAGE", default_image.get());

    set(ns, "JOB_ZUD_5_5_1", host::str("BUILD ALL 10.6 ZUD 5.5.1").get());
    set(ns, "JOB_ZUD_5_6", host::str("BUILD ALL 10.7 ZUD 5.6").get());

    Ref headers = host::check(PyDict_New());
    host::setitem(headers.get(), "User-Agent", host::str("TALVO-Monitor/1.0 (Enigma2; Linux)").get());
    set(ns, "HEADERS", headers.get());

    define_client(module);
    define_job_queries(module);
    define_colours(module);
    define_screen(module);
    define_list_entry(module);
    define_build_watch(module);
}

PyModuleDef definition = host::module_definition<State, load>(
    module_name, "Build monitor: lists the receiver models of the last image build of a Jenkins server.");

}  // namespace

State& state_of(PyObject* module) { return host::module_state<State>(module); }

}  // namespace talvo_build

PyMODINIT_FUNC PyInit_TALVO_build() { return PyModuleDef_Init(&talvo_build::definition); }
