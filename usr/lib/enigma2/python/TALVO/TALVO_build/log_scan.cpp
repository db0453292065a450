// The console-log scan (see log_scan.hpp for what it finds and why it is done this way).
#include "log_scan.hpp"

#include "host/py.hpp"

#include <algorithm>
#include <cstring>

namespace talvo_build::log_scan {
namespace {

constexpr std::string_view machine_eq = "MACHINE=";
constexpr std::string_view start_prefix = "Compilazione per ";
constexpr std::string_view total_prefix = "Tempo totale per ";
constexpr std::string_view total_colon = ": ";
constexpr std::string_view long_middle = " ore e ";
constexpr std::string_view minutes_tail = " minuti";
constexpr std::string_view finish_middle = " terminata il ";
// Both line prefixes stand right before "MACHINE=": this much of the log is kept behind
// the place where the next occurrence may start.
constexpr std::size_t behind = 17;
static_assert(start_prefix.size() == behind && total_prefix.size() == behind);

constexpr char32_t invalid = 0xFFFD;  // what the decoder makes of a broken sequence

using Classes = host::CharClasses;

// Whether a character is of a class: its classes, or Classes::unknown.
enum class Is { no, yes, unknown };

Is in(std::uint8_t classes, std::uint8_t cls) {
    if (classes & Classes::unknown) return Is::unknown;
    return (classes & cls) != 0 ? Is::yes : Is::no;
}
// "[\w\d_-]": "\d" and "_" are word characters already.
Is is_name(const Classes& cc, char32_t c) { return c == '-' ? Is::yes : in(cc.of(c), Classes::word); }
// "\d": any decimal digit.
Is is_digit(const Classes& cc, char32_t c) { return in(cc.of(c), Classes::digit); }

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reads characters out of the buffer. A read that runs into the end of the buffer is
// "more" (the next piece may complete it) unless the log has ended; so is a character
// whose classes are not known yet, which is then noted in `unknown`.
class Reader {
public:
    enum class Got { ok, end, more };

    Reader(const std::string& buf, const std::vector<char32_t>& table, const Classes& classes, bool final,
           std::optional<char32_t>& unknown)
        : p_(reinterpret_cast<const unsigned char*>(buf.data())), n_(buf.size()), table_(table),
          classes_(classes), final_(final), unknown_(unknown) {}

    // The character at `at` and its length in bytes.
    Got read(std::size_t at, char32_t& c, std::size_t& len) const {
        if (at >= n_) return final_ ? Got::end : Got::more;
        unsigned b0 = p_[at];
        len = 1;
        if (!table_.empty()) {
            c = table_[b0];
            return Got::ok;
        }
        if (b0 < 0x80) {
            c = b0;
            return Got::ok;
        }
        // The interpreter's UTF-8 decoder: no overlong forms, no surrogates, nothing past
        // U+10FFFF. A broken sequence becomes one replacement character, which matches
        // nothing here, so how many bytes it covers does not matter.
        std::size_t need;
        unsigned lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            c = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            c = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            c = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            c = invalid;
            return Got::ok;
        }
        for (std::size_t k = 1; k <= need; ++k) {
            if (at + k >= n_) {
                if (final_) break;
                return Got::more;
            }
            unsigned b = p_[at + k];
            if (b < lo || b > hi) {
                c = invalid;
                return Got::ok;
            }
            lo = 0x80;
            hi = 0xBF;
            c = (c << 6) | (b & 0x3F);
            if (k == need) {
                len = need + 1;
                return Got::ok;
            }
        }
        c = invalid;
        return Got::ok;
    }

    enum class Match { yes, no, more };

    // Whether the ASCII literal `lit` stands at `at`; on a match `at` moves past it.
    // ASCII bytes are always characters of their own, in UTF-8 and in the tables.
    Match literal(std::size_t& at, std::string_view lit) const {
        for (std::size_t k = 0; k < lit.size(); ++k) {
            if (at + k >= n_) return final_ ? Match::no : Match::more;
            if (p_[at + k] != static_cast<unsigned char>(lit[k])) return Match::no;
        }
        at += lit.size();
        return Match::yes;
    }

    // The longest run of characters that `accept`, from `at` (moved past it).
    template <typename Accept>
    Match run(std::size_t& at, std::string& out, Accept accept, std::size_t at_most = SIZE_MAX,
              std::size_t* chars = nullptr) const {
        out.clear();
        std::size_t count = 0;
        for (; count < at_most; ++count) {
            char32_t c = 0;
            std::size_t len = 0;
            Got got = read(at, c, len);
            if (got == Got::more) return Match::more;
            if (got == Got::end) break;
            Is is = accept(classes_, c);
            if (is == Is::unknown) {
                unknown_ = c;
                return Match::more;
            }
            if (is == Is::no) break;
            append_utf8(out, c);
            at += len;
        }
        if (chars != nullptr) *chars = count;
        return out.empty() ? Match::no : Match::yes;
    }

    // A number: a run of decimal digits, and none when the run is longer than a name may be.
    Match number(std::size_t& at, std::string& out) const {
        std::size_t count = 0;
        Match m = run(at, out, is_digit, name_limit + 1, &count);
        return m == Match::yes && count > name_limit ? Match::no : m;
    }

    // Exactly `count` decimal digits.
    Match digits(std::size_t& at, std::string& out, std::size_t count) const {
        std::size_t got = 0;
        Match m = run(at, out, is_digit, count, &got);
        if (m != Match::yes) return m;
        return got == count ? Match::yes : Match::no;
    }

    bool preceded_by(std::size_t at, std::string_view lit) const {
        return at >= lit.size() && std::memcmp(p_ + at - lit.size(), lit.data(), lit.size()) == 0;
    }

private:
    const unsigned char* p_;
    std::size_t n_;
    const std::vector<char32_t>& table_;
    const Classes& classes_;
    bool final_;
    std::optional<char32_t>& unknown_;
};

using Match = Reader::Match;

}  // namespace

Scanner::Scanner(host::CharClasses& classes) : classes_(&classes) {}

Scanner::Scanner(host::CharClasses& classes, std::vector<char32_t> table)
    : classes_(&classes), table_(std::move(table)) {}

const Times* Scanner::times_of(const std::string& machine) const {
    auto it = times_.find(machine);
    return it == times_.end() ? nullptr : &it->second;
}

void Scanner::feed(std::string_view piece) {
    {
        // Logs run to hundreds of megabytes: the GUI thread must not wait while we read them.
        host::Unlocked unlocked;
        buf_.append(piece.data(), piece.size());
        if (buf_.size() < retry_size_) return;
        scan(false);
    }
    settle(false);
}

void Scanner::finish() {
    {
        host::Unlocked unlocked;
        scan(true);
    }
    settle(true);
    buf_.clear();
    buf_.shrink_to_fit();
}

// While the scan stopped at a character of unknown classes: learn its block (with the
// lock) and scan on from there (without it).
void Scanner::settle(bool final) {
    while (unknown_) {
        classes_->learn(*unknown_);
        host::Unlocked unlocked;
        scan(final);
    }
}

void Scanner::scan(bool final) {
    unknown_.reset();
    std::string_view text(buf_);
    std::size_t from = static_cast<std::size_t>(resume_ - base_);
    bool waiting = false;
    for (;;) {
        if (long_) {
            // Skipped as it comes, never held: `from` follows it.
            if (skip_name(from, final) == Step::more) break;
            continue;
        }
        std::size_t at = text.find(machine_eq, from);
        if (at == std::string_view::npos) {
            // An occurrence may still start in the last bytes, completed by the next piece.
            std::size_t tail = machine_eq.size() - 1;
            if (buf_.size() > tail) from = std::max(from, buf_.size() - tail);
            break;
        }
        Step step = evaluate(at, from, final);
        if (step == Step::more) {
            from = at;
            waiting = !unknown_;  // for more of the log, not for the classes of a character
            break;
        }
        if (step == Step::done) from = at + machine_eq.size();
    }
    // Keep what a line prefix may take in front of the next occurrence, nothing more.
    std::size_t cut = from > behind ? from - behind : 0;
    buf_.erase(0, cut);
    base_ += cut;
    resume_ = base_ + (from - cut);
    // An undecided occurrence is tried again once the buffer has doubled, so a line that
    // keeps growing costs linear time, not quadratic.
    retry_size_ = waiting ? 2 * buf_.size() : 0;
}

// On Step::long_name the name goes on past the limit, and its rest starts at `skip_at`.
Scanner::Step Scanner::evaluate(std::size_t at, std::size_t& skip_at, bool final) {
    Reader r(buf_, table_, *classes_, final, unknown_);
    std::size_t k = at + machine_eq.size();
    Named named;
    std::size_t count = 0;
    Match m = r.run(k, named.name, is_name, name_limit, &count);
    if (m == Match::more) return Step::more;
    if (m == Match::no) return Step::done;
    named.start = r.preceded_by(at, start_prefix) && base_ + at - behind >= last_start_end_;
    named.total = r.preceded_by(at, total_prefix);
    if (count == name_limit) {
        char32_t c = 0;
        std::size_t len = 0;
        Reader::Got got = r.read(k, c, len);
        if (got == Reader::Got::more) return Step::more;
        Is is = got == Reader::Got::ok ? is_name(*classes_, c) : Is::no;
        if (is == Is::unknown) {
            unknown_ = c;
            return Step::more;
        }
        if (is == Is::yes) {
            long_ = std::move(named);
            skip_at = k;
            return Step::long_name;
        }
    }
    return conclude(k, named, final);
}

// Moves `at` over the rest of a name past the limit and decides its line; `at` is then where
// the search for the next occurrence goes on.
Scanner::Step Scanner::skip_name(std::size_t& at, bool final) {
    Reader r(buf_, table_, *classes_, final, unknown_);
    for (;;) {
        char32_t c = 0;
        std::size_t len = 0;
        Reader::Got got = r.read(at, c, len);
        if (got == Reader::Got::more) return Step::more;
        if (got == Reader::Got::end) break;
        Is is = is_name(*classes_, c);
        if (is == Is::unknown) {
            unknown_ = c;
            return Step::more;
        }
        if (is == Is::no) break;
        at += len;
    }
    if (conclude(at, *long_, final) == Step::more) return Step::more;
    long_.reset();
    // "MACHINE" is made of name characters, so another occurrence may have begun in the
    // last bytes of the name, ended by its "=": the search goes on from there.
    std::size_t inside = machine_eq.size() - 1;
    at = at > inside ? at - inside : 0;
    return Step::done;
}

// What the line of a named occurrence is, from the end of its name at `k` on, and what it
// adds to the scan.
Scanner::Step Scanner::conclude(std::size_t k, Named& named, bool final) {
    Reader r(buf_, table_, *classes_, final, unknown_);
    Match m;
    std::string hours, minutes, short_minutes, end_time;
    bool got_long = false, got_short = false, got_end = false;

    if (named.total) {
        std::size_t j = k;
        m = r.literal(j, total_colon);
        if (m == Match::more) return Step::more;
        if (m == Match::yes) {
            std::string first;
            m = r.number(j, first);
            if (m == Match::more) return Step::more;
            if (m == Match::yes) {
                std::size_t after = j;
                m = r.literal(j, long_middle);
                if (m == Match::more) return Step::more;
                if (m == Match::yes) {
                    std::string second;
                    m = r.number(j, second);
                    if (m == Match::more) return Step::more;
                    if (m == Match::yes) {
                        m = r.literal(j, minutes_tail);
                        if (m == Match::more) return Step::more;
                        if (m == Match::yes) {
                            got_long = true;
                            hours = std::move(first);
                            minutes = std::move(second);
                        }
                    }
                } else {
                    j = after;
                    m = r.literal(j, minutes_tail);
                    if (m == Match::more) return Step::more;
                    if (m == Match::yes) {
                        got_short = true;
                        short_minutes = std::move(first);
                    }
                }
            }
        }
    }

    {
        std::size_t j = k;
        m = r.literal(j, finish_middle);
        if (m == Match::more) return Step::more;
        if (m == Match::yes) {
            // \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}
            static constexpr std::pair<std::size_t, char> parts[] = {
                {4, '-'}, {2, '-'}, {2, ' '}, {2, ':'}, {2, ':'}, {2, '\0'}};
            std::string piece;
            bool whole = true;
            for (auto [count, sep] : parts) {
                m = r.digits(j, piece, count);
                if (m == Match::more) return Step::more;
                if (m == Match::no) {
                    whole = false;
                    break;
                }
                end_time += piece;
                if (sep != '\0') {
                    const char lit[1] = {sep};
                    m = r.literal(j, std::string_view(lit, 1));
                    if (m == Match::more) return Step::more;
                    if (m == Match::no) {
                        whole = false;
                        break;
                    }
                    end_time += sep;
                }
            }
            got_end = whole;
        }
    }

    // Decided: nothing of this occurrence is looked at again.
    if (named.start) {
        machines_.push_back(named.name);
        last_start_end_ = base_ + k;
    }
    if (got_long || got_short || got_end) {
        Times& t = times_[named.name];
        if (got_long && !t.has_long) {
            t.has_long = true;
            t.hours = std::move(hours);
            t.minutes = std::move(minutes);
        }
        if (got_short && !t.has_short) {
            t.has_short = true;
            t.short_minutes = std::move(short_minutes);
        }
        if (got_end && !t.has_end) {
            t.has_end = true;
            t.end_time = std::move(end_time);
        }
    }
    return Step::done;
}

}  // namespace talvo_build::log_scan
