// MlsEndpoint: argument bounds, the lock, the storage mirror of the group, and error kinds.
#include "mobile_protocol/endpoint.hpp"

#include <exception>

#include "mobile_protocol/private_message.hpp"
#include "mobile_protocol/snapshot.hpp"

namespace mirvak::mobile_protocol {
namespace {

// Keeps the current group both as a live object and as a serialized storage entry, and updates the
// two together under the endpoint's lock. create and restore build an endpoint; creating a group,
// sealing and opening then change the live group and call store_group, and export_state takes its
// entries from the storage. An exception that escapes while the lock is held sets a poison flag,
// after which the operations that check it answer UnusableState.
const Bytes kSignerPrefix = {'s', 'i', 'g', 'n', 'e', 'r', '/'};
const Bytes kGroupPrefix = {'g', 'r', 'o', 'u', 'p', '/'};

Bytes prefixed(const Bytes& prefix, ByteView rest) {
  // The key is the prefix followed directly by raw bytes, such as "group/" and then the group id.
  Bytes key = prefix;
  key.insert(key.end(), rest.begin(), rest.end());
  return key;
}

// Empty text counts as blank too, since the search then finds nothing.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

bool message_size_ok(ByteView bytes) { return !bytes.empty() && bytes.size() <= kMaxMessageBytes; }

std::unexpected<MlsEndpointError> error(MlsEndpointError kind) { return std::unexpected(kind); }

// Marks a poison flag when an exception leaves the scope that holds a lock, as a thread that fails
// while holding a lock leaves the state it guards unknown.
class PoisonOnUnwind {
 public:
  // Remembers how many exceptions were already in flight, so a guard created during another unwind
  // reacts only to a new one.
  explicit PoisonOnUnwind(std::atomic<bool>& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) flag_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  std::atomic<bool>& flag_;
  int exceptions_;
};

}  // namespace

EndpointResult<std::optional<Bytes>> KeyValueStorage::read(const Bytes& key) const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return error(MlsEndpointError::UnusableState);
  auto it = entries_.find(key);
  // A missing key is a success that holds no value, which callers can tell from a poisoned
  // storage.
  if (it == entries_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

EndpointResult<void> KeyValueStorage::write(Bytes key, Bytes value) {
  std::unique_lock lock(mutex_);
  // Declared after the lock, so it is destroyed first and sets the flag while the mutex is still
  // held.
  PoisonOnUnwind guard(poisoned_);
  if (poisoned_) return error(MlsEndpointError::UnusableState);
  auto [it, inserted] = entries_.try_emplace(std::move(key));
  // The old value may be a seed or a group state, so it is wiped before its memory is given up. A
  // new key starts with an empty value and needs no wipe.
  if (!inserted) wipe(it->second);
  it->second = std::move(value);
  return {};
}

EndpointResult<void> KeyValueStorage::erase(const Bytes& key) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return error(MlsEndpointError::UnusableState);
  auto it = entries_.find(key);
  // Erasing a key that does not exist succeeds and changes nothing.
  if (it != entries_.end()) {
    wipe(it->second);
    entries_.erase(it);
  }
  return {};
}

EndpointResult<KeyValueStorage::Entries> KeyValueStorage::entries() const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return error(MlsEndpointError::UnusableState);
  // Returns a full copy, signing seed included, which the caller has to wipe; export_state does so
  // after writing its snapshot.
  return entries_;
}

EndpointResult<void> KeyValueStorage::refill(Entries entries) {
  std::unique_lock lock(mutex_);
  PoisonOnUnwind guard(poisoned_);
  if (poisoned_) return error(MlsEndpointError::UnusableState);
  // Merges into what is there: equal keys are overwritten and others stay. restore calls it on a
  // new endpoint.
  for (auto& [key, value] : entries) entries_.insert_or_assign(key, std::move(value));
  return {};
}

// Holds the endpoint's mutex for one operation. It does not refuse a poisoned endpoint by itself,
// so the operation must ask poisoned().
class MlsEndpoint::Locked {
 public:
  explicit Locked(MlsEndpoint& endpoint)
      : lock_(endpoint.mutex_), poison_(endpoint.poisoned_), flag_(endpoint.poisoned_) {}
  [[nodiscard]] bool poisoned() const { return flag_; }

 private:
  // Member order matters: the guard after it is destroyed first, so poisoning happens before the
  // mutex is released.
  std::unique_lock<std::mutex> lock_;
  PoisonOnUnwind poison_;
  std::atomic<bool>& flag_;
};

// The credential copies the member identity_, as the parameter has been moved from by then.
// Members are initialised in declaration order, so identity_ must be declared before credential_.
MlsEndpoint::MlsEndpoint(Bytes identity, SignatureKeyPair signer)
    : identity_(std::move(identity)), signer_(std::move(signer)), credential_{kBasicCredential, identity_, {}} {}

MlsEndpoint::~MlsEndpoint() = default;

EndpointResult<std::unique_ptr<MlsEndpoint>> MlsEndpoint::create(std::string_view identity) {
  // The limit counts bytes, not characters.
  if (identity.size() > kMaxIdentityBytes || is_blank(identity)) return error(MlsEndpointError::InvalidInput);
  std::unique_ptr<MlsEndpoint> endpoint(new MlsEndpoint(to_bytes(as_bytes(identity)), generate_signature_key_pair()));
  // restore finds the seed under this same key, built from the public key.
  if (!endpoint->storage_.write(prefixed(kSignerPrefix, endpoint->signer_.public_key),
                                to_bytes(endpoint->signer_.seed()))) {
    return error(MlsEndpointError::CryptoFailure);
  }
  auto key_package = make_key_package(endpoint->credential_, endpoint->signer_);
  if (!key_package) return error(MlsEndpointError::CryptoFailure);
  endpoint->key_package_ = std::move(*key_package);
  return endpoint;
}

EndpointResult<std::unique_ptr<MlsEndpoint>> MlsEndpoint::restore(ByteView snapshot_bytes) {
  auto snapshot = read_snapshot(snapshot_bytes);
  if (!snapshot) return error(MlsEndpointError::InvalidInput);
  KeyValueStorage::Entries entries;
  // If a key occurs twice in the snapshot, the later entry wins.
  for (auto& [key, value] : snapshot->storage) entries.insert_or_assign(std::move(key), std::move(value));

  // The key pair is rebuilt from the stored seed and must give the public key the snapshot names.
  // A missing seed or a mismatch rejects the snapshot.
  auto seed_it = entries.find(prefixed(kSignerPrefix, snapshot->signer_public));
  if (seed_it == entries.end()) return error(MlsEndpointError::InvalidInput);
  auto signer = signature_key_pair_from_private(seed_it->second);
  if (!signer || signer->public_key != snapshot->signer_public) return error(MlsEndpointError::InvalidInput);

  std::unique_ptr<MlsEndpoint> endpoint(new MlsEndpoint(std::move(snapshot->identity), std::move(*signer)));
  if (!endpoint->storage_.refill(std::move(entries))) return error(MlsEndpointError::UnusableState);
  if (snapshot->group_id) {
    auto stored = endpoint->storage_.read(prefixed(kGroupPrefix, *snapshot->group_id));
    if (!stored) return error(MlsEndpointError::InvalidInput);
    // A group id without a stored entry is not an error: the endpoint comes back without a group.
    if (*stored) {
      auto state = GroupState::deserialize(**stored);
      wipe(**stored);
      // The state must name the same group as the key it was stored under.
      if (!state || state->context.group_id != *snapshot->group_id) return error(MlsEndpointError::InvalidInput);
      endpoint->group_ = std::move(*state);
    }
  }
  return endpoint;
}

// Needs a group to be present and the endpoint's lock to be held by the caller. The storage takes
// its own lock inside write.
EndpointResult<void> MlsEndpoint::store_group() {
  SecretBytes state = group_->serialize();
  return storage_.write(prefixed(kGroupPrefix, group_->context.group_id), to_bytes(state));
}

EndpointResult<MlsEndpoint::CreatedGroup> MlsEndpoint::create_group_with_peer(ByteView member_key_package) {
  // Needs no endpoint state, so it runs before the lock is taken.
  if (!message_size_ok(member_key_package)) return error(MlsEndpointError::InvalidInput);
  Locked locked(*this);
  if (locked.poisoned()) return error(MlsEndpointError::UnusableState);

  // Interop: a peer may send its key package bare or wrapped in an MLSMessage; both are taken.
  auto received = read_key_package_message(member_key_package);
  if (!received || !validate_key_package(received->key_package, unix_now_seconds())) {
    return error(MlsEndpointError::InvalidInput);
  }
  // The peer is another member: a package under this endpoint's own signature key is no peer.
  if (received->key_package.leaf_node.signature_key == signer_.public_key) return error(MlsEndpointError::InvalidInput);
  // Each group gets a leaf of its own, so no encryption key serves two groups.
  auto own_leaf = make_key_package_leaf(credential_, signer_);
  if (!own_leaf) return error(MlsEndpointError::CryptoFailure);
  auto created = create_two_member_group(*own_leaf, signer_, *received);
  if (!created) return error(MlsEndpointError::CryptoFailure);

  // Up to here nothing has changed, so an earlier error leaves the old group in use. Its entry
  // must go before group_ is replaced, because the key is built from the old group id.
  if (group_) {
    if (!storage_.erase(prefixed(kGroupPrefix, group_->context.group_id)))
      return error(MlsEndpointError::UnusableState);
  }
  group_ = std::move(created->state);
  if (auto stored = store_group(); !stored) return error(stored.error());
  return CreatedGroup{std::move(created->welcome), received->key_package.leaf_node.signature_key};
}

EndpointResult<Bytes> MlsEndpoint::create_group(ByteView member_key_package) {
  auto created = create_group_with_peer(member_key_package);
  if (!created) return std::unexpected(created.error());
  return std::move(created->welcome);
}

EndpointResult<Bytes> MlsEndpoint::seal(ByteView plaintext) {
  if (!message_size_ok(plaintext)) return error(MlsEndpointError::InvalidInput);
  Locked locked(*this);
  if (locked.poisoned() || !group_) return error(MlsEndpointError::UnusableState);
  // The result is not checked until the state is stored, so a storage error takes precedence over
  // a sealing error.
  auto sealed = group_->seal(plaintext, signer_);
  // The sending ratchet has moved whether or not sealing went through; the storage follows it.
  if (auto stored = store_group(); !stored) return error(stored.error());
  if (!sealed) return error(MlsEndpointError::CryptoFailure);
  return std::move(*sealed);
}

EndpointResult<Bytes> MlsEndpoint::open(ByteView ciphertext) {
  if (!message_size_ok(ciphertext)) return error(MlsEndpointError::InvalidInput);
  Locked locked(*this);
  if (locked.poisoned()) return error(MlsEndpointError::UnusableState);
  // The envelope is decoded first just to sort the errors: malformed input is InvalidInput even
  // without a group, and only a well-formed message can go on to report a missing group or a
  // crypto failure.
  auto envelope = decode_mls_message(ciphertext);
  if (!envelope ||
      (envelope->wire_format != WireFormat::kPublicMessage && envelope->wire_format != WireFormat::kPrivateMessage)) {
    return error(MlsEndpointError::InvalidInput);
  }
  if (envelope->wire_format == WireFormat::kPrivateMessage && !decode_private_message(envelope->body)) {
    return error(MlsEndpointError::InvalidInput);
  }
  if (!group_) return error(MlsEndpointError::UnusableState);
  auto opened = group_->open(ciphertext);
  if (!opened) return error(MlsEndpointError::CryptoFailure);
  if (opened->kind != GroupState::Received::kApplication) return error(MlsEndpointError::InvalidInput);
  // The plaintext is handed out only once the changed state has been stored.
  if (auto stored = store_group(); !stored) return error(stored.error());
  return std::move(opened->plaintext);
}

EndpointResult<Bytes> MlsEndpoint::export_state() {
  Locked locked(*this);
  if (locked.poisoned()) return error(MlsEndpointError::UnusableState);
  auto entries = storage_.entries();
  if (!entries) return std::unexpected(entries.error());
  MlsEndpointSnapshot snapshot{identity_, signer_.public_key, {}, std::nullopt};
  snapshot.storage.reserve(entries->size());
  // Values are moved out of the private copy, so wiping the snapshot's entries below covers them.
  // Map keys are const and have to be copied.
  for (auto& [key, value] : *entries) snapshot.storage.emplace_back(key, std::move(value));
  if (group_) snapshot.group_id = group_->context.group_id;
  auto written = write_snapshot(snapshot);
  // Comes before the check of written, so the seed and group state are wiped on failure as well.
  for (auto& entry : snapshot.storage) wipe(entry.second);
  if (!written) return error(MlsEndpointError::CryptoFailure);
  return std::move(*written);
}

bool MlsEndpoint::has_group() {
  Locked locked(*this);
  return group_.has_value();
}

EndpointResult<Bytes> MlsEndpoint::epoch_authenticator() {
  Locked locked(*this);
  if (locked.poisoned() || !group_) return error(MlsEndpointError::UnusableState);
  // Copied while the lock is held, so the caller's bytes do not depend on later changes to the
  // group.
  return to_bytes(group_->epoch_authenticator);
}

}  // namespace mirvak::mobile_protocol
