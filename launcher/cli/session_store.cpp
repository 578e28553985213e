/*
 * Presents an ordered list of credential stores as a single one. Reading stops at the first place
 * that holds an entry, writing at the first that accepts it, and removal visits them all. A
 * place's error is collected rather than returned at once, and becomes the result only when
 * nothing else could answer.
 */
#include "cli/session_store.h"

#include "platform/credential_file.h"
#include "platform/kernel_keyring.h"

namespace quorvane::cli {

namespace {

// Every place's reason in one message, for the log.
Error allFailed(const std::vector<Error>& reasons) {
  std::string text;
  for (const Error& e : reasons) text += (text.empty() ? "" : "; ") + e.message();
  return {ErrorKind::other, text.empty() ? std::string("ningún almacén de credenciales") : text};
}

}  // namespace

SessionStore::SessionStore(std::vector<Place> places) : places_(std::move(places)) {}

Result<std::optional<std::string>> SessionStore::read(const std::string& service, const std::string& account) {
  std::vector<Error> reasons;
  for (Place& place : places_) {
    auto found = place.store->read(service, account);
    if (!found) {
      reasons.push_back(found.error());
      continue;
    }
    if (found->has_value()) return found;
  }
  // An empty answer is not a failure: with three places, two errors and one "no entry" give 2 !=
  // 3, so the caller sees no session. An empty list gives 0 == 0 and fails.
  if (reasons.size() == places_.size()) return fail(allFailed(reasons));
  return std::optional<std::string>();
}

Status SessionStore::write(const std::string& service, const std::string& account, std::string_view secret) {
  std::vector<Error> reasons;
  Status outcome;
  // The list's size stands for "no place yet"; any smaller value is the index that took the secret
  // and ends the loop.
  size_t taken = places_.size();
  for (size_t i = 0; i < places_.size() && taken == places_.size(); ++i) {
    if (!places_[i].takesNew) continue;
    if (auto stored = places_[i].store->write(service, account, secret); stored) {
      taken = i;
    } else {
      reasons.push_back(stored.error());
    }
  }
  if (taken == places_.size()) {
    outcome = fail(allFailed(reasons));
  } else {
    // Places with takesNew false are cleared too: a session left in the file goes once a keyring
    // holds the new one.
    for (size_t i = 0; i < places_.size(); ++i) {
      if (i != taken) (void)places_[i].store->remove(service, account);
    }
  }
  // The lock covers lastWrite_ alone; the stores are called outside it.
  std::lock_guard lock(mu_);
  lastWrite_ = outcome;
  return outcome;
}

Status SessionStore::remove(const std::string& service, const std::string& account) {
  std::vector<Error> reasons;
  for (Place& place : places_) {
    if (auto removed = place.store->remove(service, account); !removed) reasons.push_back(removed.error());
  }
  if (reasons.size() == places_.size()) return fail(allFailed(reasons));
  return {};
}

Status SessionStore::lastWrite() const {
  std::lock_guard lock(mu_);
  return lastWrite_;
}

std::filesystem::path sessionFile(const std::filesystem::path& configDir) {
  return configDir / "sesion.json";
}

std::unique_ptr<SessionStore> commandLineSessionStore(const std::filesystem::path& configDir, FileWrites file) {
  std::vector<SessionStore::Place> places;
  places.push_back({systemCredentialStore(), true});
  places.push_back({kernelKeyringStore(configDir.string()), true});
  places.push_back({credentialFileStore(sessionFile(configDir)), file == FileWrites::allowed});
  return std::make_unique<SessionStore>(std::move(places));
}

}  // namespace quorvane::cli
