// A fact kept for each of millions of journal ids in about the size of the id: a canonical UUID text
// as its 16 bytes, in a packed table ordered for look-up, so a long session's memory follows its
// journal's length by a few bytes an entry.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace mirvak::kernel::engine {

/// Canonical UUID text as two 64-bit halves.
struct IdKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const IdKey&, const IdKey&) = default;

  /// The key of canonical UUID text (36 characters, lower-case hex, hyphens after the 8th, 12th, 16th
  /// and 20th digit); none for any other text, which keeps its text.
  [[nodiscard]] static std::optional<IdKey> of(std::string_view text);
  /// The bits spread evenly, for hashing and for the packed order.
  [[nodiscard]] std::uint64_t mixed() const {
    std::uint64_t x = high ^ (low * 0x9E3779B97F4A7C15ull);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 32);
  }
};

/// A SHA-256 digest in its 32 bytes.
using Digest32 = std::array<std::uint8_t, 32>;
/// The first 8 bytes of a digest: enough to tell a repeat from another record under the same id.
using Digest8 = std::array<std::uint8_t, 8>;
[[nodiscard]] inline Digest8 head_of(const Digest32& digest) {
  Digest8 head{};
  std::copy_n(digest.begin(), head.size(), head.begin());
  return head;
}
/// The digest of 64 lower-case hex digits; none for any other text.
[[nodiscard]] std::optional<Digest32> digest_of_hex(std::string_view hex);
/// 64 lower-case hex digits.
[[nodiscard]] std::string hex_of(const Digest32& digest);

namespace detail {
/// Blocks from `kMappedBytes` up are the system's pages, grown in place where the system can and
/// given straight back: a long session's tables grow by whole copies otherwise, and the allocator
/// would keep the pages each copy left.
inline constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
/// `block` (null, or `bytes` long as this gave it) resized to `new_bytes`; its contents kept as far
/// as they fit. Throws std::bad_alloc.
[[nodiscard]] void* resize_block(void* block, std::size_t bytes, std::size_t new_bytes);
}  // namespace detail

/// An allocator whose blocks `detail::resize_block` gives, for tables that free big blocks as they grow.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::resize_block(nullptr, 0, n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { (void)detail::resize_block(p, n * sizeof(T), 0); }
  template <class U>
  friend bool operator==(const BlockAllocator&, const BlockAllocator<U>&) noexcept {
    return true;
  }
};

/// A growable array of trivially copyable values in one block that `detail::resize_block` gives.
template <class T>
class PackedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PackedArray() = default;
  PackedArray(const PackedArray&) = delete;
  PackedArray& operator=(const PackedArray&) = delete;
  PackedArray(PackedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PackedArray& operator=(PackedArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~PackedArray() { (void)detail::resize_block(data_, capacity_ * sizeof(T), 0); }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  /// New values are left as the block gives them.
  void resize(std::size_t n) {
    if (n > capacity_) reallocate(n);
    size_ = n;
  }
  void push_back(const T& value) {
    if (size_ == capacity_) reallocate(std::max<std::size_t>(16, capacity_ + capacity_ / 2));
    data_[size_++] = value;
  }
  void shrink_to_fit() {
    if (capacity_ != size_) reallocate(size_);
  }

 private:
  void reallocate(std::size_t capacity) {
    data_ = static_cast<T*>(detail::resize_block(data_, capacity_ * sizeof(T), capacity * sizeof(T)));
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// A map from ids to a small value. Ids that are canonical UUID text (every id the engine makes) take
/// 16 bytes; others keep their text. New ids gather in a hash table that is merged, past an eighth of
/// the packed part, into the packed part: a sorted array with a bucket index, about the size of its
/// slots. Not thread-safe; the session's lock guards it.
template <class V>
class CompactIdMap {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  /// The value under `id`; valid until the next change.
  [[nodiscard]] const V* find(std::string_view id) const {
    if (auto key = IdKey::of(id)) return find_key(*key);
    auto it = texts_.find(std::string(id));
    return it == texts_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] bool contains(std::string_view id) const { return find(id) != nullptr; }

  /// Adds (id, value) unless `id` is held; the value held afterwards and whether it was added.
  std::pair<V, bool> try_emplace(std::string_view id, const V& value) {
    auto key = IdKey::of(id);
    if (!key) {
      auto [it, added] = texts_.try_emplace(std::string(id), value);
      return {it->second, added};
    }
    if (const V* held = find_packed(*key)) return {*held, false};
    auto [it, added] = recent_.try_emplace(*key, value);
    const V held = it->second;
    if (added && recent_.size() >= std::max<std::size_t>(kFirstMerge, packed_.size() / 8)) merge_recent();
    return {held, added};
  }

  /// Sets the value under `id`, adding it when absent.
  void insert_or_assign(std::string_view id, const V& value) {
    if (V* held = const_cast<V*>(find(id))) {
      *held = value;
      return;
    }
    try_emplace(id, value);
  }

  [[nodiscard]] std::size_t size() const { return packed_.size() + recent_.size() + texts_.size(); }

  /// Merges the recent ids into the packed part and gives back what the hash table held.
  void compact() {
    if (!recent_.empty()) merge_recent();
    recent_ = {};
  }

 private:
  static constexpr std::size_t kFirstMerge = 4096;
  struct Slot {
    IdKey key;
    V value;
  };
  struct KeyHash {
    using is_avalanching = std::true_type;
    std::size_t operator()(const IdKey& key) const { return static_cast<std::size_t>(key.mixed()); }
  };
  static bool before(const Slot& a, const Slot& b) {
    const auto ma = a.key.mixed(), mb = b.key.mixed();
    if (ma != mb) return ma < mb;
    return std::pair(a.key.high, a.key.low) < std::pair(b.key.high, b.key.low);
  }

  const V* find_key(const IdKey& key) const {
    if (auto it = recent_.find(key); it != recent_.end()) return &it->second;
    return find_packed(key);
  }

  const V* find_packed(const IdKey& key) const {
    if (packed_.empty()) return nullptr;
    const std::size_t bucket = bucket_bits_ == 0 ? 0 : static_cast<std::size_t>(key.mixed() >> (64 - bucket_bits_));
    for (std::uint32_t i = buckets_[bucket]; i < buckets_[bucket + 1]; ++i) {
      if (packed_[i].key == key) return &packed_[i].value;
    }
    return nullptr;
  }

  void merge_recent() {
    PackedArray<Slot> fresh;
    fresh.resize(recent_.size());
    std::size_t k = 0;
    for (const auto& [key, value] : recent_) fresh[k++] = Slot{key, value};
    recent_.clear();
    std::sort(fresh.begin(), fresh.end(), before);
    // Merged from the back into the grown packed part: no second copy of it is ever held.
    std::size_t i = packed_.size();
    std::size_t out = i + k;
    packed_.resize(out);
    while (k > 0) packed_[--out] = i > 0 && before(fresh[k - 1], packed_[i - 1]) ? packed_[--i] : fresh[--k];
    // About four slots a bucket: a look-up reads the bucket's bounds and a cache line or two of slots.
    bucket_bits_ = 0;
    while (bucket_bits_ < 30 && (std::size_t{4} << (bucket_bits_ + 1)) <= packed_.size()) ++bucket_bits_;
    buckets_.assign((std::size_t{1} << bucket_bits_) + 1, 0);
    std::size_t bucket = 0;
    for (std::size_t i = 0; i < packed_.size(); ++i) {
      const std::size_t of =
          bucket_bits_ == 0 ? 0 : static_cast<std::size_t>(packed_[i].key.mixed() >> (64 - bucket_bits_));
      while (bucket < of) buckets_[++bucket] = static_cast<std::uint32_t>(i);
    }
    while (bucket + 1 < buckets_.size()) buckets_[++bucket] = static_cast<std::uint32_t>(packed_.size());
  }

  PackedArray<Slot> packed_;
  /// buckets_[b]: the first packed slot whose mixed key's top `bucket_bits_` bits are at least b.
  std::vector<std::uint32_t> buckets_;
  unsigned bucket_bits_ = 0;
  boost::unordered_flat_map<IdKey, V, KeyHash, std::equal_to<IdKey>, BlockAllocator<std::pair<const IdKey, V>>> recent_;
  std::unordered_map<std::string, V> texts_;
};

/// The value of an id set.
struct Present {};

}  // namespace mirvak::kernel::engine
