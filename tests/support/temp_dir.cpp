// Temporary folders, environment and working-directory guards for tests.
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace mirvak::test_support {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX inside the buffer it is given, so the template must be a
  // writable string; afterwards it holds the real folder name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content, unsigned mode) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  {
    // This inner scope closes the stream before chmod runs, so the file is complete even when the
    // mode, such as 0400, forbids writing.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(full.c_str(), mode);
  return full;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied at once because setenv may invalidate getenv's pointer. had_ tells an
  // unset variable from one set to an empty string.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

}  // namespace mirvak::test_support
