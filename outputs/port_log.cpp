#include "outputs/port_log.h"

#include <charconv>

namespace outputs {

namespace {

// A line is at most 20 + 1 + 4 + 1 + 2 + 1 characters.
constexpr size_t MAX_LINE_BYTES = 29;

} // namespace

PortLog::PortLog(const std::string& path, OutputRules rules) : file_(path, "port log", rules) {}

void PortLog::on_port_write(pc::Clock now, uint16_t port, uint8_t value) {
    // Each field's room is its largest width plus the separator after it.
    char line[MAX_LINE_BYTES];
    char* out = std::to_chars(line, line + 20, now).ptr;
    *out++ = ' ';
    out = std::to_chars(out, out + 4, port, 16).ptr;
    *out++ = ' ';
    out = std::to_chars(out, out + 2, value, 16).ptr;
    *out++ = '\n';
    file_.write(line, static_cast<size_t>(out - line));
}

void PortLog::finish() {
    file_.commit();
}

} // namespace outputs
