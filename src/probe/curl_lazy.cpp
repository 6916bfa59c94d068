// libcurl and its dependency tree (Kerberos, LDAP, SSH, GnuTLS, ...) cost more at process
// start than a whole certificate check, and most runs never make a request. The program is
// therefore not linked against libcurl: these definitions of the libcurl calls it uses load
// the library on first use and forward to it.
//
// libcurl keeps copies of what it is given (proxy URLs with their credentials, the Vault token
// header, request bodies) and of what it builds from them, and frees them without wiping. It is
// therefore set up, before any other call, with memory functions that zero every block it
// frees or outgrows.
#include <curl/curl.h>
#include <dlfcn.h>

#undef curl_easy_setopt
#undef curl_easy_getinfo

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/secret.hpp"

namespace {

void wiping_free(void* p) {
    secret::wipe_heap_block(p);
    std::free(p);
}

void* plain_malloc(std::size_t n) { return std::malloc(n); }
void* plain_calloc(std::size_t n, std::size_t size) { return std::calloc(n, size); }

// Never lets the allocator move a block behind our back: a larger block is a new one, and the
// old one is wiped before it is freed.
void* wiping_realloc(void* p, std::size_t n) {
    if (p == nullptr) return std::malloc(n);
    const std::size_t old = secret::heap_block_size(p);
    if (n <= old) return p;
    void* moved = std::malloc(n);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, old);
    wiping_free(p);
    return moved;
}

char* plain_strdup(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, s, n);
    return copy;
}

struct Api {
    CURLcode (*global_init)(long);
    CURLcode (*global_init_mem)(long, curl_malloc_callback, curl_free_callback, curl_realloc_callback,
                                curl_strdup_callback, curl_calloc_callback);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    void (*free)(void*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    const char* (*url_strerror)(CURLUcode);
};

template <typename F>
void bind(void* lib, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    if (!slot) {
        std::fprintf(stderr, "Error: libcurl lacks %s\n", name);
        std::_Exit(2);
    }
}

const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = dlerror();
            std::fprintf(stderr, "Error: cannot load libcurl: %s\n", why ? why : "unknown error");
            std::_Exit(2);
        }
        bind(lib, a.global_init, "curl_global_init");
        bind(lib, a.global_init_mem, "curl_global_init_mem");
        bind(lib, a.easy_init, "curl_easy_init");
        bind(lib, a.easy_cleanup, "curl_easy_cleanup");
        bind(lib, a.easy_reset, "curl_easy_reset");
        bind(lib, a.easy_perform, "curl_easy_perform");
        bind(lib, a.easy_setopt, "curl_easy_setopt");
        bind(lib, a.easy_getinfo, "curl_easy_getinfo");
        bind(lib, a.easy_strerror, "curl_easy_strerror");
        bind(lib, a.free, "curl_free");
        bind(lib, a.slist_append, "curl_slist_append");
        bind(lib, a.slist_free_all, "curl_slist_free_all");
        bind(lib, a.url, "curl_url");
        bind(lib, a.url_cleanup, "curl_url_cleanup");
        bind(lib, a.url_get, "curl_url_get");
        bind(lib, a.url_set, "curl_url_set");
        bind(lib, a.url_strerror, "curl_url_strerror");
        // First, so that every block libcurl allocates is freed through these. The later
        // curl_global_init of the HTTP client only counts one more user.
        if (a.global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, wiping_free, wiping_realloc, plain_strdup,
                              plain_calloc) != CURLE_OK) {
            std::fprintf(stderr, "Error: libcurl could not be initialised\n");
            std::_Exit(2);
        }
    });
    return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api().global_init(flags); }
CURL* curl_easy_init() { return api().easy_init(); }
void curl_easy_cleanup(CURL* h) { api().easy_cleanup(h); }
void curl_easy_reset(CURL* h) { api().easy_reset(h); }
CURLcode curl_easy_perform(CURL* h) { return api().easy_perform(h); }
const char* curl_easy_strerror(CURLcode c) { return api().easy_strerror(c); }
void curl_free(void* p) { api().free(p); }
curl_slist* curl_slist_append(curl_slist* l, const char* s) { return api().slist_append(l, s); }
void curl_slist_free_all(curl_slist* l) { api().slist_free_all(l); }
CURLU* curl_url() { return api().url(); }
void curl_url_cleanup(CURLU* u) { api().url_cleanup(u); }
CURLUcode curl_url_get(CURLU* u, CURLUPart p, char** out, unsigned int flags) {
    return api().url_get(u, p, out, flags);
}
CURLUcode curl_url_set(CURLU* u, CURLUPart p, const char* v, unsigned int flags) {
    return api().url_set(u, p, v, flags);
}
const char* curl_url_strerror(CURLUcode c) { return api().url_strerror(c); }

// libcurl's own prototypes end their fixed parameters with an enum, which clang flags in
// va_start; the enum has the size of int on every platform libcurl supports.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option number tells the type of the one variadic argument, as in libcurl itself.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    const int o = static_cast<int>(option);
    if (o < CURLOPTTYPE_OBJECTPOINT) {
        long v = va_arg(ap, long);
        rc = api().easy_setopt(h, option, v);
    } else if (o < CURLOPTTYPE_FUNCTIONPOINT) {
        void* v = va_arg(ap, void*);
        rc = api().easy_setopt(h, option, v);
    } else if (o < CURLOPTTYPE_OFF_T) {
        using Fn = void (*)();
        Fn v = va_arg(ap, Fn);
        rc = api().easy_setopt(h, option, v);
    } else if (o < CURLOPTTYPE_BLOB) {
        curl_off_t v = va_arg(ap, curl_off_t);
        rc = api().easy_setopt(h, option, v);
    } else {
        void* v = va_arg(ap, void*);
        rc = api().easy_setopt(h, option, v);
    }
    va_end(ap);
    return rc;
}

// Every info item is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    void* p = va_arg(ap, void*);
    va_end(ap);
    return api().easy_getinfo(h, info, p);
}

}  // extern "C"
