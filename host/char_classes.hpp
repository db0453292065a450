// The character classes of the running interpreter's `re` (`\w`, `\d` and `\s` of a str
// pattern), for the code that matches text by hand where a pattern would cost too much (the
// console-log scan, the title cleaning).
//
// They follow the interpreter's Unicode version (14.0 in 3.11, 15.0 in 3.12, 15.1 in 3.13,
// ...), so none is fixed at build time: the classes of a block of 256 code points are asked
// of `re` itself the first time a character of the block is looked up, and kept with the
// module. Asking needs the interpreter lock; looking up does not, so a scan that runs
// without the lock can tell what is known from what it must stop and ask for.
#pragma once

#include "classes.hpp"
#include "py.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string_view>

namespace host {

class CharClasses {
public:
    // The classes of a character, as bits; `unknown` while its block has not been asked for.
    enum : std::uint8_t { word = 1, digit = 2, space = 4, unknown = 0x80 };

    CharClasses() = default;
    CharClasses(const CharClasses&) = delete;
    CharClasses& operator=(const CharClasses&) = delete;
    ~CharClasses() {
        for (auto& block : blocks_) delete block.load(std::memory_order_relaxed);
    }

    // The classes of `c`. Safe without the interpreter lock.
    std::uint8_t of(char32_t c) const noexcept {
        if (c > last) return 0;  // no character
        const Block* b = blocks_[c >> block_bits].load(std::memory_order_acquire);
        return b != nullptr ? b->classes[c & block_mask] : std::uint8_t{unknown};
    }

    // Asks the interpreter for the classes of the block of `c` unless they are known
    // (with the interpreter lock).
    void learn(char32_t c) {
        if (of(c) != unknown) return;
        const char32_t first = c & ~block_mask;
        std::array<char32_t, block_size> points{};
        for (char32_t i = 0; i < block_size; ++i) points[i] = first + i;
        int order = std::endian::native == std::endian::little ? -1 : 1;
        // Surrogates are characters of a str too (a file name's undecodable bytes).
        Ref text = check(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(points.data()),
                                               static_cast<Py_ssize_t>(sizeof points), "surrogatepass", &order));
        auto block = std::make_unique<Block>();
        Ref re = import("re");
        Ref nul = str(std::string_view("\0", 1));
        // Each character outside the class becomes U+0000, which is in none of them.
        for (auto [outside, bit] : {std::pair{"\\W", word}, {"\\D", digit}, {"\\S", space}}) {
            Ref pattern = call_method(re.get(), "compile", {str(outside).get()});
            Ref marked = call_method(pattern.get(), "sub", {nul.get(), text.get()});
            std::array<Py_UCS4, block_size> got{};
            if (PyUnicode_GetLength(marked.get()) != static_cast<Py_ssize_t>(block_size)) {
                raise(PyExc_SystemError, "re.sub changed the length of a block of characters");
            }
            if (PyUnicode_AsUCS4(marked.get(), got.data(), static_cast<Py_ssize_t>(block_size), 0) == nullptr) {
                throw PyErrorSet{};
            }
            for (std::size_t i = 0; i < block_size; ++i) {
                if (got[i] != 0) block->classes[i] |= bit;
            }
        }
        // The calls above let other threads run: one of them may have learnt the block meanwhile.
        const Block* none = nullptr;
        if (blocks_[c >> block_bits].compare_exchange_strong(none, block.get(), std::memory_order_release,
                                                              std::memory_order_relaxed)) {
            block.release();
        }
    }

    // Learns the blocks of all the characters of `text`.
    template <typename Text>
    void learn_all(const Text& text) {
        for (auto c : text) {
            if (of(static_cast<char32_t>(c)) == unknown) learn(static_cast<char32_t>(c));
        }
    }

private:
    static constexpr unsigned block_bits = 8;
    static constexpr char32_t block_size = char32_t{1} << block_bits;
    static constexpr char32_t block_mask = block_size - 1;
    static constexpr char32_t last = 0x10FFFF;

    struct Block {
        std::uint8_t classes[block_size] = {};
    };
    std::array<std::atomic<const Block*>, (last >> block_bits) + 1> blocks_{};
};

namespace detail {
inline constexpr const char* char_classes_capsule = "host.CharClasses";

inline void free_char_classes(PyObject* capsule) {
    delete static_cast<CharClasses*>(PyCapsule_GetPointer(capsule, char_classes_capsule));
}
}  // namespace detail

// A new table for the module state, with the block of ASCII and Latin-1 known.
inline Ref make_char_classes() {
    auto table = std::make_unique<CharClasses>();
    table->learn(0);
    Ref capsule = check(PyCapsule_New(table.get(), detail::char_classes_capsule, detail::free_char_classes));
    table.release();
    return capsule;
}

// The module's table. The module keeps it alive while one of its functions runs.
inline CharClasses& char_classes(PyObject* module) {
    void* table = PyCapsule_GetPointer(host_state(module).char_classes, detail::char_classes_capsule);
    if (table == nullptr) throw PyErrorSet{};
    return *static_cast<CharClasses*>(table);
}

}  // namespace host
