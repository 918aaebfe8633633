// The strings a render carries about itself, as plain data: the run layer
// makes them (run/provenance.h), an audio file writes them in its format's
// own tags (backends/sndfile.h).
#pragma once

#include <string>

namespace outputs {

// The strings a render carries about itself.
struct AudioTags {
    std::string title;    // the song file's name
    std::string software; // the program and its version
    std::string comment;  // how it was made, "key=value" items separated by "; "
};

} // namespace outputs
