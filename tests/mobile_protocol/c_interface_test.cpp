// The C-callable interface: buffers and status codes, handle reference counts, the desktop binding,
// and the shared library with its ten exported symbols.
#include "mobile_protocol/c_interface.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mobile_protocol/joiner.hpp"
#include "mobile_protocol/platform_endpoint.hpp"

namespace mirvak::mobile_protocol {
namespace {

Bytes text(std::string_view s) { return to_bytes(as_bytes(s)); }

// Builds a buffer through the interface's own constructor and adds no length prefix, so a test can
// pass malformed arguments on purpose. The tests hand the result straight to a call and never free
// it themselves; only returned buffers and error buffers go through take.
MobileProtocolBuffer raw_buffer(ByteView bytes) {
  MobileProtocolCallStatus status{};
  MobileProtocolBuffer buffer =
      mirvak_mobile_protocol_buffer_from_bytes(static_cast<std::int32_t>(bytes.size()), bytes.data(), &status);
  EXPECT_EQ(status.code, 0);
  return buffer;
}

// Frames a byte-string argument as the interface expects it: a four-byte big-endian length, then
// the bytes. For example, "hi" becomes 0, 0, 0, 2, 'h', 'i'.
MobileProtocolBuffer byte_vector(ByteView bytes) {
  Bytes framed = {static_cast<std::uint8_t>(bytes.size() >> 24), static_cast<std::uint8_t>(bytes.size() >> 16),
                  static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())};
  framed.insert(framed.end(), bytes.begin(), bytes.end());
  return raw_buffer(framed);
}

// Copies a buffer out and frees it.
Bytes take(MobileProtocolBuffer buffer) {
  // The copy has to come before the free, since the buffer's bytes are gone afterwards. A buffer
  // with null data yields empty Bytes, yet is still passed to the free call, which must report
  // code 0 for it too.
  Bytes out = buffer.data == nullptr ? Bytes{} : Bytes(buffer.data, buffer.data + buffer.length);
  MobileProtocolCallStatus status{};
  mirvak_mobile_protocol_buffer_free(buffer, &status);
  EXPECT_EQ(status.code, 0);
  return out;
}

// Drops the four length bytes in front of a returned byte string. The length value itself is not
// compared with what follows, so a wrong prefix shows up only through a later step that uses the
// content.
Bytes unframe(const Bytes& framed) {
  EXPECT_GE(framed.size(), 4u);
  return Bytes(framed.begin() + 4, framed.end());
}

// The identity travels as bare bytes without a length prefix, unlike the arguments built by
// byte_vector. The returned handle carries one reference, which the test must give back with
// release.
void* new_endpoint(std::string_view identity = "desktop:host:endpoint") {
  MobileProtocolCallStatus status{};
  void* handle = mirvak_mobile_protocol_endpoint_new(raw_buffer(as_bytes(identity)), &status);
  EXPECT_EQ(status.code, 0);
  return handle;
}

// Adds a reference to the handle. Endpoint calls use up the reference they are given, so tests
// wrap the handle in clone for each call and keep their own reference for the next one.
void* clone(void* handle) {
  MobileProtocolCallStatus status{};
  void* out = mirvak_mobile_protocol_endpoint_clone(handle, &status);
  EXPECT_EQ(status.code, 0);
  return out;
}

// Gives back one reference. The endpoint is destroyed, and live_endpoint_handles falls, only when
// the last one goes.
void release(void* handle) {
  MobileProtocolCallStatus status{};
  mirvak_mobile_protocol_endpoint_free(handle, &status);
  EXPECT_EQ(status.code, 0);
}

TEST(MobileProtocolCInterface, StatusCodesAndPayloads) {
  // The count is compared with this starting value and not with zero, so handles held elsewhere in
  // the process don't disturb the test.
  std::size_t live_before = live_endpoint_handles();
  void* endpoint = new_endpoint();
  ASSERT_NE(endpoint, nullptr);

  // A 3-byte argument has no length prefix: code 2 naming the argument.
  MobileProtocolCallStatus status{};
  // The clone is used up even though the argument is rejected; otherwise the count at the end of
  // the test would stay one too high.
  MobileProtocolBuffer out = mirvak_mobile_protocol_endpoint_seal(clone(endpoint), raw_buffer(Bytes{1, 2, 3}), &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(out.data, nullptr);
  // For code 2 the error buffer holds the message text itself, with no length prefix. It has to be
  // copied out before take frees the buffer.
  std::string message(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.length);
  EXPECT_TRUE(message.starts_with("Failed to convert arg 'plaintext':\n")) << message;
  take(status.error_buf);

  // A prefix that does not match the bytes after it.
  status = {};
  // The prefix announces nine bytes but only one follows.
  out = mirvak_mobile_protocol_endpoint_open(clone(endpoint), raw_buffer(Bytes{0, 0, 0, 9, 1}), &status);
  EXPECT_EQ(status.code, 2);
  message.assign(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.length);
  EXPECT_TRUE(message.starts_with("Failed to convert arg 'ciphertext':\n")) << message;
  take(status.error_buf);

  // Seal without a group: UnusableState, the payload 0,0,0,2.
  status = {};
  // This argument is framed correctly, so conversion succeeds and the failure comes from the
  // endpoint itself. That is why the code is 1 here and not 2.
  out = mirvak_mobile_protocol_endpoint_seal(clone(endpoint), byte_vector(text("hi")), &status);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(take(status.error_buf), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(out.data, nullptr);

  // An identity of 257 bytes: InvalidInput (0,0,0,1) and a null handle.
  status = {};
  // 257 letters are valid UTF-8, so the identity gets through conversion and is refused for its
  // length, with code 1. The two bytes of the next case fail one stage earlier, with code 2.
  void* too_long = mirvak_mobile_protocol_endpoint_new(raw_buffer(Bytes(257, 'a')), &status);
  EXPECT_EQ(too_long, nullptr);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(take(status.error_buf), (Bytes{0, 0, 0, 1}));
  // An identity that is not UTF-8 is an argument conversion failure.
  status = {};
  EXPECT_EQ(mirvak_mobile_protocol_endpoint_new(raw_buffer(Bytes{0xff, 0xfe}), &status), nullptr);
  EXPECT_EQ(status.code, 2);
  message.assign(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.length);
  EXPECT_TRUE(message.starts_with("Failed to convert arg 'identity':\n")) << message;
  take(status.error_buf);

  // A negative length for buffer_from_bytes.
  status = {};
  // The failed call returns null data, so the error buffer is the only thing left to free.
  MobileProtocolBuffer bad = mirvak_mobile_protocol_buffer_from_bytes(-1, nullptr, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(bad.data, nullptr);
  take(status.error_buf);

  // Three failing calls each took a clone. If each used up its reference, this release drops the
  // last one and the count returns to its starting value.
  release(endpoint);
  EXPECT_EQ(live_endpoint_handles(), live_before);
}

TEST(MobileProtocolCInterface, CloneTwiceFreeThreeTimesDestroysOnce) {
  std::size_t live_before = live_endpoint_handles();
  void* endpoint = new_endpoint();
  // A clone is the same pointer with a higher count, not a second endpoint. After the two clones
  // the endpoint has three references.
  EXPECT_EQ(clone(endpoint), endpoint);
  EXPECT_EQ(clone(endpoint), endpoint);
  release(endpoint);
  release(endpoint);
  // Two of the three references are gone, so the endpoint must still be alive.
  EXPECT_EQ(live_endpoint_handles(), live_before + 1);
  release(endpoint);
  EXPECT_EQ(live_endpoint_handles(), live_before);
  // Each method call consumes a reference, on success and on failure alike.
  endpoint = new_endpoint();
  MobileProtocolCallStatus status{};
  // The success case: the exported state is of no interest here, only that the clone was used up.
  take(mirvak_mobile_protocol_endpoint_export_state(clone(endpoint), &status));
  status = {};
  // The failure case: one byte is too short for a length prefix.
  mirvak_mobile_protocol_endpoint_seal(clone(endpoint), raw_buffer(Bytes{1}), &status);
  take(status.error_buf);
  // Had either call kept its clone, this release would not be the last and the count would stay
  // above the starting value.
  release(endpoint);
  EXPECT_EQ(live_endpoint_handles(), live_before);
}

TEST(MobileProtocolCInterface, AGroupThroughTheInterface) {
  void* desktop = new_endpoint();
  // The other member of the group is driven directly in C++. It works with bare messages, so
  // whatever crosses to the desktop is framed with byte_vector and whatever comes back is
  // unframed.
  MlsJoiner phone = std::move(*MlsJoiner::create("phone"));
  MobileProtocolCallStatus status{};
  Bytes welcome = unframe(take(
      mirvak_mobile_protocol_endpoint_create_group(clone(desktop), byte_vector(phone.key_package_message()), &status)));
  ASSERT_EQ(status.code, 0);
  // The phone has no group until it has processed the welcome, so the join must succeed before
  // messages can pass in either direction.
  ASSERT_TRUE(phone.join(welcome));

  Bytes sealed =
      unframe(take(mirvak_mobile_protocol_endpoint_seal(clone(desktop), byte_vector(text("down")), &status)));
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(*phone.open(sealed), text("down"));
  Bytes opened = unframe(
      take(mirvak_mobile_protocol_endpoint_open(clone(desktop), byte_vector(*phone.seal(text("up"))), &status)));
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(opened, text("up"));

  // Export returns a framed snapshot. It is unframed here for the comparison below and framed
  // again for restore.
  Bytes snapshot = unframe(take(mirvak_mobile_protocol_endpoint_export_state(clone(desktop), &status)));
  ASSERT_EQ(status.code, 0);
  // Restore takes no handle and returns a new one with its own reference, so restored and desktop
  // are released separately.
  void* restored = mirvak_mobile_protocol_endpoint_restore(byte_vector(snapshot), &status);
  ASSERT_EQ(status.code, 0);
  ASSERT_NE(restored, nullptr);
  // Equal bytes show that restore lost nothing and that exporting the same state twice gives the
  // same encoding.
  Bytes again = unframe(take(mirvak_mobile_protocol_endpoint_export_state(clone(restored), &status)));
  EXPECT_EQ(again, snapshot);
  release(restored);
  release(desktop);
}

TEST(MobileProtocolCInterface, OneHandleFromSeveralThreads) {
  std::size_t live_before = live_endpoint_handles();
  void* desktop = new_endpoint();
  MlsJoiner phone = std::move(*MlsJoiner::create("phone"));
  MobileProtocolCallStatus status{};
  ASSERT_TRUE(phone.join(unframe(take(mirvak_mobile_protocol_endpoint_create_group(
      clone(desktop), byte_vector(phone.key_package_message()), &status)))));

  // Four threads seal eight messages each (32: every order stays inside the out-of-order window)
  // and export the state in between, each call on a clone of the one handle.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  // Sized before the threads start, so each thread appends only to its own inner list and no lock
  // is needed.
  std::vector<std::vector<Bytes>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it. Everything else is captured by
    // reference, so the threads must be joined before these locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        MobileProtocolCallStatus s{};
        // Each plaintext is unique, such as "3:7" for the last message of the last thread, so the
        // set below can count distinct messages.
        std::string plain = std::to_string(t) + ":" + std::to_string(i);
        Bytes out = take(mirvak_mobile_protocol_endpoint_seal(clone(desktop), byte_vector(as_bytes(plain)), &s));
        // A failed seal adds nothing to the list and shows up later as a count below 32.
        if (s.code == 0) sealed[t].push_back(unframe(out));
        MobileProtocolCallStatus e{};
        take(mirvak_mobile_protocol_endpoint_export_state(clone(desktop), &e));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> received;
  // Messages are opened thread by thread, not in the order they were sealed. If thread 0 happened
  // to run last, its first message would arrive with 24 earlier ones still unopened.
  for (const auto& list : sealed) {
    for (const Bytes& message : list) {
      auto opened = phone.open(message);
      ASSERT_TRUE(opened) << opened.error().message;
      received.emplace(opened->begin(), opened->end());
    }
  }
  // Four times eight gives 32 distinct plaintexts; a lost or repeated message would make the set
  // smaller.
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kThreads * kPerThread));
  release(desktop);
  EXPECT_EQ(live_endpoint_handles(), live_before);
}

TEST(MobileProtocolDesktopBinding, FailuresReadAlikeAndAGroupWorks) {
  auto endpoint = platform::MlsEndpoint::create("desktop:host:endpoint");
  ASSERT_TRUE(endpoint);
  auto no_group = endpoint->seal(text("x"));
  ASSERT_FALSE(no_group);
  // The binding gives the same text for each failure checked here, so its callers cannot tell the
  // causes apart as they can with the C status codes and payloads.
  EXPECT_EQ(no_group.error(), "MLS cryptographic operation failed");
  auto too_long = platform::MlsEndpoint::create(std::string(257, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "MLS cryptographic operation failed");
  auto empty = endpoint->seal({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "MLS cryptographic operation failed");

  MlsJoiner phone = std::move(*MlsJoiner::create("phone"));
  auto welcome = endpoint->create_group(phone.key_package_message());
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(phone.join(*welcome));
  EXPECT_EQ(*phone.open(*endpoint->seal(text("down"))), text("down"));
  EXPECT_EQ(*endpoint->open(*phone.seal(text("up"))), text("up"));
  auto state = endpoint->export_state();
  ASSERT_TRUE(state);
  auto restored = platform::MlsEndpoint::restore(*state);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored->export_state(), *state);
  // The handle passes to the new object. The old one stays usable as an object, but its calls
  // return an error.
  platform::MlsEndpoint moved = std::move(*restored);
  EXPECT_FALSE(restored->export_state());  // a moved-from binding holds no handle
  EXPECT_TRUE(moved.export_state());
}

TEST(MobileProtocolSharedLibrary, ExportsOnlyTheTenFunctions) {
  // The -D option lists the dynamic symbol table, and --defined-only leaves out the symbols the
  // library merely imports.
  std::string command = std::string("nm -D --defined-only ") + MIRVAK_MOBILE_PROTOCOL_LIBRARY;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string entry(line);
    while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
    auto space = entry.rfind(' ');
    // With 64-bit addresses, nm prints 16 hex digits, a space, and then the type letter at index
    // 17. Shorter lines get an empty type.
    std::string type = entry.size() > 17 ? entry.substr(17, 1) : "";
    if (space == std::string::npos) continue;
    // The name is what follows the last space. A version suffix, as in name@@VERSION, is cut off
    // at the first '@' before the name is stored.
    std::string name = entry.substr(space + 1);
    // Version nodes (type A) are not symbols of code or data.
    if (type != "A") exported.insert(name.substr(0, name.find('@')));
  }
  // A non-zero status means that nm did not run or failed, which must not be mistaken for a
  // library without exports.
  ASSERT_EQ(pclose(pipe), 0);
  std::set<std::string> expected = {
      "mirvak_mobile_protocol_buffer_from_bytes",     "mirvak_mobile_protocol_buffer_free",
      "mirvak_mobile_protocol_endpoint_clone",        "mirvak_mobile_protocol_endpoint_free",
      "mirvak_mobile_protocol_endpoint_new",          "mirvak_mobile_protocol_endpoint_restore",
      "mirvak_mobile_protocol_endpoint_create_group", "mirvak_mobile_protocol_endpoint_export_state",
      "mirvak_mobile_protocol_endpoint_open",         "mirvak_mobile_protocol_endpoint_seal",
  };
  // Comparing whole sets catches a missing function as well as an extra symbol.
  EXPECT_EQ(exported, expected);
}

TEST(MobileProtocolSharedLibrary, LoadedLibraryCountsReferences) {
  // The functions are looked up in the loaded library, so the test exercises its copy of them.
  // RTLD_NOW makes unresolved symbols fail here and not at the first call.
  void* library = dlopen(MIRVAK_MOBILE_PROTOCOL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // Taking the pointer types from the header with decltype keeps these casts in step with the
  // declared signatures.
  auto from_bytes = reinterpret_cast<decltype(&mirvak_mobile_protocol_buffer_from_bytes)>(
      dlsym(library, "mirvak_mobile_protocol_buffer_from_bytes"));
  auto buffer_free = reinterpret_cast<decltype(&mirvak_mobile_protocol_buffer_free)>(
      dlsym(library, "mirvak_mobile_protocol_buffer_free"));
  auto make = reinterpret_cast<decltype(&mirvak_mobile_protocol_endpoint_new)>(
      dlsym(library, "mirvak_mobile_protocol_endpoint_new"));
  auto dup = reinterpret_cast<decltype(&mirvak_mobile_protocol_endpoint_clone)>(
      dlsym(library, "mirvak_mobile_protocol_endpoint_clone"));
  auto drop = reinterpret_cast<decltype(&mirvak_mobile_protocol_endpoint_free)>(
      dlsym(library, "mirvak_mobile_protocol_endpoint_free"));
  auto seal = reinterpret_cast<decltype(&mirvak_mobile_protocol_endpoint_seal)>(
      dlsym(library, "mirvak_mobile_protocol_endpoint_seal"));
  ASSERT_TRUE(from_bytes && buffer_free && make && dup && drop && seal);
  // The live handle counter used by the earlier tests is not reachable through the library, so
  // this test has to rely on status codes and the sanitizer.
  EXPECT_EQ(dlsym(library, "_ZN6mirvak15mobile_protocol21live_endpoint_handlesEv"), nullptr);

  MobileProtocolCallStatus status{};
  Bytes identity = text("desktop:host:endpoint");
  void* endpoint = make(from_bytes(static_cast<std::int32_t>(identity.size()), identity.data(), &status), &status);
  ASSERT_EQ(status.code, 0);
  ASSERT_NE(endpoint, nullptr);
  Bytes plaintext = {0, 0, 0, 1, 'x'};
  // Both argument calls finish before seal starts, in either order, so seal is the last of the
  // three to write the shared status.
  MobileProtocolBuffer out =
      seal(dup(endpoint, &status), from_bytes(static_cast<std::int32_t>(plaintext.size()), plaintext.data(), &status),
           &status);
  EXPECT_EQ(status.code, 1);
  ASSERT_EQ(status.error_buf.length, 4u);
  EXPECT_EQ(status.error_buf.data[3], 2);
  buffer_free(status.error_buf, &status);
  buffer_free(out, &status);
  // Clone twice, free three times: the endpoint goes with the last reference (the sanitizer build
  // reports a double free or a leak otherwise).
  status = {};
  // The seal above used up its extra reference, leaving one. Two more make three, which the three
  // drops below bring to zero.
  dup(endpoint, &status);
  dup(endpoint, &status);
  drop(endpoint, &status);
  drop(endpoint, &status);
  drop(endpoint, &status);
  EXPECT_EQ(status.code, 0);
  // The function pointers die with the library, so this must follow their last use.
  dlclose(library);
}

}  // namespace
}  // namespace mirvak::mobile_protocol
