// The console log of a build, read as it arrives: its bytes decoded as the HTTP client
// would decode them and handed to the scan (log_scan.cpp), which lets the interpreter lock
// go while it works, so that the GUI thread never waits on a log of hundreds of megabytes.
#include "log_scan.hpp"
#include "talvo_build.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo_build {
namespace {

// How the console log's bytes become text: as the HTTP client's `text` would decode them
// (the character set the answer declares; UTF-8 when it declares none or one that is not
// known). UTF-8 and the single-byte sets are scanned as bytes, with only the matched
// pieces decoded; any other set is decoded piece by piece into UTF-8 first.
struct ConsoleCharset {
    std::vector<char32_t> table;  // a single-byte set
    Ref decoder;                  // an incremental decoder, for any other set
};

ConsoleCharset console_charset(PyObject* encoding) {
    ConsoleCharset cs;
    if (encoding == Py_None) return cs;
    Ref codecs = host::import("codecs");
    Ref lookup = host::getattr(codecs.get(), "lookup");
    Ref info;
    try {
        info = host::call(lookup.get(), {encoding});
    } catch (const host::PyErrorSet&) {
        host::Caught err = host::Caught::take();
        if (!err.is(PyExc_LookupError)) err.rethrow();
        return cs;
    }
    Ref name = host::getattr(info.get(), "name");
    std::string_view n = host::utf8(name.get());
    if (n == "utf-8" || n == "utf-8-sig") return cs;
    // A single-byte set decodes every pair of bytes into the pair of their characters,
    // with ASCII as itself; multi-byte and stateful sets fail this.
    std::string pairs;
    pairs.reserve(2 * 256 * 256);
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            pairs += static_cast<char>(a);
            pairs += static_cast<char>(b);
        }
    }
    std::string charset(n);
    Ref decoded = Ref::steal(PyUnicode_Decode(pairs.data(), static_cast<Py_ssize_t>(pairs.size()), charset.c_str(), "replace"));
    if (!decoded) PyErr_Clear();
    bool single = decoded && PyUnicode_GetLength(decoded.get()) == static_cast<Py_ssize_t>(pairs.size());
    if (single) {
        for (int b = 0; b < 256 && single; ++b) {
            char32_t c = PyUnicode_ReadChar(decoded.get(), 2 * b + 1);  // the pair (0, b)
            single = b < 0x80 ? c == static_cast<char32_t>(b) : c >= 0x80;
            cs.table.push_back(c);
        }
        for (Py_ssize_t i = 0; i < PyUnicode_GetLength(decoded.get()) && single; ++i) {
            single = PyUnicode_ReadChar(decoded.get(), i) == cs.table[static_cast<std::size_t>(i % 2 == 0 ? i / 512 : i / 2 % 256)];
        }
    }
    if (single) return cs;
    cs.table.clear();
    Ref make = host::call_method(codecs.get(), "getincrementaldecoder", {name.get()});
    Ref replace = host::str("replace");
    cs.decoder = host::call(make.get(), {replace.get()});
    return cs;
}

// Scans a bytes object, which the caller keeps alive (the scan reads it without the lock).
void feed_bytes(log_scan::Scanner& scanner, PyObject* bytes) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    host::check(PyBytes_AsStringAndSize(bytes, &data, &n));
    scanner.feed({data, static_cast<std::size_t>(n)});
}

void feed_text(log_scan::Scanner& scanner, PyObject* text) {
    Ref utf8 = host::check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    feed_bytes(scanner, utf8.get());
}

}  // namespace

bool utf8_console(Reply& reply) {
    ConsoleCharset cs = console_charset(reply.charset().get());
    return cs.table.empty() && !cs.decoder;
}

// The console log of the reply, scanned while it arrives.
log_scan::Scanner scan_console(PyObject* module, Reply& reply) {
    ConsoleCharset cs;
    std::optional<log_scan::Scanner> scanner;
    reply.meanwhile([&] {
        cs = console_charset(reply.charset().get());
        host::CharClasses& classes = host::char_classes(module);
        scanner.emplace(cs.table.empty() ? log_scan::Scanner(classes) : log_scan::Scanner(classes, std::move(cs.table)));
    });
    reply.stream(console_limit, [&](PyObject* chunk) {
        if (cs.decoder) {
            Ref text = host::call_method(cs.decoder.get(), names(module).decode, {chunk});
            feed_text(*scanner, text.get());
        } else {
            feed_bytes(*scanner, chunk);
        }
    });
    if (cs.decoder) {
        Ref empty = host::check(PyBytes_FromStringAndSize(nullptr, 0));
        Ref text = host::call_method(cs.decoder.get(), names(module).decode, {empty.get(), Py_True});
        feed_text(*scanner, text.get());
    }
    scanner->finish();
    return std::move(*scanner);
}

}  // namespace talvo_build
