// The fixed-cap output compressor.
#include "kernel/engine/context/compressor.hpp"

#include <string>

namespace mirvak::kernel::engine {

namespace {

// Shrinks text that exceeds a byte cap to its head, a notice giving the number of bytes elided,
// and sometimes the last non-blank line. compress picks the cut and passes it to
// final_status_line, which scans backwards from the end, using is_blank to skip empty lines. Views
// returned by that scan point into the caller's output, so they are copied into the result before
// it is returned.
bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

std::string_view final_status_line(std::string_view output, std::size_t cut) {
  std::size_t end = output.size();
  while (end > 0) {
    const std::size_t nl = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    // For "ok\n[exit 1]\n" the first pass sees the empty text after the last newline, then end
    // becomes 11 and the line is bytes 3 to 11. It is returned for a cut below 11.
    std::string_view line = output.substr(start, end - start);
    if (!is_blank(line)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A line the kept head already shows needs no repeat.
      if (start + line.size() <= cut || line.size() > kMaxFinalLineBytes) return {};
      return line;
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return {};
}

CompressedOutput FixedCapCompressor::compress(std::string_view output, const CompressRequest& request) const {
  const std::uint64_t cap = request.max_bytes != 0 ? request.max_bytes : cap_;
  CompressedOutput out;
  out.original_bytes = output.size();
  if (output.size() <= cap) {
    out.text.assign(output);
    out.kept_bytes = output.size();
    return out;
  }
  // The input is longer than the cap here, so output[cut] exists.
  std::size_t cut = static_cast<std::size_t>(cap);
  // Never split a character: step back over continuation bytes to the start of the one at the cut.
  while (cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) --cut;
  out.text.reserve(cut + 64);
  out.text.append(output.substr(0, cut));
  out.text.append("\n[truncated: ");
  out.text.append(std::to_string(output.size() - cut));
  out.text.append(" bytes elided]");
  const std::string_view last = final_status_line(output, cut);
  if (!last.empty()) {
    out.text.push_back('\n');
    out.text.append(last);
  }
  // Counts the head alone, although a repeated final line also comes from the original.
  out.kept_bytes = cut;
  out.compressed = true;
  return out;
}

}  // namespace mirvak::kernel::engine
