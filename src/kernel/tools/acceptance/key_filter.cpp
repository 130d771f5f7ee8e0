// The key-management filter, built per architecture and kept in mirvak's home.
#include "kernel/tools/acceptance/key_filter.hpp"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cstdint>
#include <cstddef>
#include <vector>

#include "kernel/util/private_fs.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

/// One system-call table: its audit architecture and the numbers of add_key, request_key and keyctl.
struct KeyCallTable {
  std::uint32_t arch;
  std::vector<std::uint32_t> calls;
};

std::vector<KeyCallTable> key_call_tables() {
#if defined(__x86_64__)
  // The 64-bit table, x32 (the same numbers with bit 30 set) and the 32-bit one (syscall_32.tbl).
  constexpr std::uint32_t x32 = 0x40000000U;
  return {
      {AUDIT_ARCH_X86_64,
       {__NR_add_key, __NR_request_key, __NR_keyctl, x32 | __NR_add_key, x32 | __NR_request_key, x32 | __NR_keyctl}},
      {AUDIT_ARCH_I386, {286, 287, 288}}};
#elif defined(__aarch64__)
  // The 64-bit table and the 32-bit ARM one (arch/arm/tools/syscall.tbl).
  return {{AUDIT_ARCH_AARCH64, {__NR_add_key, __NR_request_key, __NR_keyctl}}, {AUDIT_ARCH_ARM, {309, 310, 311}}};
#else
  return {};
#endif
}

sock_filter filter_statement(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }

sock_filter filter_jump_if_equal(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

}  // namespace

std::optional<std::string> key_filter_program() {
  const std::vector<KeyCallTable> tables = key_call_tables();
  if (tables.empty()) return std::nullopt;
  constexpr auto kArch = static_cast<std::uint32_t>(offsetof(seccomp_data, arch));
  constexpr auto kNumber = static_cast<std::uint32_t>(offsetof(seccomp_data, nr));
  // Per table: the architecture test, the number's load, a test per call and the allowance; then the
  // allowance of any other architecture and the one refusal every call test jumps to.
  std::size_t length = 1;
  for (const KeyCallTable& table : tables) length += 3 + table.calls.size();
  const std::size_t refusal = length + 1;
  std::vector<sock_filter> program{filter_statement(BPF_LD | BPF_W | BPF_ABS, kArch)};
  for (const KeyCallTable& table : tables) {
    program.push_back(filter_jump_if_equal(table.arch, 0, static_cast<std::uint8_t>(table.calls.size() + 2)));
    program.push_back(filter_statement(BPF_LD | BPF_W | BPF_ABS, kNumber));
    for (const std::uint32_t call : table.calls) {
      program.push_back(filter_jump_if_equal(call, static_cast<std::uint8_t>(refusal - program.size() - 1), 0));
    }
    program.push_back(filter_statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  program.push_back(filter_statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(filter_statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  return std::string(reinterpret_cast<const char*>(program.data()), program.size() * sizeof(sock_filter));
}

ToolExpected<std::string> key_filter_file(const std::string& home) {
  const auto program = key_filter_program();
  if (!program) {
    return std::unexpected(error::Error::tool_not_executed(std::string(error::kConfinementUnavailable) +
                                                           "no key-management filter for this architecture"));
  }
  const std::string path = join_path(home, "room-filter-" + util::sha256_hex(*program).substr(0, 16) + ".bpf");
  auto kept = util::read_private_file(path, program->size() + 1);
  if (kept && *kept == *program) return path;
  if (auto written = util::write_private_file_atomic(path, *program); !written) {
    return std::unexpected(
        error::Error::tool_not_executed(std::string(error::kConfinementUnavailable) + written.error().to_string()));
  }
  return path;
}

}  // namespace mirvak::kernel::tools::acceptance
