#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "base/secret.hpp"

namespace files {

namespace {

// Moves the text into a larger buffer; the old one is wiped (the bytes may be a key).
void grow(std::string& data, std::size_t used, std::size_t capacity) {
    std::string bigger(capacity, '\0');
    bigger.replace(0, used, data, 0, used);
    secret::wipe_string(data);
    data = std::move(bigger);
}

// The system's error under the writer's context ("Failed to create file: {path}").
brenk::Error os_failure(int err, std::string_view what, std::string_view path) {
    return brenk::Error(brenk::os_error_text(err)).context(std::string(what) + std::string(path));
}

// The absolute path with `.`, `..` and every link resolved; a dangling link at the end is
// followed to where a write through it would create the file.
std::filesystem::path resolved_path(const std::string& text) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path path = fs::absolute(text, ec);
    if (ec) return fs::path(text).lexically_normal();
    for (int hops = 0; hops < 40; ++hops) {
        fs::path canonical = fs::weakly_canonical(path, ec);
        if (ec) break;
        path = std::move(canonical);
        if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) break;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path.lexically_normal();
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return resolved_path(a) == resolved_path(b);
}

brenk::Result<std::string> read_all(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return brenk::fail(brenk::os_error_text(errno));
    // Read straight into the result: no intermediate buffer holds a copy to wipe.
    struct stat st {};
    std::size_t capacity = 65536;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0)
        capacity = static_cast<std::size_t>(st.st_size) + 1;  // one more byte sees the end
    std::string data(capacity, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) grow(data, used, data.size() * 2);
        ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            secret::wipe_string(data);
            return brenk::fail(brenk::os_error_text(e));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(used);
    return data;
}

// Writes all of `data` to `fd`; 0, or the errno of the failed write.
int write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}
brenk::Result<void> write_replacing_links(std::string_view path_text, std::string_view data, bool private_content) {
    const std::string path(path_text);

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Removes the link itself, never its target.
        if (::unlink(path.c_str()) != 0)
            return brenk::fail(os_failure(errno, "Failed to replace existing file: ", path_text));
    } else if (errno != ENOENT) {
        return brenk::fail(os_failure(errno, "Failed to inspect output path: ", path_text));
    }

    // O_EXCL never follows a link and fails if anything appeared at the path since the unlink.
    const mode_t mode = private_content ? 0600 : 0666;
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return brenk::fail(os_failure(errno, "Failed to create file: ", path_text));

    if (int err = write_all(fd, data); err != 0) {
        ::close(fd);
        return brenk::fail(os_failure(err, "Failed to write file: ", path_text));
    }

    (void)::fsync(fd);  // best effort
    ::close(fd);
    return {};
}

}  // namespace files
