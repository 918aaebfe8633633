// The files the driver loads, checked before the run: a song or effect file
// that cannot be loaded stops the run before the dialogue and before any
// output is opened. The same words serve the driver's own failed loads.
#pragma once

#include "platform/dos_files.h"

#include <optional>
#include <string>

namespace app {

// "cannot open song file 'typo.mid': No such file or directory": `what` is
// "song file" or "effect file", `error_number` an errno.
std::string open_failed_text(const std::string& what, const std::string& path, int error_number);
// "cannot open song file '/dev/null': it is a character device, and only a
// regular file can be loaded".
std::string not_a_file_text(const std::string& what, const std::string& path, pc::FileKind kind);

// The line that says why the driver could not load `path` (as `what`), by
// the rules of its own open; nullopt when it can. Opens the file without
// blocking and closes it again; reads and changes nothing. Any thread.
std::optional<std::string> input_file_problem(const std::string& what, const std::string& path);

} // namespace app
