// The console-log scan: which receiver models a build covers and what the log says of
// each, found in one pass over the log while it arrives.
//
// The log's lines that matter all hang on "MACHINE=": the start line
// ("Compilazione per MACHINE=<name>"), the two total-time lines ("Tempo totale per
// MACHINE=<name>: <h> ore e <m> minuti", "...: <m> minuti") and the finishing line
// ("MACHINE=<name> terminata il <YYYY-MM-DD hh:mm:ss>"). The scan looks for that one
// literal, decides each occurrence on the bytes around it, and keeps only what can still
// change a row: the start names in log order and, for every name seen in a time line, the
// first line of each kind (a name's start line may come later in the log than its times).
//
// A model name is at most `name_limit` characters: a longer one is cut there, for its row and
// its picture as for matching its time lines (so the scan never holds more of it), and a number
// of more digits than that makes no time line. No real build comes anywhere near it.
//
// Names, digits and dates are matched as characters: "\w" and "\d" are the running
// interpreter's own Unicode word characters and decimal digits (host/char_classes.hpp), so
// a model may be called "straße_٣". The bytes become characters as UTF-8, or one character
// per byte through a table (a single-byte character set); an invalid sequence is a
// character that matches nothing.
//
// The scan works without the interpreter lock: `feed` and `finish` are called with it and
// let it go while they scan, taking it back only to ask the interpreter the classes of a
// block of characters the scan meets for the first time.
#pragma once

#include "host/char_classes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvo_build::log_scan {

inline constexpr std::size_t name_limit = 256;

// What the log says about one machine name: the first line of each kind, the captured
// pieces as UTF-8.
struct Times {
    bool has_long = false, has_short = false, has_end = false;
    std::string hours, minutes;  // "<h> ore e <m> minuti"
    std::string short_minutes;   // "<m> minuti"
    std::string end_time;        // "terminata il <date and time>"
};

class Scanner {
public:
    // UTF-8 logs, with the module's character classes (which outlive the scanner).
    explicit Scanner(host::CharClasses& classes);
    // A single-byte character set: `table[b]` is the character of byte b. It must map
    // the ASCII bytes to themselves and every other byte to a character outside ASCII.
    Scanner(host::CharClasses& classes, std::vector<char32_t> table);

    // Scans the next piece of the log, which must stay as it is until the call returns.
    // Pieces may be cut anywhere, inside a line or a character.
    void feed(std::string_view piece);
    // The log has ended: what waited for more bytes is decided on what there is.
    void finish();

    // The names of the start lines, in log order, repeats included (UTF-8).
    const std::vector<std::string>& machines() const noexcept { return machines_; }
    // The time lines of a name, or null when the log has none for it.
    const Times* times_of(const std::string& machine) const;

    // Bytes held back for the next piece (the tail of an unfinished line), for tests.
    std::size_t held() const noexcept { return buf_.size(); }

private:
    enum class Step { done, more, long_name };
    // An occurrence whose name is decided: the name (cut to the limit), and what stood before it.
    struct Named {
        std::string name;
        bool start = false;  // a start line's, one that overlaps no earlier start line
        bool total = false;  // preceded by the total-time prefix
    };
    void scan(bool final);
    void settle(bool final);
    Step evaluate(std::size_t at, std::size_t& skip_at, bool final);
    Step skip_name(std::size_t& at, bool final);
    Step conclude(std::size_t after_name, Named& named, bool final);

    host::CharClasses* classes_;
    std::vector<char32_t> table_;        // empty: UTF-8
    std::optional<char32_t> unknown_;    // the scan stopped before this character: its classes are not known yet
    std::string buf_;                    // the log from offset base_ on, as far as it came
    std::uint64_t base_ = 0;
    std::uint64_t resume_ = 0;           // occurrences starting here or later are still to decide
    std::size_t retry_size_ = 0;         // an undecided occurrence waits until buf_ is this long
    std::uint64_t last_start_end_ = 0;   // end of the last start line's name: start lines never overlap
    std::optional<Named> long_;          // a name past the limit: its rest is skipped from resume_ on
    std::vector<std::string> machines_;
    std::unordered_map<std::string, Times> times_;
};

}  // namespace talvo_build::log_scan
