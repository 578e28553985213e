// Where the command line keeps the session: the Secret Service as the window does, else the
// kernel's persistent keyring (a server, an SSH session: no Secret Service to reach), else, only
// where the player asked for it at sign-in, a file readable by the user alone. Later commands
// find it wherever it went, in the same order.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace quorvane::cli {

// Whether the plain file may take a new session (login --store-token-in-file). It is always read
// and always cleared on sign-out.
enum class FileWrites { refused, allowed };

class SessionStore final : public CredentialStore {
 public:
  struct Place {
    std::unique_ptr<CredentialStore> store;
    bool takesNew = true;  // false: read and cleared, never written
  };
  explicit SessionStore(std::vector<Place> places);

  // The read order: the first place holding an entry answers. A place that fails (no Secret
  // Service on the bus, a keyring the system refuses) is passed over; only when every place
  // failed is the read a failure.
  [[nodiscard]] Result<std::optional<std::string>> read(const std::string& service,
                                                        const std::string& account) override;
  // The first place that takes it, in the same order; the entry is then cleared from the others,
  // so that no older session is read before it. Every place's refusal together is the failure.
  [[nodiscard]] Status write(const std::string& service, const std::string& account, std::string_view secret) override;
  // Cleared everywhere; a failure only when no place could clear it.
  [[nodiscard]] Status remove(const std::string& service, const std::string& account) override;

  // The outcome of the last write: the sign-in's caller learns whether the session was kept.
  [[nodiscard]] Status lastWrite() const;

 private:
  std::vector<Place> places_;
  mutable std::mutex mu_;
  Status lastWrite_;
};

// The command line's places, for the configuration folder `configDir`.
[[nodiscard]] std::unique_ptr<SessionStore> commandLineSessionStore(const std::filesystem::path& configDir,
                                                                    FileWrites file);

// The plain file's path in the configuration folder.
[[nodiscard]] std::filesystem::path sessionFile(const std::filesystem::path& configDir);

}  // namespace quorvane::cli
