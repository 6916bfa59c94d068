// A free() that looks into each heap block before it goes back to the allocator, loaded into a
// brenk run with LD_PRELOAD by the freed-secrets tests.
//
//   BRENK_FREE_SCAN_NEEDLES   texts to look for, one per line
//   BRENK_FREE_SCAN_REPORT    file that gets "loaded K" when the library starts (K needles
//                             taken), then one line "hit N SIZE" per block holding needle N
//                             (0-based)
//   BRENK_FREE_SCAN_TRACE     when set, each hit is followed by its call stack (for finding it)
//
// realloc() is replaced too, by one that always moves the block: the old block is scanned and
// freed here, as a moving realloc would leave it. Nothing here allocates: needles are kept in a
// fixed buffer and the report is written with open/write.
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
}

namespace {

constexpr std::size_t kMaxNeedles = 16;
constexpr std::size_t kNeedleSpace = 4096;

char g_space[kNeedleSpace];
const char* g_needle[kMaxNeedles];
std::size_t g_length[kMaxNeedles];
std::size_t g_count = 0;
const char* g_report = nullptr;
bool g_trace = false;
std::atomic<bool> g_ready{false};

// Set while the hook itself runs (backtrace() may allocate on first use).
__thread bool t_busy __attribute__((tls_model("initial-exec"))) = false;

void append_line(const char* text, std::size_t n, bool with_trace) {
    const int fd = ::open(g_report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text, n);
    (void)ignored;
    if (with_trace) {
        void* frames[48];
        const int depth = ::backtrace(frames, 48);
        ::backtrace_symbols_fd(frames, depth, fd);
    }
    ::close(fd);
}

__attribute__((constructor)) void load() {
    const char* needles = std::getenv("BRENK_FREE_SCAN_NEEDLES");
    g_report = std::getenv("BRENK_FREE_SCAN_REPORT");
    g_trace = std::getenv("BRENK_FREE_SCAN_TRACE") != nullptr;
    if (needles == nullptr || g_report == nullptr) return;
    const std::size_t total = std::strlen(needles);
    if (total >= kNeedleSpace) return;
    std::memcpy(g_space, needles, total + 1);
    char* start = g_space;
    for (char* p = g_space;; ++p) {
        if (*p == '\n' || *p == '\0') {
            const bool last = *p == '\0';
            *p = '\0';
            if (p > start && g_count < kMaxNeedles) {
                g_needle[g_count] = start;
                g_length[g_count] = static_cast<std::size_t>(p - start);
                ++g_count;
            }
            if (last) break;
            start = p + 1;
        }
    }
    char line[32];
    const int n = std::snprintf(line, sizeof line, "loaded %zu\n", g_count);
    if (n > 0) append_line(line, static_cast<std::size_t>(n), false);
    g_ready.store(true, std::memory_order_release);
}

void scan(void* p) {
    if (p == nullptr || t_busy || !g_ready.load(std::memory_order_acquire)) return;
    t_busy = true;
    const std::size_t size = ::malloc_usable_size(p);
    for (std::size_t i = 0; i < g_count; ++i) {
        if (::memmem(p, size, g_needle[i], g_length[i]) == nullptr) continue;
        char line[64];
        const int n = std::snprintf(line, sizeof line, "hit %zu %zu\n", i, size);
        if (n > 0) append_line(line, static_cast<std::size_t>(n), g_trace);
    }
    t_busy = false;
}

}  // namespace

extern "C" {

void free(void* p) noexcept {
    scan(p);
    __libc_free(p);
}

void* realloc(void* p, std::size_t size) noexcept {
    if (p == nullptr) return __libc_malloc(size);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    void* moved = __libc_malloc(size);
    if (moved == nullptr) return nullptr;
    const std::size_t old = ::malloc_usable_size(p);
    std::memcpy(moved, p, old < size ? old : size);
    free(p);
    return moved;
}

}  // extern "C"
