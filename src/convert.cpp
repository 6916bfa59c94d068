#include "convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "text.hpp"

namespace convert {
namespace {

brenk::Error os_failure(int err, std::string outer) {
    return brenk::Error(brenk::os_error_text(err)).context(std::move(outer));
}

// Whether lstat() says the path is a symbolic link; false when it cannot be inspected.
bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// ---- Safe file writing ----------------------------------------------------------------

brenk::Result<void> write_replacing_links(std::string_view path_text, std::string_view data, bool private_content) {
    const std::string path(path_text);

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Removes the link itself, never its target.
        if (::unlink(path.c_str()) != 0)
            return brenk::fail(os_failure(errno, fmt::format("Failed to replace existing file: {}", path_text)));
    } else if (errno != ENOENT) {
        return brenk::fail(os_failure(errno, fmt::format("Failed to inspect output path: {}", path_text)));
    }

    // O_EXCL never follows a link and fails if anything appeared at the path since the unlink.
    const mode_t mode = private_content ? 0600 : 0666;
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return brenk::fail(os_failure(errno, fmt::format("Failed to create file: {}", path_text)));

    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return brenk::fail(os_failure(err, fmt::format("Failed to write file: {}", path_text)));
        }
        done += static_cast<std::size_t>(n);
    }

    (void)::fsync(fd);  // best effort
    ::close(fd);
    return {};
}

brenk::Result<std::string> output_file_path(std::string_view directory, std::string_view file_name) {
    // Trailing slashes would make lstat() follow a link to a directory: inspect the name itself.
    std::string_view dir_name = directory;
    while (dir_name.size() > 1 && dir_name.back() == '/') dir_name.remove_suffix(1);
    if (!dir_name.empty() && is_symlink(std::string(dir_name)))
        return brenk::failf("Output directory '{}' is a symlink; refusing to write through it", directory);

    std::string joined;
    if (directory.empty()) {
        joined = std::string(file_name);
    } else {
        joined = std::string(directory);
        if (joined.back() != '/') joined += '/';
        joined += file_name;
    }

    if (is_symlink(joined)) return brenk::failf("Refusing to overwrite '{}': it is a symlink", joined);
    return text::lossy_utf8(joined);
}

}  // namespace convert
