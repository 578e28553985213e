/*
 * Keeps one secret in a JSON file, its bytes as Base64. Reading and removing parse the file first
 * and act only when both service and account match its entry; writing skips that and replaces the
 * whole file. Nothing is cached, so each call works on the file as it then stands.
 */
#include "platform/credential_file.h"

#include "base/digest.h"
#include "base/json.h"

namespace quorvane {

namespace {

struct Entry {
  std::string service;
  std::string account;
  std::string secret;
};

// An unreadable file, text that is not a JSON object and a secret that fails to decode all give
// none, which callers treat as no entry, not as an error.
std::optional<Entry> readEntry(const std::filesystem::path& file) {
  auto text = readWhole(file);
  if (!text) return std::nullopt;
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // A missing or non-string member reads as empty text instead of rejecting the entry.
  const auto member = [&](const char* key) -> std::string {
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Secrets are bytes; JSON text holds UTF-8 only.
  auto secret = decodeBase64(member("secret"));
  if (!secret) return std::nullopt;
  return Entry{member("service"), member("account"), std::move(*secret)};
}

class CredentialFileStore final : public CredentialStore {
 public:
  explicit CredentialFileStore(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    std::optional<Entry> entry = readEntry(file_);
    if (!entry || entry->service != service || entry->account != account) return std::optional<std::string>();
    return std::optional<std::string>(std::move(entry->secret));
  }

  Status write(const std::string& service, const std::string& account, std::string_view secret) override {
    // The limit counts raw bytes, before Base64 lengthens them by about a third.
    if (auto refused = checkSecretSize(secret)) return fail(*refused);
    Json entry = {{"service", service}, {"account", account}, {"secret", encodeBase64(secret)}};
    return writeFileAtomic(file_, entry.dump(2) + "\n", 0600);
  }

  Status remove(const std::string& service, const std::string& account) override {
    std::optional<Entry> entry = readEntry(file_);
    if (!entry || entry->service != service || entry->account != account) return {};
    std::error_code ec;
    // A file that vanished since the read sets no error, so removal still succeeds.
    std::filesystem::remove(file_, ec);
    if (ec) return fail(systemError("borrar " + file_.string(), ec.value()));
    return {};
  }

 private:
  const std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<CredentialStore> credentialFileStore(std::filesystem::path file) {
  return std::make_unique<CredentialFileStore>(std::move(file));
}

}  // namespace quorvane
