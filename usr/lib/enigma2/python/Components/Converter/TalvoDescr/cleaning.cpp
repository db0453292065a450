// Reduces the name a stream or file reports to a film title: the cleaned title that
// the skin may show, and the search title sent to the movie database.
//
// The order of every list below matters: each entry works on what the entries before
// it left, so a short tag early in a list can break up a longer one further down.
#include "talvo_descr.hpp"

#include <string>
#include <vector>

namespace talvo_descr {
namespace {

// Quality, format and channel tags.
constexpr const char* tags[] = {
    "sd",       "hd",     "fhd",         "uhd",          "4k",         "vod",        "1080p",
    "720p",     "blueray", "x264",       "aac",          "ozlem",      "hindi",      "hdrip",
    "(cache)",  "(kids)", "[3d-en]",     "[iran-dubbed]", "imdb",      "top250",     "multi-audio",
    "multi-subs", "multi-sub", "[audio-pt]", "[nordic-subbed]", "[nordic-subbeb]",
};

// Country and language codes that playlists put around a title.
constexpr const char* country_codes[] = {
    "ae", "al", "ar", "at", "ba", "be", "bg", "br", "cg", "ch", "cz", "da", "de", "dk", "ee",
    "en", "es", "ex-yu", "fi", "fr", "gr", "hr", "hu", "in", "ir", "it", "lt", "mk", "mx", "nl",
    "no", "pl", "pt", "ro", "rs", "ru", "se", "si", "sk", "tr", "uk", "us", "yu",
};

// Brackets and marks, cut once before the season and episode markers (the hyphen with
// them, so that "s01-e02" falls apart) ...
constexpr const char* marks_before_episodes[] = {"(", ")", "[", "]", "u-", "3d", "-", "'"};
// ... and once after them, for what the markers left.
constexpr const char* marks_after_episodes[] = {"(", ")", "[", "]", "u-", "3d", "'", "#", "/"};

constexpr int last_season = 16;
constexpr int last_episode = 25;

// File extensions, without their dot (step 9 turns the dot into a space later).
constexpr const char* extensions[] = {
    "mp2", "mp3", "ogg", "ts",  "trp", "mts",  "m2ts", "wav", "wave", "m3u", "pls",
    "e2pls", "mpg", "vob", "avi", "divx", "m4v", "mkv", "webm", "wma", "wmv", "3g2",
    "asf", "3gp", "dts", "mov", "flac", "flv", "dat", "m4a", "mp4",
};

constexpr int first_year = 1900;
constexpr int last_year = 2024;

// Language codes that end a title after a space; each is cut only when it is at the end
// when its turn comes.
constexpr const char* suffix_codes[] = {
    "de", "al", "nl", "pt", "pl", "ru", "ar", "ro", "gr", "fi", "no", "rs", "ba",
    "si", "mk", "ex-yu", "hr", "yu", "fr", "da", "es", "sw", "swe", "tr", "en", "uk",
};

// Language prefixes, each of which can only match at the start: "xx:", "xx|yy " and
// "|...|".
constexpr const char* prefix_patterns[prefix_pattern_count] = {
    R"re(^\w{2}:)re",
    R"re(^\w{2}\|\w{2}\s)re",
    R"re(^\|[\w\-\|]*\|)re",
};

// Accented vowels folded to the plain letter; nothing else is folded.
constexpr const char* fold_patterns[fold_count][2] = {
    {"[\u00e0\u00e1\u00e2\u00e3\u00e4\u00e5]", "a"},
    {"[\u00e8\u00e9\u00ea\u00eb]", "e"},
    {"[\u00ec\u00ed\u00ee\u00ef]", "i"},
    {"[\u00f2\u00f3\u00f4\u00f5\u00f6]", "o"},
    {"[\u00f9\u00fa\u00fb\u00fc]", "u"},
    {"[\u00fd\u00ff]", "y"},
};

// An innermost parenthesised part; passes repeat until none is left.
constexpr const char* parenthesised_pattern = R"re(\([^\(\)]*\))re";

// Everything a film title for the search must lose: brackets and what they hold,
// Polish episode words, separators, age marks, a trailing year, quotes, and Russian
// programme, season and episode words. The empty last alternative is deliberate.
constexpr const char* search_noise_pattern =
    R"re(([\(\[]).*?([\)\]])|(: odc.\d+)|(\d+: odc.\d+)|(\d+ odc.\d+)|(:)|( -(.*?).*)|(,)|!|/.*|\|\s[0-9]+\+|[0-9]+\+|\s\d{4}\Z|([\(\[\|].*?[\)\]\|])|("|"\.|"\,|\.)\s.+|"|:|Премьера\.\s|(х|Х|м|М|т|Т|д|Д)/ф\s|(х|Х|м|М|т|Т|д|Д)/с\s|\s(с|С)(езон|ерия|-н|-я)\s.+|\s\d{1,3}\s(ч|ч\.|с\.|с)\s.+|\.\s\d{1,3}\s(ч|ч\.|с\.|с)\s.+|\s(ч|ч\.|с\.|с)\s\d{1,3}.+|\d{1,3}(-я|-й|\sс-н).+|)re";

std::string two_digits(int n) {
    std::string s = std::to_string(n);
    return n < 10 ? "0" + s : s;
}

std::vector<std::string> removal_texts() {
    std::vector<std::string> out;
    out.reserve(removal_count);
    for (const char* t : tags) out.emplace_back(t);
    for (const char* c : country_codes) out.push_back(std::string(c) + ":");
    for (const char* c : country_codes) out.push_back("[" + std::string(c) + "]");
    for (const char* c : country_codes) out.push_back("-" + std::string(c) + "-");
    for (const char* c : country_codes) out.push_back("|" + std::string(c) + "|");
    for (const char* m : marks_before_episodes) out.emplace_back(m);
    for (int s = 1; s <= last_season; ++s) out.push_back(" s" + two_digits(s) + " ");
    for (int e = 1; e <= last_episode; ++e) out.push_back("e" + two_digits(e));
    for (const char* m : marks_after_episodes) out.emplace_back(m);
    for (const char* x : extensions) out.emplace_back(x);
    for (int y = first_year; y <= last_year; ++y) out.push_back(std::to_string(y));
    return out;
}

Ref str_tuple(const std::vector<std::string>& items) {
    Ref t = host::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const std::string& s : items) PyTuple_SET_ITEM(t.get(), i++, host::str(s).release());
    return t;
}

[[noreturn]] void table_size_error(const char* what, std::size_t got, std::size_t want) {
    PyErr_Format(PyExc_SystemError, "the %s list has %zu entries instead of %zu", what, got, want);
    throw host::PyErrorSet{};
}

Ref compile(PyObject* module, const char* pattern) {
    Ref re = host::global(module, "re");
    Ref text = host::str(pattern);
    return host::call_method(re.get(), "compile", {text.get()});
}

// `pattern.sub(repl, text)`
Ref sub(PyObject* pattern, PyObject* repl, PyObject* text) { return host::call_method(pattern, "sub", {repl, text}); }

// `text.replace(old, new)`, every occurrence in one left-to-right pass.
Ref replace(PyObject* text, PyObject* old, PyObject* with) { return host::check(PyUnicode_Replace(text, old, with, -1)); }
Ref replace(PyObject* text, const char* old, const char* with) {
    Ref o = host::str(old);
    Ref w = host::str(with);
    return replace(text, o.get(), w.get());
}

bool ends_with(PyObject* text, PyObject* suffix) {
    return host::check(static_cast<int>(PyUnicode_Tailmatch(text, suffix, 0, PY_SSIZE_T_MAX, 1))) != 0;
}

Ref cut_end(PyObject* text, Py_ssize_t n) {
    return host::check(PyUnicode_Substring(text, 0, PyUnicode_GetLength(text) - n));
}

// _clean(name) -> (name, evntNm), for tests: the cleaning on its own, without a service.
Ref clean_hook(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* name = nullptr;
    host::parse(args, kwargs, "O:_clean", {"name"}, &name);
    Cleaned c = clean_title(module, name);
    return host::check(PyTuple_Pack(2, c.name.get(), c.search.get()));
}

PyMethodDef clean_def = host::def<clean_hook>(
    "_clean", "_clean(name)\n--\n\nThe cleaned title and the search title of a service name.");

}  // namespace

void init_cleaning(PyObject* module) {
    State& st = state_of(module);

    std::vector<std::string> removals = removal_texts();
    if (removals.size() != removal_count) table_size_error("removal", removals.size(), removal_count);
    std::vector<std::string> suffixes;
    for (const char* c : suffix_codes) suffixes.push_back(" " + std::string(c));
    if (suffixes.size() != suffix_count) table_size_error("suffix", suffixes.size(), suffix_count);

    // Built completely before anything is stored, so a failed load leaves the state empty.
    Ref prefixes[prefix_pattern_count], folds[fold_count], letters[fold_count];
    for (std::size_t i = 0; i < prefix_pattern_count; ++i) prefixes[i] = compile(module, prefix_patterns[i]);
    for (std::size_t i = 0; i < fold_count; ++i) {
        folds[i] = compile(module, fold_patterns[i][0]);
        letters[i] = host::str(fold_patterns[i][1]);
    }
    Ref parenthesised = compile(module, parenthesised_pattern);
    Ref search_noise = compile(module, search_noise_pattern);
    Ref rep_name = str_tuple(removals);
    Ref bad_suffix = str_tuple(suffixes);

    for (std::size_t i = 0; i < prefix_pattern_count; ++i) Py_XSETREF(st.prefixes[i], prefixes[i].release());
    for (std::size_t i = 0; i < fold_count; ++i) {
        Py_XSETREF(st.folds[i], folds[i].release());
        Py_XSETREF(st.fold_letters[i], letters[i].release());
    }
    Py_XSETREF(st.parenthesised, parenthesised.release());
    Py_XSETREF(st.search_noise, search_noise.release());
    Py_XSETREF(st.rep_name, rep_name.release());
    Py_XSETREF(st.bad_suffix, bad_suffix.release());
}

void add_cleaning_hooks(host::ClassBuilder& cls, PyObject* module) {
    State& st = state_of(module);
    Ref fn = host::make_function(&clean_def, module);
    Ref hook = host::check(PyStaticMethod_New(fn.get()));
    cls.add("_clean", hook.get());
    cls.add("_rep_name", st.rep_name);
    cls.add("_bad_suffix", st.bad_suffix);
}

Cleaned clean_title(PyObject* module, PyObject* service_name) {
    if (!PyUnicode_Check(service_name)) {
        PyErr_Format(PyExc_TypeError, "the service name must be str, not %.200s", Py_TYPE(service_name)->tp_name);
        throw host::PyErrorSet{};
    }
    State& st = state_of(module);
    Ref empty = host::str("");

    // Debris of a name that was encoded twice.
    Ref text = replace(service_name, "\u00c2\u0086", "");
    text = replace(text.get(), "\u00c2\u0087", "");

    text = host::call_method(text.get(), "lower");

    // "matrix, the" style names come as "matrix the": put the article back in front.
    Ref article = host::str(" the");
    if (ends_with(text.get(), article.get())) {
        Ref front = host::str("the ");
        Ref rest = cut_end(text.get(), PyUnicode_GetLength(article.get()));
        text = host::check(PyUnicode_Concat(front.get(), rest.get()));
    }

    for (PyObject* p : st.prefixes) text = sub(p, empty.get(), text.get());
    for (std::size_t i = 0; i < fold_count; ++i) text = sub(st.folds[i], st.fold_letters[i], text.get());

    // Innermost parts first, so nested parentheses go from the inside out.
    for (Py_ssize_t removed = 1; removed != 0;) {
        Ref result = host::call_method(st.parenthesised, "subn", {empty.get(), text.get()});
        text = Ref::borrow(PyTuple_GET_ITEM(result.get(), 0));
        removed = PyLong_AsSsize_t(PyTuple_GET_ITEM(result.get(), 1));
        if (removed == -1 && PyErr_Occurred()) throw host::PyErrorSet{};
    }

    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(st.rep_name); i < n; ++i) {
        text = replace(text.get(), PyTuple_GET_ITEM(st.rep_name, i), empty.get());
    }

    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(st.bad_suffix); i < n; ++i) {
        PyObject* suffix = PyTuple_GET_ITEM(st.bad_suffix, i);
        if (ends_with(text.get(), suffix)) text = cut_end(text.get(), PyUnicode_GetLength(suffix));
    }

    text = replace(text.get(), "multi:", "");
    text = replace(text.get(), ".", " ");
    text = replace(text.get(), "_", " ");
    text = replace(text.get(), "  ", " ");
    text = replace(text.get(), "'", "");

    Ref hyphen = host::str("-");
    text = host::call_method(text.get(), "strip", {hyphen.get()});
    text = host::call_method(text.get(), "strip");

    Ref search = sub(st.search_noise, empty.get(), text.get());
    search = host::call_method(search.get(), "rstrip");
    return {std::move(text), std::move(search)};
}

}  // namespace talvo_descr
