// Secret: an owned text that is wiped from memory when released.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace secret {

// Zeroes a buffer in a way the optimiser cannot remove.
void wipe(void* data, std::size_t size);
// Zeroes a string's whole capacity and empties it.
void wipe_string(std::string& s);
// The usable size of a block from malloc (at least what was asked for).
std::size_t heap_block_size(void* p) noexcept;
// Zeroes a whole block from malloc, all of its usable size.
void wipe_heap_block(void* p) noexcept;

// True while a WipeFreedBlocks lives on this thread.
bool wiping_freed_blocks() noexcept;

// While one lives, every block this thread frees through operator delete is zeroed first: for
// secrets handled by library code that copies as it pleases (a JSON parse or dump, a reply that
// grows). Builds with AddressSanitizer keep its allocator and do without.
class WipeFreedBlocks {
public:
    WipeFreedBlocks() noexcept;
    ~WipeFreedBlocks();
    WipeFreedBlocks(const WipeFreedBlocks&) = delete;
    WipeFreedBlocks& operator=(const WipeFreedBlocks&) = delete;
};

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text);
    // Takes over the text; the source string is wiped.
    static Secret take(std::string& text);
    // The parts written one after another into one buffer: no temporary copy is left behind.
    static Secret joined(std::initializer_list<std::string_view> parts);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    std::string_view view() const { return {data_.get(), size_}; }
    // NUL-terminated, for OpenSSL.
    const char* c_str() const { return data_ ? data_.get() : ""; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    // Always "Secret(<redacted>)".
    static constexpr const char* debug_form = "Secret(<redacted>)";

private:
    void release() noexcept;
    std::unique_ptr<char[]> data_;  // fixed buffer: never reallocated
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Secret&);

}  // namespace secret

using secret::Secret;
