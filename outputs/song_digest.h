// The SHA-256 of a file, for the record a render keeps of the song it was
// made from. Any thread; reads the file.
#pragma once

#include <string>

namespace outputs {

// 64 lower-case hexadecimal digits; empty when the file cannot be read.
std::string sha256_of_file(const std::string& path);

} // namespace outputs
