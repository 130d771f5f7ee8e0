// A scripted MCP server for the stdio client's tests: reads JSON-RPC lines on standard input,
// logs each one, and answers as its mode and the called tool ask.
//
//   mirvak-mcp-test-server MODE LOGFILE
//
// Modes: "normal"; "init_array" (initialize answers an array); "close_stdout" (closes its output
// at once and keeps running).
// Tools of "tools/call" (mode normal): echo, notify_first, fail, null_result, no_result,
// foreign_id, float_id, not_jsonrpc, empty_line, huge_line, bad_utf8, die, exit_after,
// close_stdin (answers, then reads no more and lives on), hang,
// late (answers after "ms", or once the file "release" exists, then creates the file "sent"),
// ask (sends an "elicitation/create" built from the arguments and returns the client's answer),
// ask_other (asks an unsupported client method).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::ofstream log_file;

void send(const json& frame) { std::cout << frame.dump() << "\n" << std::flush; }

void send_raw(const std::string& line) { std::cout << line << std::flush; }

bool read_frame(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  log_file << line << "\n" << std::flush;
  return true;
}

json reply(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

void call_tool(const json& id, const json& params) {
  const std::string name = params.value("name", "");
  const json arguments = params.value("arguments", json::object());
  if (name == "echo") {
    send(reply(id, {{"arguments", arguments}, {"pid", ::getpid()}}));
  } else if (name == "notify_first") {
    send({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}});
    send({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"id", nullptr}, {"params", json::object()}});
    send(reply(id, {{"after", "notification"}}));
  } else if (name == "fail") {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -1}, {"message", std::string(300, 'e')}}}});
  } else if (name == "null_result") {
    send(reply(id, nullptr));
  } else if (name == "no_result") {
    send({{"jsonrpc", "2.0"}, {"id", id}});
  } else if (name == "foreign_id") {
    send(reply(999, json::object()));
  } else if (name == "float_id") {
    send_raw("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id.get<long long>()) + ".0,\"result\":{}}\n");
  } else if (name == "not_jsonrpc") {
    send({{"jsonrpc", "1.0"}, {"id", id}, {"result", json::object()}});
  } else if (name == "empty_line") {
    send_raw("\r\n");
  } else if (name == "huge_line") {
    send_raw(std::string(262145, 'x') + "\n");
  } else if (name == "bad_utf8") {
    send_raw("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xff\"}\n");
  } else if (name == "die") {
    std::_Exit(3);
  } else if (name == "exit_after") {
    send(reply(id, {{"pid", ::getpid()}}));
    std::_Exit(0);
  } else if (name == "close_stdin") {
    ::close(0);
    send(reply(id, {{"pid", ::getpid()}}));
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
  } else if (name == "hang") {
    // Never answers; the next request is served normally.
  } else if (name == "late") {
    // Answers once the file "release" exists (or after "ms"), then creates the file "sent".
    if (arguments.contains("release")) {
      const std::string release = arguments["release"];
      for (int i = 0; i < 3000 && !std::filesystem::exists(release); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(arguments.value("ms", 300)));
    }
    send(reply(id, {{"late", true}}));
    if (arguments.contains("sent")) std::ofstream(arguments["sent"].get<std::string>()) << "sent\n";
  } else if (name == "ask" || name == "ask_other") {
    json request = {{"jsonrpc", "2.0"},
                    {"id", arguments.value("request_id", json("q-1"))},
                    {"method", name == "ask" ? "elicitation/create" : "sampling/createMessage"}};
    if (arguments.contains("params")) request["params"] = arguments["params"];
    send(request);
    std::string line;
    if (!read_frame(line)) std::_Exit(4);
    send(reply(id, {{"answer", json::parse(line)}}));
  } else {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "unknown tool " + name}}}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "normal";
  log_file.open(argc > 2 ? argv[2] : "/dev/null", std::ios::app);
  std::cerr << "standard error is not read by the client\n";
  if (mode == "close_stdout") {
    std::fclose(stdout);
    ::close(1);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  std::string line;
  while (read_frame(line)) {
    json frame = json::parse(line, nullptr, false);
    if (frame.is_discarded() || !frame.contains("id") || !frame.contains("method")) continue;
    const json id = frame["id"];
    const std::string method = frame["method"];
    if (method == "initialize") {
      if (mode == "init_array") {
        send(reply(id, json::array()));
      } else {
        char cwd[4096] = {0};
        (void)!::getcwd(cwd, sizeof cwd);
        send(reply(id, {{"protocolVersion", "2025-06-18"}, {"cwd", cwd}, {"pid", ::getpid()}}));
      }
    } else if (method == "tools/list") {
      send(reply(id, {{"tools", json::array({{{"name", "echo"}}})}, {"pid", ::getpid()}}));
    } else if (method == "tools/call") {
      call_tool(id, frame.value("params", json::object()));
    } else {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "no such method"}}}});
    }
  }
  return 0;
}
