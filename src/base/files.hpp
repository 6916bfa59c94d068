// Reading whole files and the safe writer of sensitive ones.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace files {

// The whole file as bytes; a failure is the system error text ("{} (os error {})"). The read
// buffer is wiped afterwards, so key files leave no stray copy behind.
brenk::Result<std::string> read_all(const std::string& path);

// Writes all of `data` to `fd`; 0, or the errno of the failed write.
int write_all(int fd, std::string_view data);

// Writes one whole file: whatever stands at the path (a file or a link, dangling or not) is
// removed first and a new file is created exclusively, so the data never lands where a link
// points. Private content gets the permission bits 0600, other content 0666 (before the umask).
// There is no temporary file: the old file is gone once this has begun.
// Errors: "Failed to inspect output path: {}", "Failed to replace existing file: {}",
// "Failed to create file: {}" or "Failed to write file: {}" over the system's error.
brenk::Result<void> write_replacing_links(std::string_view path, std::string_view data, bool private_content);

// Whether two paths lead to one file: the same existing file (links followed, hard links
// included), or the same path once `.`, `..` and links are resolved, a link at the end
// followed even when its target does not exist yet.
bool same_file(const std::string& a, const std::string& b);

}  // namespace files
