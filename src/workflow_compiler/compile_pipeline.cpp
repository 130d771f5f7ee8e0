// The compile pipeline; every check runs before the first file is written.
#include "workflow_compiler/compile_pipeline.hpp"

#include "kernel/json/json.hpp"
#include "kernel/ports/llm_provider.hpp"
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/compile_prompt.hpp"
#include "workflow_compiler/ir_file.hpp"
#include "workflow_compiler/json_fences.hpp"
#include "workflow_compiler/source_binding.hpp"
#include "workflow_compiler/stage_candidates.hpp"

namespace mirvak::workflow_compiler {

namespace model = kernel::model;

// Compiles a workflow source in one coroutine: it digests the text, asks the model once, overlays
// the authored stage sections, stamps the host fields, checks the result and then writes. The text
// read at the start is the one prompted, digested, checked and copied out, so an edit made during
// the model call cannot mix two versions. Both parameters are taken by value, which keeps them
// alive in the coroutine frame while the reply is awaited.
boost::asio::awaitable<CompileResult<CompileOutcome>> compile_workflow(
    CompileInput input, std::shared_ptr<kernel::ports::LlmProvider> llm) {
  auto source = read_text(input.source_path);
  if (!source) {
    co_return std::unexpected(CompileError::io("read " + input.source_path.string() + ": " + source.error()));
  }
  const std::string source_digest = sha256_hex(*source);
  const auto candidates = extract_stage_candidates(*source).candidates;
  std::string user_prompt = build_compile_prompt(input.workflow_id, *source, candidates);

  model::ChatRequest request;
  request.model = input.model;
  request.messages = {model::Message::system(std::string(compiler_system_prompt())),
                      model::Message::user(std::move(user_prompt))};
  request.temperature = 0.0f;
  request.stream = false;
  request.max_tokens = 6144;
  auto reply = co_await llm->chat(std::move(request));
  if (!reply) co_return std::unexpected(CompileError::llm(reply.error().to_string()));
  if (reply->choices.empty() || !reply->choices.front().message.content) {
    co_return std::unexpected(CompileError::llm("empty LLM response"));
  }
  // Refers into reply, which lives in the coroutine frame until the end.
  const std::string& content = *reply->choices.front().message.content;

  auto parsed = kernel::json::from_json<WorkflowIR>(strip_json_fences(content));
  if (!parsed) {
    co_return std::unexpected(CompileError::parse("LLM JSON: " + parsed.error().message + "; content=" + content));
  }
  WorkflowIR ir = std::move(*parsed);
  // Must precede the digest and the schema check: a skeleton reply carries no prompts or gates
  // until the authored sections are bound.
  if (auto bound = bind_stage_source_contracts(ir, candidates); !bound) co_return std::unexpected(bound.error());

  ir.workflow_id = input.workflow_id;
  // Fixed whatever the input file was called, because the copy below gets this name and verify
  // looks for it beside the IR.
  ir.compiled_from = "workflow.md";
  ir.source_sha256 = source_digest;
  // Emptied first so that no digest supplied by the model is present while the real one is
  // computed.
  ir.ir_sha256.clear();
  ir.ir_sha256 = ir_sha256(ir);

  if (auto valid = ir.validate_schema(); !valid) {
    co_return std::unexpected(CompileError::schema(valid.error().to_string()));
  }
  if (auto grounded = validate_gate_provenance(ir, *source); !grounded) co_return std::unexpected(grounded.error());

  std::error_code ec;
  std::filesystem::create_directories(input.out_dir, ec);
  if (ec) co_return std::unexpected(CompileError::io("mkdir " + input.out_dir.string() + ": " + ec.message()));
  const auto source_copy = input.out_dir / "workflow.md";
  // The source goes before the IR, so a new workflow.ir.json appears only once the text it digests
  // is in place.
  if (auto w = write_file(source_copy, *source); !w) {
    co_return std::unexpected(CompileError::io("write " + source_copy.string() + ": " + w.error()));
  }
  auto pretty = pretty_ir(ir);
  if (!pretty) co_return std::unexpected(CompileError::io("ir serialize: " + pretty.error()));
  const auto ir_path = input.out_dir / "workflow.ir.json";
  if (auto r = replace_through(input.out_dir / "workflow.ir.json.tmp", ir_path, *pretty); !r) {
    co_return std::unexpected(r.error());
  }
  co_return CompileOutcome{ir.stages.size(), ir_path, source_digest, ir.ir_sha256};
}

}  // namespace mirvak::workflow_compiler
