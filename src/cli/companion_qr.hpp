// The enrollment QR code: encoding the payload and drawing it with half-block characters.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::cli {

/// Square module matrix, row-major; true is a dark module.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;
  [[nodiscard]] bool at(int row, int column) const { return dark[static_cast<std::size_t>(row * size + column)]; }
};

inline constexpr int kQrQuietZone = 4;

/// The payload bytes as a QR code with the encoder's default version and level; the error is the
/// encoder's message.
[[nodiscard]] std::expected<QrMatrix, std::string> encode_qr(std::string_view payload);

/// Two module rows per text row, quiet zone included, colours inverted for a dark terminal: a dark
/// module is drawn (in the text colour, light) and a light module is left blank (dark). Rows are
/// joined by "\n", with no final line end.
[[nodiscard]] std::string render_qr(const QrMatrix& matrix);

}  // namespace mirvak::cli
