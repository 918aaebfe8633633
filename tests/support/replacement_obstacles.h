// The obstacles to replacing an existing output file that a run checks at
// its start, with the reason its message gives for each: shared by the
// output file's own tests and the program's.
#pragma once

#include <array>
#include <string>
#include <sys/types.h>

namespace rig {

struct ObstacleCase {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    const char* reason; // after "cannot create port log '<path>': "; FOLDER stands for the folder
};

inline constexpr std::array<ObstacleCase, 3> REPLACEMENT_OBSTACLES = {{
    {"StickyFolderAnotherUsersFile", 01777, 0666,
     "Operation not permitted (the folder 'FOLDER' is sticky and the file belongs "
     "to another user: it cannot be replaced)"},
    {"ReadOnlyFolderWritableFile", 0555, 0666,
     "Permission denied (the folder 'FOLDER' takes no new file, and the file is "
     "replaced through one)"},
    {"FileNotWritable", 0777, 0644, "Permission denied (the file may not be written)"},
}};

// The case's reason with the folder named as `folder`.
inline std::string obstacle_reason(const ObstacleCase& c, const std::string& folder) {
    std::string reason = c.reason;
    for (size_t at = 0; (at = reason.find("FOLDER", at)) != std::string::npos; at += folder.size())
        reason.replace(at, 6, folder);
    return reason;
}

} // namespace rig
