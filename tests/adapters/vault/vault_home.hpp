// A private temporary home for the vault's tests, removed with its contents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace mirvak::adapters::vault::test {

// Makes a fresh folder for each object and deletes it in the destructor. The path methods only
// work out where the vault's files lie and create nothing.
struct TempHome {
  std::filesystem::path root;
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-vault-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    std::error_code ec;
    // Takes the error code so that a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path key() const { return root / "secrets" / "model-exchange-v1.key"; }
  std::filesystem::path dir() const { return root / "private" / "model-exchanges"; }
  std::filesystem::path log() const { return dir() / "retention-receipts.jsonl"; }
};

}  // namespace mirvak::adapters::vault::test
