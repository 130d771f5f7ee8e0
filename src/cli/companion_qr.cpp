// QR encoding through libqrencode and the half-block rendering.
#include "cli/companion_qr.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <qrencode.h>

namespace mirvak::cli {

std::expected<QrMatrix, std::string> encode_qr(std::string_view payload) {
  const std::string text(payload);
  // Cleared so that a non-zero value after a failure comes from this call and not an earlier one;
  // if it is still zero, the message says "failed".
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_L),
      &QRcode_free);
  if (!code) return std::unexpected("encode QR code: " + std::string(errno ? std::strerror(errno) : "failed"));
  QrMatrix m;
  m.size = code->width;
  m.dark.resize(static_cast<std::size_t>(m.size * m.size));
  // libqrencode keeps several flags in each module's byte, and only the lowest bit tells dark from
  // light.
  for (int i = 0; i < m.size * m.size; ++i) m.dark[static_cast<std::size_t>(i)] = (code->data[i] & 1) != 0;
  return m;
}

std::string render_qr(const QrMatrix& m) {
  // A 21-module code becomes 21 + 2 * 4 = 29 modules wide and takes 15 text rows. As 29 is odd,
  // the last text row has no lower half, which is why `bottom` checks `row + 1 < full`.
  const int full = m.size + 2 * kQrQuietZone;
  auto dark = [&](int row, int column) {
    const int r = row - kQrQuietZone;
    const int c = column - kQrQuietZone;
    if (r < 0 || c < 0 || r >= m.size || c >= m.size) return false;
    return m.at(r, c);
  };
  std::string out;
  for (int row = 0; row < full; row += 2) {
    if (row != 0) out += '\n';
    for (int column = 0; column < full; ++column) {
      const bool top = dark(row, column);
      const bool bottom = row + 1 < full && dark(row + 1, column);
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
  }
  return out;
}

}  // namespace mirvak::cli
