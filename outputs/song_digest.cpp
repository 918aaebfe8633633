#include "outputs/song_digest.h"

#include <glib.h>

#include <fstream>
#include <memory>
#include <vector>

namespace outputs {

std::string sha256_of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(
        g_checksum_new(G_CHECKSUM_SHA256), g_checksum_free);
    std::vector<char> block(1 << 16);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0)
            g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(block.data()),
                              static_cast<gssize>(in.gcount()));
    }
    if (in.bad()) return {};
    return g_checksum_get_string(sum.get());
}

} // namespace outputs
