// A stand-in for a host that runs out of memory: preloaded (LD_PRELOAD) into a program
// under test, it refuses every malloc of at least ZV_MALLOC_LIMIT bytes, as such a host
// does (operator new then throws std::bad_alloc); smaller ones go to the C library.
//
//   LD_PRELOAD=.../libzv_malloc_limit.so ZV_MALLOC_LIMIT=1048576 /opt/zelvor/bin/zvfd ...
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

std::size_t limit() {
    // getenv and strtoull take no memory: nothing here calls malloc again.
    static const std::size_t value = [] {
        const char* text = std::getenv("ZV_MALLOC_LIMIT");
        return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : SIZE_MAX;
    }();
    return value;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    if (size >= limit()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
