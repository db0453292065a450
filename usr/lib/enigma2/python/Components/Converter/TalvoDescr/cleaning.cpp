// Reduces the name a stream or file reports to a film title: the cleaned title that
// the skin may show, and the search title sent to the movie database.
//
// The order of every list below matters: each entry works on what the entries before
// it left, so a short tag early in a list can break up a longer one further down.
//
// The cleaning runs on the GUI thread, and a name is whatever a playlist or a file
// system hands us, so every step takes time linear in the length of the name. Two
// steps are written out by hand for that reason (the parenthesised parts and the
// search-title pattern): as patterns for the interpreter's backtracking `re` they cost
// time quadratic in the length of a run of digits or of nested parentheses. Each
// keeps, character for character, the result of the pattern it stands for; the
// differential tests hold both to the plain-Python statement of the steps.
#include "talvo_descr.hpp"

#include "host/char_classes.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string_view>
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

// File extensions, without their dot (dots become spaces later on).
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

// ---------------------------------------------------------------------------
// The tables, made as str objects straight away: the interpreter's own formatting
// writes the numbers, so no C++ string is put together on the way.

// `items.append(format % args)`
template <typename... Args>
void append(PyObject* items, const char* format, Args... args) {
    Ref s = host::check(PyUnicode_FromFormat(format, args...));
    host::check(PyList_Append(items, s.get()));
}

[[noreturn]] void table_size_error(const char* what, Py_ssize_t got, std::size_t want) {
    host::raise(PyExc_SystemError, "the %s list has %zd entries instead of %zu", what, got, want);
}

// The list as a tuple, after checking that it has as many entries as the state expects.
Ref sized_tuple(PyObject* items, const char* what, std::size_t want) {
    Py_ssize_t got = PyList_Size(items);
    if (static_cast<std::size_t>(got) != want) table_size_error(what, got, want);
    return host::check(PyList_AsTuple(items));
}

Ref removal_texts() {
    Ref out = host::check(PyList_New(0));
    PyObject* o = out.get();
    for (const char* t : tags) append(o, "%s", t);
    for (const char* c : country_codes) append(o, "%s:", c);
    for (const char* c : country_codes) append(o, "[%s]", c);
    for (const char* c : country_codes) append(o, "-%s-", c);
    for (const char* c : country_codes) append(o, "|%s|", c);
    for (const char* m : marks_before_episodes) append(o, "%s", m);
    for (int s = 1; s <= last_season; ++s) append(o, " s%02d ", s);
    for (int e = 1; e <= last_episode; ++e) append(o, "e%02d", e);
    for (const char* m : marks_after_episodes) append(o, "%s", m);
    for (const char* x : extensions) append(o, "%s", x);
    for (int y = first_year; y <= last_year; ++y) append(o, "%d", y);
    return sized_tuple(o, "removal", removal_count);
}

Ref suffix_texts() {
    Ref out = host::check(PyList_New(0));
    for (const char* c : suffix_codes) append(out.get(), " %s", c);
    return sized_tuple(out.get(), "suffix", suffix_count);
}

// ---------------------------------------------------------------------------
// Text as code points, for the two steps written out by hand.

using Text = std::vector<Py_UCS4>;

Text code_points(PyObject* s) {
    Py_ssize_t n = PyUnicode_GetLength(s);
    if (n < 0) throw host::PyErrorSet{};
    Text t(static_cast<std::size_t>(n));
    if (n > 0 && PyUnicode_AsUCS4(s, t.data(), n, 0) == nullptr) throw host::PyErrorSet{};
    return t;
}

Ref from_code_points(const Text& t) {
    int order = std::endian::native == std::endian::little ? -1 : 1;
    // A name may hold lone surrogates (the undecodable bytes of a file name): they stay.
    return host::check(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(t.data()),
                                             static_cast<Py_ssize_t>(t.size() * sizeof(Py_UCS4)), "surrogatepass",
                                             &order));
}

// The parenthesised parts: what is left once every innermost "(...)" (a parenthesis, no parentheses,
// a parenthesis) has been removed, pass after pass, until none is left. That end is
// the same whatever the order of the removals, so one pass with a stack reaches it: a
// ")" takes away everything back to the last "(" still open, which by then encloses
// no parenthesis. An unmatched parenthesis stays, and so does the text around it.
Ref drop_parenthesised(PyObject* text) {
    Text t = code_points(text);
    if (std::find(t.begin(), t.end(), Py_UCS4{'('}) == t.end()) return Ref::borrow(text);
    Text out;
    out.reserve(t.size());
    std::vector<std::size_t> open;  // where each "(" still open sits in `out`
    for (Py_UCS4 c : t) {
        if (c == ')' && !open.empty()) {
            out.resize(open.back());
            open.pop_back();
            continue;
        }
        if (c == '(') open.push_back(out.size());
        out.push_back(c);
    }
    return from_code_points(out);
}

// The classes of the interpreter's `re` (host/char_classes.hpp), every block of the text
// learnt before the text is looked at.
using Classes = host::CharClasses;

bool is_space(const Classes& cc, Py_UCS4 c) { return (cc.of(c) & Classes::space) != 0; }
bool is_digit(const Classes& cc, Py_UCS4 c) { return (cc.of(c) & Classes::digit) != 0; }
bool is_ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
bool not_digit(const Classes& cc, Py_UCS4 c) { return !is_digit(cc, c); }
bool not_ascii_digit(const Classes&, Py_UCS4 c) { return !is_ascii_digit(c); }
bool ends_bracket(const Classes&, Py_UCS4 c) { return c == ')' || c == ']' || c == '\n'; }
bool ends_bracket_or_bar(const Classes&, Py_UCS4 c) { return c == ')' || c == ']' || c == '|' || c == '\n'; }

// The first position at or after `from` where `stop` holds, or the end. The last
// answer is kept: asked again from inside the stretch it looked at, it answers at once,
// so asked from positions that only move forward it looks at each character once.
class NextStop {
public:
    using Stop = bool (*)(const Classes&, Py_UCS4);
    NextStop(const Text& t, const Classes& cc, Stop stop) : t_(t), cc_(cc), stop_(stop) {}
    std::size_t from(std::size_t i) {
        if (!valid_ || i < start_ || i > found_) {
            valid_ = true;
            start_ = found_ = i;
            while (found_ < t_.size() && !stop_(cc_, t_[found_])) ++found_;
        }
        return found_;
    }

private:
    const Text& t_;
    const Classes& cc_;
    Stop stop_;
    bool valid_ = false;
    std::size_t start_ = 0, found_ = 0;
};

// The search title loses every match of one pattern, which in the
// interpreter's dialect reads
//
//   ([\(\[]).*?([\)\]])|(: odc.\d+)|(\d+: odc.\d+)|(\d+ odc.\d+)|(:)|( -(.*?).*)|(,)|!|/.*|
//   \|\s[0-9]+\+|[0-9]+\+|\s\d{4}\Z|([\(\[\|].*?[\)\]\|])|("|"\.|"\,|\.)\s.+|"|:|
//   Премьера\.\s|(х|Х|м|М|т|Т|д|Д)/ф\s|(х|Х|м|М|т|Т|д|Д)/с\s|\s(с|С)(езон|ерия|-н|-я)\s.+|
//   \s\d{1,3}\s(ч|ч\.|с\.|с)\s.+|\.\s\d{1,3}\s(ч|ч\.|с\.|с)\s.+|\s(ч|ч\.|с\.|с)\s\d{1,3}.+|
//   \d{1,3}(-я|-й|\sс-н).+|
//
// (one line, no flags). Its alternatives are tried in order at each position and the
// first that matches is removed; the empty last one keeps the character and moves on.
// `re` tries `\d+` again from every digit of a run, so a long run costs the square of
// its length. Here the classes are the interpreter's own (`\d` is str.isdecimal, `\s`
// str.isspace, `.` anything but a line feed), a run of digits or a search for the next
// closing bracket is looked at once, and every other alternative either fails within a
// few characters or removes all that it looked at.
class SearchNoise {
public:
    SearchNoise(const Text& t, const Classes& cc)
        : t_(t), n_(t.size()), cc_(cc), run_(t, cc, not_digit), ascii_run_(t, cc, not_ascii_digit),
          ascii_run_after_bar_(t, cc, not_ascii_digit), bracket_end_(t, cc, ends_bracket),
          bracket_or_bar_end_(t, cc, ends_bracket_or_bar) {}

    // The text without the matches.
    Text removed() {
        Text out;
        out.reserve(n_);
        for (std::size_t p = 0; p < n_;) {
            std::size_t end = match_at(p);
            if (end == no_match) {
                out.push_back(t_[p++]);
            } else {
                p = end;  // every alternative but the empty one takes a character at least
            }
        }
        return out;
    }

    bool changed_anything() const { return changed_; }

private:
    static constexpr std::size_t no_match = SIZE_MAX;

    bool is(std::size_t i, Py_UCS4 c) const { return i < n_ && t_[i] == c; }
    bool space(std::size_t i) const { return i < n_ && is_space(cc_, t_[i]); }
    bool digit(std::size_t i) const { return i < n_ && is_digit(cc_, t_[i]); }
    bool ascii_digit(std::size_t i) const { return i < n_ && is_ascii_digit(t_[i]); }
    bool any(std::size_t i) const { return i < n_ && t_[i] != '\n'; }  // `.`
    // `s` at `i`; returns the position after it, or no_match.
    std::size_t literal(std::size_t i, std::u32string_view s) const {
        if (i > n_ || n_ - i < s.size()) return no_match;
        for (std::size_t k = 0; k < s.size(); ++k) {
            if (t_[i + k] != s[k]) return no_match;
        }
        return i + s.size();
    }
    // `.*` from `i`: where the line ends.
    std::size_t line_end(std::size_t i) const {
        while (i < n_ && t_[i] != '\n') ++i;
        return i;
    }
    // `.+` from `i`.
    std::size_t rest_of_line(std::size_t i) const { return any(i) ? line_end(i) : no_match; }
    // `\d+` from `i` when the run is taken whole (nothing after it can be a digit).
    std::size_t digits_end(std::size_t i) const {
        while (digit(i)) ++i;
        return i;
    }
    // How many of `\d{1,3}` can match at `i` (0 to 3).
    std::size_t up_to_three_digits(std::size_t i) const {
        std::size_t k = 0;
        while (k < 3 && digit(i + k)) ++k;
        return k;
    }

    // `odc.\d+` after a run of digits or a colon: `tail` is where " odc" or ": odc" begins.
    std::size_t episode_tail(std::size_t tail, std::u32string_view marker) const {
        std::size_t i = literal(tail, marker);
        if (i == no_match || !any(i) || !digit(i + 1)) return no_match;
        return digits_end(i + 1);
    }

    // `\s.+` at `i`.
    std::size_t space_then_rest(std::size_t i) const { return space(i) ? rest_of_line(i + 1) : no_match; }

    // `(ч|ч\.|с\.|с)` at `i`, each choice in turn, with `then` for what must follow it.
    template <typename Then>
    std::size_t abbreviation(std::size_t i, Then then) const {
        for (std::u32string_view a : {U"ч", U"ч.", U"с.", U"с"}) {
            std::size_t j = literal(i, a);
            if (j == no_match) continue;
            std::size_t end = then(j);
            if (end != no_match) return end;
        }
        return no_match;
    }

    // `\d{1,3}\s(ч|ч\.|с\.|с)\s.+` at `i` (alternatives 21 and 22 from their digits on).
    std::size_t count_then_part(std::size_t i) const {
        for (std::size_t k = up_to_three_digits(i); k >= 1; --k) {
            if (!space(i + k)) continue;
            std::size_t end = abbreviation(i + k + 1, [&](std::size_t j) { return space_then_rest(j); });
            if (end != no_match) return end;
        }
        return no_match;
    }

    // The end of the first alternative that matches at `p`, or no_match for the empty one.
    std::size_t match_at(std::size_t p) {
        std::size_t end = first_match_at(p);
        if (end != no_match) changed_ = true;
        return end;
    }

    std::size_t first_match_at(std::size_t p) {
        const Py_UCS4 c = t_[p];
        // ([\(\[]).*?([\)\]])
        if (c == '(' || c == '[') {
            std::size_t q = bracket_end_.from(p + 1);
            if (q < n_ && t_[q] != '\n') return q + 1;
        }
        // (: odc.\d+)
        if (std::size_t end = episode_tail(p, U": odc"); end != no_match) return end;
        // (\d+: odc.\d+) and (\d+ odc.\d+): what follows the run must be ":" or " ", which
        // no shorter run is followed by, so only the whole run is worth trying.
        if (digit(p)) {
            std::size_t r = run_.from(p);
            if (std::size_t end = episode_tail(r, U": odc"); end != no_match) return end;
            if (std::size_t end = episode_tail(r, U" odc"); end != no_match) return end;
        }
        // (:)
        if (c == ':') return p + 1;
        // ( -(.*?).*)
        if (literal(p, U" -") != no_match) return line_end(p + 2);
        // (,) and !
        if (c == ',' || c == '!') return p + 1;
        // /.*
        if (c == '/') return line_end(p + 1);
        // \|\s[0-9]+\+
        if (c == '|' && space(p + 1) && ascii_digit(p + 2)) {
            std::size_t a = ascii_run_after_bar_.from(p + 2);
            if (is(a, '+')) return a + 1;
        }
        // [0-9]+\+
        if (is_ascii_digit(c)) {
            std::size_t a = ascii_run_.from(p);
            if (is(a, '+')) return a + 1;
        }
        // \s\d{4}\Z
        if (is_space(cc_, c) && n_ - p == 5 && up_to_three_digits(p + 1) == 3 && digit(p + 4)) return n_;
        // ([\(\[\|].*?[\)\]\|])
        if (c == '(' || c == '[' || c == '|') {
            std::size_t q = bracket_or_bar_end_.from(p + 1);
            if (q < n_ && t_[q] != '\n') return q + 1;
        }
        // ("|"\.|"\,|\.)\s.+
        if (c == '"') {
            if (std::size_t end = space_then_rest(p + 1); end != no_match) return end;
            if (is(p + 1, '.') || is(p + 1, ',')) {
                if (std::size_t end = space_then_rest(p + 2); end != no_match) return end;
            }
        }
        if (c == '.') {
            if (std::size_t end = space_then_rest(p + 1); end != no_match) return end;
        }
        // " and : (a colon was taken above already)
        if (c == '"') return p + 1;
        // Премьера\.\s
        if (std::size_t i = literal(p, U"Премьера."); i != no_match && space(i)) return i + 1;
        // (х|Х|м|М|т|Т|д|Д)/ф\s and (х|Х|м|М|т|Т|д|Д)/с\s
        if (std::u32string_view(U"хХмМтТдД").find(c) != std::u32string_view::npos && is(p + 1, '/') &&
            (is(p + 2, U'ф') || is(p + 2, U'с')) && space(p + 3)) {
            return p + 4;
        }
        if (is_space(cc_, c)) {
            // \s(с|С)(езон|ерия|-н|-я)\s.+
            if (is(p + 1, U'с') || is(p + 1, U'С')) {
                for (std::u32string_view w : {U"езон", U"ерия", U"-н", U"-я"}) {
                    std::size_t i = literal(p + 2, w);
                    if (i == no_match) continue;
                    if (std::size_t end = space_then_rest(i); end != no_match) return end;
                }
            }
            // \s\d{1,3}\s(ч|ч\.|с\.|с)\s.+
            if (std::size_t end = count_then_part(p + 1); end != no_match) return end;
        }
        // \.\s\d{1,3}\s(ч|ч\.|с\.|с)\s.+
        if (c == '.' && space(p + 1)) {
            if (std::size_t end = count_then_part(p + 2); end != no_match) return end;
        }
        // \s(ч|ч\.|с\.|с)\s\d{1,3}.+
        if (is_space(cc_, c)) {
            std::size_t end = abbreviation(p + 1, [&](std::size_t j) {
                if (!space(j)) return no_match;
                for (std::size_t k = up_to_three_digits(j + 1); k >= 1; --k) {
                    if (std::size_t e = rest_of_line(j + 1 + k); e != no_match) return e;
                }
                return no_match;
            });
            if (end != no_match) return end;
        }
        // \d{1,3}(-я|-й|\sс-н).+
        if (is_digit(cc_, c)) {
            for (std::size_t k = up_to_three_digits(p); k >= 1; --k) {
                std::size_t q = p + k;
                for (std::u32string_view w : {U"-я", U"-й"}) {
                    std::size_t i = literal(q, w);
                    if (i == no_match) continue;
                    if (std::size_t end = rest_of_line(i); end != no_match) return end;
                }
                if (space(q)) {
                    std::size_t i = literal(q + 1, U"с-н");
                    if (i != no_match) {
                        if (std::size_t end = rest_of_line(i); end != no_match) return end;
                    }
                }
            }
        }
        return no_match;
    }

    const Text& t_;
    const std::size_t n_;
    const Classes& cc_;
    NextStop run_, ascii_run_, ascii_run_after_bar_, bracket_end_, bracket_or_bar_end_;
    bool changed_ = false;
};

Ref drop_search_noise(PyObject* module, PyObject* text) {
    Text t = code_points(text);
    Classes& cc = host::char_classes(module);
    cc.learn_all(t);
    SearchNoise scan(t, cc);
    Text out = scan.removed();
    if (!scan.changed_anything()) return Ref::borrow(text);
    return from_code_points(out);
}

// ---------------------------------------------------------------------------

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

Ref str_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
    PyObject* value = nullptr;
    host::parse(args, kwargs, format, {name}, &value);
    if (!PyUnicode_Check(value)) {
        host::raise(PyExc_TypeError, "the %s must be str, not %S", name, host::type_name(value).get());
    }
    return Ref::borrow(value);
}

// _clean(name) -> (name, evntNm), for tests: the cleaning on its own, without a service.
Ref clean_hook(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* name = nullptr;
    host::parse(args, kwargs, "O:_clean", {"name"}, &name);
    Cleaned c = clean_title(module, name);
    return host::check(PyTuple_Pack(2, c.name.get(), c.search.get()));
}

// _drop_search_noise(text) -> str, for tests: the search title's pattern on any text,
// not only on the cleaned titles the steps before it leave.
Ref search_noise_hook(PyObject* module, PyObject* args, PyObject* kwargs) {
    Ref text = str_argument(args, kwargs, "O:_drop_search_noise", "text");
    return drop_search_noise(module, text.get());
}

PyMethodDef clean_def = host::def<clean_hook>(
    "_clean", "_clean(name)\n--\n\nThe cleaned title and the search title of a service name.");
PyMethodDef search_noise_def = host::def<search_noise_hook>(
    "_drop_search_noise", "_drop_search_noise(text)\n--\n\nThe text without what a search title must lose.");

}  // namespace

void init_cleaning(PyObject* module) {
    State& st = state_of(module);

    // Built completely before anything is stored, so a failed load leaves the state empty.
    Ref rep_name = removal_texts();
    Ref bad_suffix = suffix_texts();
    Ref prefixes[prefix_pattern_count], folds[fold_count], letters[fold_count];
    for (std::size_t i = 0; i < prefix_pattern_count; ++i) prefixes[i] = compile(module, prefix_patterns[i]);
    for (std::size_t i = 0; i < fold_count; ++i) {
        folds[i] = compile(module, fold_patterns[i][0]);
        letters[i] = host::str(fold_patterns[i][1]);
    }

    for (std::size_t i = 0; i < prefix_pattern_count; ++i) host::replace_slot(st.prefixes[i], std::move(prefixes[i]));
    for (std::size_t i = 0; i < fold_count; ++i) {
        host::replace_slot(st.folds[i], std::move(folds[i]));
        host::replace_slot(st.fold_letters[i], std::move(letters[i]));
    }
    host::replace_slot(st.rep_name, std::move(rep_name));
    host::replace_slot(st.bad_suffix, std::move(bad_suffix));
}

void add_cleaning_hooks(host::ClassBuilder& cls, PyObject* module) {
    State& st = state_of(module);
    for (PyMethodDef* def : {&clean_def, &search_noise_def}) {
        Ref hook = host::make_static_method(def, module);
        cls.add(def->ml_name, hook.get());
    }
    cls.add("_rep_name", st.rep_name);
    cls.add("_bad_suffix", st.bad_suffix);
}

Cleaned clean_title(PyObject* module, PyObject* service_name) {
    if (!PyUnicode_Check(service_name)) {
        host::raise(PyExc_TypeError, "the service name must be str, not %S", host::type_name(service_name).get());
    }
    State& st = state_of(module);
    Ref empty = host::str("");

    // Debris of a name that was encoded twice.
    Ref text = replace(service_name, "\u00c2\u0086", "");
    text = replace(text.get(), "\u00c2\u0087", "");

    text = host::call_method(text.get(), names(module).lower);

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
    text = drop_parenthesised(text.get());

    for (Py_ssize_t i = 0, n = PyTuple_Size(st.rep_name); i < n; ++i) {
        text = replace(text.get(), host::item(st.rep_name, i), empty.get());
    }

    for (Py_ssize_t i = 0, n = PyTuple_Size(st.bad_suffix); i < n; ++i) {
        PyObject* suffix = host::item(st.bad_suffix, i);
        if (ends_with(text.get(), suffix)) text = cut_end(text.get(), PyUnicode_GetLength(suffix));
    }

    text = replace(text.get(), "multi:", "");
    text = replace(text.get(), ".", " ");
    text = replace(text.get(), "_", " ");
    text = replace(text.get(), "  ", " ");
    text = replace(text.get(), "'", "");

    Ref hyphen = host::str("-");
    text = host::call_method(text.get(), names(module).strip, {hyphen.get()});
    text = host::call_method(text.get(), names(module).strip);

    Ref search = drop_search_noise(module, text.get());
    search = host::call_method(search.get(), names(module).rstrip);
    return {std::move(text), std::move(search)};
}

}  // namespace talvo_descr
