// The OS secret store client: secrets under a service name and an account name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace tamrix::secret {

// Set, get and delete a secret by (service, account). Implementations are safe to call from
// several threads.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // Succeeds when the store works on this machine right now (it can write, read back and delete
  // an item); the error says why not. Never blocks for much longer than its deadline.
  virtual errs::Result<void> Probe() = 0;
  // Stores the secret, replacing an existing one.
  virtual errs::Result<void> Set(std::string_view service, std::string_view account,
                                 std::string_view secret) = 0;
  // The secret, or nullopt when there is no such item.
  virtual errs::Result<std::optional<std::string>> Get(std::string_view service,
                                                       std::string_view account) = 0;
  // Removes the item; true when one was removed, false when there was none.
  virtual errs::Result<bool> Delete(std::string_view service, std::string_view account) = 0;
  // A short name of the backend, for diagnostics.
  virtual std::string Name() const = 0;
};

// Limits of the freedesktop Secret Service client.
struct SecretServiceTimeouts {
  std::chrono::milliseconds probe{2500};  // the whole probe
  std::chrono::milliseconds call{10000};  // one Set, Get or Delete after a passed probe
};

// The freedesktop Secret Service over the user's D-Bus session, through libsecret loaded on first
// use. Items go to the default collection with only the attributes "service" and "username",
// the label "Password for '<account>' on '<service>'" and the content type
// "text/plain; charset=utf8". A call that outlives its deadline is abandoned (never cancelled,
// so a pending unlock prompt is left alone) and reported as an error.
// A stop request ends a pending call at once with errs::error::canceled() (the call itself is
// abandoned, as at a deadline).
std::shared_ptr<Keyring> NewSecretServiceKeyring(SecretServiceTimeouts timeouts = {},
                                                 std::stop_token stop = {});

// Whether a session bus can be reached without starting one: DBUS_SESSION_BUS_ADDRESS names a
// transport other than autolaunch, or $XDG_RUNTIME_DIR/bus is a socket (the variable is then set
// to it so that no library falls back to autolaunching a bus). Touches no D-Bus library.
bool SessionBusConfigured();

}  // namespace tamrix::secret
