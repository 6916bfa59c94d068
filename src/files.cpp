#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "secret.hpp"

namespace files {

brenk::Result<std::string> read_all(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return brenk::fail(brenk::os_error_text(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            secret::wipe(buf, sizeof buf);
            secret::wipe_string(data);
            return brenk::fail(brenk::os_error_text(e));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    secret::wipe(buf, sizeof buf);
    return data;
}

}  // namespace files
