#include <keyutils.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/kernel_keyring.h"

namespace quorvane {

namespace {

constexpr const char* kKeyType = "user";

Error keyringError(const char* what, int code) {
  return systemError(std::string("llavero del núcleo: ") + what, code);
}

// keyctl_read_alloc's buffer, freed with free().
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

class KernelKeyringStore final : public CredentialStore {
 public:
  explicit KernelKeyringStore(std::string scope) : scope_(std::move(scope)) {}

  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    auto ring = persistentRing();
    if (!ring) return fail(ring.error());
    auto key = find(*ring, service, account);
    if (!key) return fail(key.error());
    if (!*key) return std::optional<std::string>();
    void* bytes = nullptr;
    const long length = keyctl_read_alloc(**key, &bytes);
    if (length < 0) return fail(keyringError("leer", errno));
    std::unique_ptr<void, FreeDeleter> owned(bytes);
    return std::optional<std::string>(std::string(static_cast<const char*>(bytes), static_cast<size_t>(length)));
  }

  Status write(const std::string& service, const std::string& account, std::string_view secret) override {
    if (auto refused = checkSecretSize(secret)) return fail(*refused);
    auto ring = persistentRing();
    if (!ring) return fail(ring.error());
    // add_key replaces the payload of a key of the same type and name in that keyring.
    const key_serial_t key = add_key(kKeyType, name(service, account).c_str(), secret.data(), secret.size(), *ring);
    if (key < 0) return fail(keyringError("guardar", errno));
    // The key is the user's alone: possessors (this user's processes that reach the persistent
    // keyring) may use it; nobody else may even see it.
    if (keyctl_setperm(key, KEY_POS_ALL | KEY_USR_VIEW) < 0) {
      const int code = errno;
      (void)keyctl_invalidate(key);
      return fail(keyringError("proteger", code));
    }
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    auto ring = persistentRing();
    if (!ring) return fail(ring.error());
    auto key = find(*ring, service, account);
    if (!key) return fail(key.error());
    if (!*key) return {};
    if (keyctl_invalidate(**key) < 0 && keyctl_unlink(**key, *ring) < 0) return fail(keyringError("borrar", errno));
    return {};
  }

 private:
  // The user's persistent keyring, linked into this process's keyring so that the process
  // possesses it (and the keys in it) for as long as it runs. Each call also restarts the
  // kernel's expiry of that keyring.
  static Result<key_serial_t> persistentRing() {
    const long ring = keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_PROCESS_KEYRING);
    if (ring < 0) return fail(keyringError("abrir", errno));
    return static_cast<key_serial_t>(ring);
  }

  // The entry's key; none when there is none.
  Result<std::optional<key_serial_t>> find(key_serial_t ring, const std::string& service,
                                           const std::string& account) const {
    const long key = keyctl_search(ring, kKeyType, name(service, account).c_str(), 0);
    if (key >= 0) return std::optional<key_serial_t>(static_cast<key_serial_t>(key));
    // A key that expired or was revoked is as good as none.
    if (errno == ENOKEY || errno == EKEYEXPIRED || errno == EKEYREVOKED) return std::optional<key_serial_t>();
    return fail(keyringError("buscar", errno));
  }

  [[nodiscard]] std::string name(const std::string& service, const std::string& account) const {
    return "quorvane:" + service + ":" + account + ":" + scope_;
  }

  const std::string scope_;
};

}  // namespace

std::unique_ptr<CredentialStore> kernelKeyringStore(std::string scope) {
  return std::make_unique<KernelKeyringStore>(std::move(scope));
}

}  // namespace quorvane
