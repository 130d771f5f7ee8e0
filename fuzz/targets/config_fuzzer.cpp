// Fuzz target: the configuration reader ("config.toml" of the user and of the project).
#include "app/config/product_config.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)mirvak::app::parse_product_config(mirvak::fuzz::as_text(data, size));
  return 0;
}
