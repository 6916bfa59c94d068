#include "base/secret.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <openssl/crypto.h>

#if defined(__SANITIZE_ADDRESS__)
#define BRENK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRENK_ASAN 1
#endif
#endif

namespace secret {

namespace {
thread_local unsigned t_wipe_scopes = 0;
}  // namespace

void wipe(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

std::size_t heap_block_size(void* p) noexcept {
#if defined(__APPLE__)
    return malloc_size(p);
#else
    return malloc_usable_size(p);
#endif
}

void wipe_heap_block(void* p) noexcept {
    if (p != nullptr) wipe(p, heap_block_size(p));
}

WipeFreedBlocks::WipeFreedBlocks() noexcept { ++t_wipe_scopes; }
WipeFreedBlocks::~WipeFreedBlocks() { --t_wipe_scopes; }

bool wiping_freed_blocks() noexcept { return t_wipe_scopes != 0; }

void wipe_string(std::string& s) {
    // The whole buffer, terminator included, not just the current length.
    s.resize(s.capacity());
    wipe(s.data(), s.size());
    s.clear();
}

Secret::Secret(std::string_view text)
    : data_(new char[text.size() + 1]), size_(text.size()), capacity_(text.size() + 1) {
    std::memcpy(data_.get(), text.data(), text.size());
    data_[text.size()] = '\0';
}

Secret Secret::take(std::string& text) {
    Secret s(text);
    wipe_string(text);
    return s;
}

Secret Secret::joined(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    Secret s;
    s.data_.reset(new char[size + 1]);
    s.capacity_ = size + 1;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        std::memcpy(s.data_.get() + s.size_, part.data(), part.size());
        s.size_ += part.size();
    }
    s.data_[size] = '\0';
    return s;
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
    other.size_ = other.capacity_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::move(other.data_);
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

Secret::~Secret() { release(); }

void Secret::release() noexcept {
    if (data_) {
        wipe(data_.get(), size_);
        size_ = 0;
        wipe(data_.get(), capacity_);
        data_.reset();
    }
    capacity_ = 0;
}

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << Secret::debug_form; }

}  // namespace secret

#if !defined(BRENK_ASAN)
// The replaceable deallocation functions, as the library's own (free), with the wipe while a
// WipeFreedBlocks lives on the thread.
void operator delete(void* p) noexcept {
    if (secret::wiping_freed_blocks()) secret::wipe_heap_block(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
#endif
