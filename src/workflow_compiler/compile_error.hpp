// The one error of every workflow compiler operation: a kind and a detail text.
#pragma once

#include <expected>
#include <string>

namespace mirvak::workflow_compiler {

enum class CompileErrorKind { io, llm, parse, schema, declined, tampered };

struct CompileError {
  CompileErrorKind kind = CompileErrorKind::io;
  std::string detail;

  /// "io: {}", "llm: {}", "parse: {}", "schema: {}", "declined" or "tampered: {}".
  [[nodiscard]] std::string to_string() const;

  static CompileError io(std::string d) { return {CompileErrorKind::io, std::move(d)}; }
  static CompileError llm(std::string d) { return {CompileErrorKind::llm, std::move(d)}; }
  static CompileError parse(std::string d) { return {CompileErrorKind::parse, std::move(d)}; }
  static CompileError schema(std::string d) { return {CompileErrorKind::schema, std::move(d)}; }
  static CompileError declined() { return {CompileErrorKind::declined, {}}; }
  static CompileError tampered(std::string d) { return {CompileErrorKind::tampered, std::move(d)}; }
};

template <class T>
using CompileResult = std::expected<T, CompileError>;

}  // namespace mirvak::workflow_compiler
