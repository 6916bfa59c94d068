// Certificate conversions and the writing of the files they produce.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace convert {

// ---- Safe file writing ----------------------------------------------------------------

// Writes `data` as the whole content of a new file at `path`. Whatever stands at the path (a
// file, a symbolic link, dangling or not) is removed first and the file is created
// exclusively, so the content never lands where a link points. Private content gets the
// permission bits 0600, other content 0666; the creation mask applies on top.
// There is no temporary file: the old file is gone once this has begun.
brenk::Result<void> write_replacing_links(std::string_view path, std::string_view data, bool private_content);

// The path of `file_name` inside `directory`; refuses a directory that is a symbolic link and
// a file path that is one.
brenk::Result<std::string> output_file_path(std::string_view directory, std::string_view file_name);

}  // namespace convert
