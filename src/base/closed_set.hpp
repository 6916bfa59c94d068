// Closed word sets: an enum whose last member is `Count`, described by one table whose rows hold
// the members in declaration order. Every row has `value` and `word`; the other columns belong to
// the set. Beside each table, `static_assert(closed_set::covers<E>(kTable))` turns a missing,
// extra, misplaced or duplicate row into a compile error, and every list of the set is taken
// from the table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace closed_set {

// The number of members (the value of `Count`).
template <typename E>
inline constexpr std::size_t size = static_cast<std::size_t>(E::Count);

// True when row i holds member i for every member, and the words are non-empty and distinct.
template <typename E, typename Row, std::size_t N>
constexpr bool covers(const Row (&rows)[N]) {
    if (N != size<E>) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rows[i].value) != i || rows[i].word.empty()) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (rows[j].word == rows[i].word) return false;
    }
    return true;
}

// The row of `v`; nullptr for a value outside the set (`Count`, or a cast of a bad number).
template <typename Row, std::size_t N, typename E>
constexpr const Row* find(const Row (&rows)[N], E v) {
    const auto i = static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(v));
    return i < N ? &rows[i] : nullptr;
}

// The word of `v`; empty outside the set.
template <typename Row, std::size_t N, typename E>
constexpr std::string_view word(const Row (&rows)[N], E v) {
    const Row* r = find(rows, v);
    return r ? r->word : std::string_view();
}

// The member whose word is exactly `w`.
template <typename Row, std::size_t N>
constexpr auto from_word(const Row (&rows)[N], std::string_view w) -> std::optional<decltype(rows[0].value)> {
    for (const Row& r : rows)
        if (r.word == w) return r.value;
    return std::nullopt;
}

// The words in member order.
template <typename Row, std::size_t N>
constexpr std::array<std::string_view, N> words(const Row (&rows)[N]) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = rows[i].word;
    return out;
}

}  // namespace closed_set
