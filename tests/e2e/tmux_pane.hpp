// One program in a tmux pane of a fixed size on a private server, its screen read as text.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::e2e {

class TmuxPane {
 public:
  using Screen = std::vector<std::string>;

  /// Starts `sh script` in a detached pane of `columns` × `rows` with the status line off; the
  /// server's socket and configuration live in `dir`. In the sanitizer build, what a sanitizer reports in
  /// a program of the pane is written to files in `dir` and fails the running case when the pane ends.
  TmuxPane(const std::filesystem::path& dir, const std::filesystem::path& script, int columns = 80, int rows = 24);
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  /// What tmux printed when the pane was started (its error when it did not start).
  [[nodiscard]] const std::string& start_output() const { return start_output_; }
  /// The visible rows, top first, trailing blanks removed.
  [[nodiscard]] Screen screen() const;
  /// The cursor's row and column, both 1-based.
  [[nodiscard]] std::pair<int, int> cursor() const;
  /// Typed as text, without any key name lookup.
  void type(const std::string& text) const;
  /// tmux key names: "Enter", "C-c", "C-d".
  void key(const std::string& name) const;
  /// Pastes the file's bytes, inside the paste brackets when the program asked for them; false when
  /// tmux failed.
  [[nodiscard]] bool paste_file(const std::filesystem::path& file) const;
  /// Gives the window `columns` × `rows`; false when tmux failed.
  [[nodiscard]] bool resize(int columns, int rows) const;
  /// Polls the screen until `ready` holds; false after `timeout`, or after a few seconds once an earlier
  /// wait of this pane ran out.
  bool wait_for(const std::function<bool(const Screen&)>& ready,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  // What a loaded machine may need to start a pane, or to end the server of an earlier one.
  static constexpr std::chrono::seconds kStartLimit{60};
  static constexpr std::chrono::seconds kAfterRunningOut{5};

  // tmux's standard output; `ok` tells whether it exited with 0.
  [[nodiscard]] std::string tmux(const std::string& args, bool* ok = nullptr) const;

  std::filesystem::path socket_;
  std::filesystem::path config_;
  // Where the pane's sanitized programs write their reports; empty in a build without sanitizers.
  std::filesystem::path reports_;
  bool started_ = false;
  std::string start_output_;
  mutable bool ran_out_ = false;
};

}  // namespace mirvak::e2e
