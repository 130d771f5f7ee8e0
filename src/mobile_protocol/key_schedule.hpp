// The MLS key schedule: from the previous init secret, the commit secret and the PSK secret to the
// joiner, welcome and epoch secrets and everything derived from the epoch secret.
#pragma once

#include <cstddef>
#include <string_view>

#include "mobile_protocol/aead.hpp"
#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"
#include "mobile_protocol/group_context.hpp"

namespace mirvak::mobile_protocol {

/// The secrets of one epoch. The epoch secret itself is wiped as soon as these are derived.
struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;  // the init secret of the next epoch
};

/// The PSK secret when no pre-shared key is used: Nh zero bytes.
[[nodiscard]] SecretBytes zero_psk_secret();

/// Members advancing an epoch: joiner = ExpandWithLabel(Extract(init_secret, commit_secret), "joiner", ctx).
[[nodiscard]] Result<EpochSecrets> derive_epoch_secrets(ByteView previous_init_secret, ByteView commit_secret,
                                                        ByteView psk_secret, const GroupContext& context);
/// Joiners, who learn the joiner secret from a Welcome.
[[nodiscard]] Result<EpochSecrets> derive_epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                                                    const GroupContext& context);

/// The welcome secret alone (a joiner needs it before it can read the GroupContext).
[[nodiscard]] SecretBytes derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret);

/// Key and nonce that protect a Welcome's GroupInfo.
[[nodiscard]] AeadKeyNonce welcome_key_nonce(ByteView welcome_secret);

/// MLS-Exporter(label, context, length).
[[nodiscard]] Result<SecretBytes> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                                               std::size_t length);

/// The public key joiners by external commit encrypt to.
[[nodiscard]] Bytes external_public_key(ByteView external_secret);

}  // namespace mirvak::mobile_protocol
