// The shared list of texts and its JSON form.
#include "kernel/model/shared_texts.hpp"

#include <mutex>
#include <utility>

#include "kernel/json/codec.hpp"

namespace mirvak::kernel::model {

struct SharedTexts::Shared {
  explicit Shared(std::vector<std::string> given) : texts(std::move(given)) {}
  std::vector<std::string> texts;
  mutable std::once_flag once;
  mutable std::string json;  // empty while unmade, and for a list with a text that is not UTF-8
};

namespace {

void write_text_by_text(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& text : texts) w.string(text);
  w.end_array();
}

}  // namespace

SharedTexts::SharedTexts(std::vector<std::string> texts)
    : shared_(texts.empty() ? nullptr : std::make_shared<const Shared>(std::move(texts))) {}

SharedTexts::SharedTexts(std::initializer_list<std::string> texts) : SharedTexts(std::vector<std::string>(texts)) {}

const std::vector<std::string>& SharedTexts::items() const {
  static const std::vector<std::string> kNone;
  return shared_ ? shared_->texts : kNone;
}

std::string_view SharedTexts::json_form() const {
  if (!shared_) return "[]";
  std::call_once(shared_->once, [this] {
    // Sized up front: a long session's list is thousands of texts, made anew at every request.
    std::string room;
    std::size_t size = 2;
    for (const auto& text : shared_->texts) size += text.size() + 3;
    room.reserve(size);
    json::Writer w(std::move(room));
    write_text_by_text(w, shared_->texts);
    if (!w.saw_invalid_utf8()) shared_->json = w.take();
  });
  return shared_->json;
}

bool operator==(const SharedTexts& a, const SharedTexts& b) { return a.shared_ == b.shared_ || a.items() == b.items(); }

void json_write(json::Writer& w, const SharedTexts& value) {
  if (const std::string_view form = value.json_form(); !form.empty()) {
    w.raw(form);
    return;
  }
  write_text_by_text(w, value.items());
}

bool json_read(json::Reader& r, const json::Node& node, SharedTexts& out) {
  std::vector<std::string> texts;
  if (!json::Codec<std::vector<std::string>>::read(r, node, texts)) return false;
  out = SharedTexts(std::move(texts));
  return true;
}

std::string_view json_expecting(json::Tag<SharedTexts>) { return json::Codec<std::vector<std::string>>::expecting(); }

}  // namespace mirvak::kernel::model
