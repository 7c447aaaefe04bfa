// Linux protect/unprotect: AES-256-GCM (libgcrypt) under a random per-user key that lives in the user's
// Secret Service keyring (libsecret).
//
// Blob layout, which is the whole content of the token file:
//
//   offset  length   content
//   0       1        format version, 1
//   1       12       GCM nonce, fresh random bytes for every protect
//   13      n        ciphertext of the n plain bytes
//   13 + n  16       GCM tag; the version byte is authenticated as additional data
//
// The key: 32 random bytes, kept as 64 lowercase hexadecimal digits (content type text/plain, so that the
// desktop's keyring tools can show and back it up) in one item of the schema "com.tessary.Tech.TokenKey"
// with the attribute purpose = "token-file", created in the user's default collection.
//
// Rules that keep a stored token from being orphaned or a start-up from stalling:
// - "No key item at all" and "a key item we cannot read" are different answers. Only the first lets
//   protect mint a new key; a locked keyring that nobody can unlock makes both operations fail.
// - Nothing here ever shows or waits for a keyring prompt: a prompt that the keyring asks for is
//   dismissed and the operation fails. Every keyring exchange also runs under one deadline.
// - Nothing is kept between operations: each one opens its own service proxy (never libsecret's shared
//   one) and lets go of it, so that the session connection is dropped again and a keyring that was
//   restarted in the meantime is found anew.
#include <gcrypt.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "gcrypt_setup.h"
#include "platform/platform.h"

namespace {

constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kHeaderBytes = 1 + kNonceBytes;
// Long enough for a keyring that is being started on demand, short enough that a wedged one does not
// hold up the host's start-up noticeably.
constexpr auto kKeyringDeadline = std::chrono::seconds(5);

const char* const kItemLabel = "Tessary technician sign-in key";
const char* const kPurpose = "token-file";

const SecretSchema* keySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.tessary.Tech.TokenKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// ---- small owners for GLib objects ------------------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() { g_clear_error(&error); }
  GError** out() {
    g_clear_error(&error);
    return &error;
  }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Attributes {
  GHashTable* table = secret_attributes_build(keySchema(), "purpose", kPurpose, nullptr);
  ~Attributes() { g_hash_table_unref(table); }
};

// Key bytes and their text form are wiped when they go out of scope.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  Secret(Secret&& o) noexcept : bytes(std::move(o.bytes)) { o.bytes.clear(); }
  Secret& operator=(Secret&&) = delete;
  ~Secret() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// ---- a service that never prompts -------------------------------------------------------------------
// libsecret hands every prompt that the keyring asks for (unlocking a collection, creating one) to these
// class functions. The host has no way to answer one (there may be no display at all), and waiting for
// it would stall the caller, so the prompt is dismissed and the operation fails at once.

struct NoPromptService {
  SecretService parent;
};
struct NoPromptServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(NoPromptService, no_prompt_service, SECRET_TYPE_SERVICE)

void dismissPrompt(SecretPrompt* prompt) {
  // Dismissing lets the keyring forget the pending prompt now rather than when we disconnect.
  GVariant* r = g_dbus_proxy_call_sync(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       1000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

void setPromptRefused(GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                      "the keyring asks for a prompt, which this program never shows");
}

GVariant* refusePromptSync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*,
                           GError** error) {
  dismissPrompt(prompt);
  setPromptRefused(error);
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType*,
                       GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
  dismissPrompt(prompt);
  GTask* task = g_task_new(self, cancellable, callback, userData);
  GError* error = nullptr;
  setPromptRefused(&error);
  g_task_return_error(task, error);
  g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void no_prompt_service_class_init(NoPromptServiceClass* klass) {
  klass->parent_class.prompt_sync = refusePromptSync;
  klass->parent_class.prompt_async = refusePromptAsync;
  klass->parent_class.prompt_finish = refusePromptFinish;
}

void no_prompt_service_init(NoPromptService*) {}

// ---- one bounded exchange with the keyring ----------------------------------------------------------

// Everything one protect or unprotect needs from the keyring: a private main context (so that whatever
// GDBus dispatches to us is drained here and not left on the process's default context), a cancellable
// that a watchdog raises at the deadline, and the service proxy.
class Keyring {
 public:
  Keyring() : context_(g_main_context_new()), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kKeyringDeadline, [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }

  ~Keyring() {
    service_.reset();
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancel_);
  }

  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // Connects to the session bus and opens a session with the Secret Service there. False when there is
  // no session bus or nothing on it answers as the Secret Service.
  bool open() {
    ErrorHolder err;
    service_.reset(secret_service_open_sync(no_prompt_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                            cancel_, err.out()));
    if (!service_) return false;
    // GLib's shared session connection ends the whole process when the bus goes away; a keyring that
    // leaves must cost us the stored token at most.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get())), FALSE);
    return true;
  }

  // The keys of every key item, oldest item first; items in locked collections are unlocked when that
  // needs no prompt. An empty list means that no key item exists anywhere in the keyring. nullopt means
  // that the keyring could not be asked, or that key items exist and none of them could be read (locked,
  // malformed): the caller must not take that for "no key".
  std::optional<std::vector<Secret>> keys() {
    ErrorHolder err;
    Attributes attrs;
    ItemList found;
    found.items = secret_service_search_sync(service_.get(), keySchema(), attrs.table, SECRET_SEARCH_ALL,
                                             cancel_, err.out());
    if (err.error) return std::nullopt;
    if (!found.items) return std::vector<Secret>{};

    std::vector<SecretItem*> items;
    for (GList* l = found.items; l; l = l->next) items.push_back(static_cast<SecretItem*>(l->data));
    std::stable_sort(items.begin(), items.end(), [](SecretItem* a, SecretItem* b) {
      return secret_item_get_created(a) < secret_item_get_created(b);
    });

    GList* locked = nullptr;
    for (SecretItem* item : items)
      if (secret_item_get_locked(item)) locked = g_list_append(locked, item);
    GList* nowUnlocked = nullptr;
    if (locked) {
      // Fails without unlocking anything when the keyring wants its password typed in.
      secret_service_unlock_sync(service_.get(), locked, cancel_, &nowUnlocked, err.out());
      g_list_free(locked);
    }
    auto readable = [&](SecretItem* item) {
      if (!secret_item_get_locked(item)) return true;
      for (GList* l = nowUnlocked; l; l = l->next)
        if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)),
                      g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))) == 0)
          return true;
      return false;
    };
    GList* toLoad = nullptr;
    for (SecretItem* item : items)
      if (readable(item)) toLoad = g_list_append(toLoad, item);
    g_list_free_full(nowUnlocked, g_object_unref);
    if (!toLoad) return std::nullopt;  // key items exist, and every one of them is locked

    bool loaded = secret_item_load_secrets_sync(toLoad, cancel_, err.out());
    std::vector<Secret> out;
    if (loaded) {
      for (GList* l = toLoad; l; l = l->next) {
        SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(l->data));
        if (!value) continue;
        gsize length = 0;
        const gchar* text = secret_value_get(value, &length);
        if (auto key = keyFromText(std::string_view(text, length))) out.push_back(std::move(*key));
        secret_value_unref(value);
      }
    }
    g_list_free(toLoad);
    if (out.empty()) return std::nullopt;
    return out;
  }

  // Creates a new random key in the default collection; nullopt when there is no default collection,
  // when it is locked and cannot be unlocked without a prompt, or when the keyring refuses.
  std::optional<Secret> createKey() {
    Secret key(std::string(kKeyBytes, '\0'));
    if (!platform::secureRandom(key.bytes.data(), key.bytes.size())) return std::nullopt;

    ErrorHolder err;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel_, err.out()));
    if (!collection) return std::nullopt;
    if (secret_collection_get_locked(collection.get())) {
      GList* objects = g_list_append(nullptr, collection.get());
      int n = secret_service_unlock_sync(service_.get(), objects, cancel_, nullptr, err.out());
      g_list_free(objects);
      if (n < 1) return std::nullopt;
    }

    Secret text(hex(key.bytes));
    SecretValue* value = secret_value_new(text.bytes.data(), static_cast<gssize>(text.bytes.size()),
                                          "text/plain");
    Attributes attrs;
    GPtr<SecretItem> item(secret_item_create_sync(collection.get(), keySchema(), attrs.table, kItemLabel,
                                                  value, SECRET_ITEM_CREATE_NONE, cancel_, err.out()));
    secret_value_unref(value);
    if (!item) return std::nullopt;
    return key;
  }

 private:
  static std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  static std::optional<Secret> keyFromText(std::string_view text) {
    if (text.size() != kKeyBytes * 2) return std::nullopt;
    Secret key(std::string(kKeyBytes, '\0'));
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
      int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      key.bytes[i] = static_cast<char>(hi << 4 | lo);
    }
    return key;
  }

  GMainContext* context_;
  GCancellable* cancel_;
  GPtr<SecretService> service_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// Two threads of this process asking at once must not both find "no key" and mint two.
std::mutex keyringMu;

// ---- AES-256-GCM --------------------------------------------------------------------------------------

struct Cipher {
  gcry_cipher_hd_t h = nullptr;
  ~Cipher() {
    if (h) gcry_cipher_close(h);
  }
  bool start(const Secret& key, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen) {
    return gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) == 0 &&
           gcry_cipher_setkey(h, key.bytes.data(), key.bytes.size()) == 0 &&
           gcry_cipher_setiv(h, nonce, kNonceBytes) == 0 && gcry_cipher_authenticate(h, aad, aadLen) == 0;
  }
};

std::optional<std::string> sealBlob(const Secret& key, std::string_view plain) {
  std::string blob(kHeaderBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kVersion;
  if (!platform::secureRandom(out + 1, kNonceBytes)) return std::nullopt;
  Cipher c;
  if (!c.start(key, out + 1, out, 1)) return std::nullopt;
  if (gcry_cipher_encrypt(c.h, out + kHeaderBytes, plain.size(), plain.data(), plain.size()) != 0)
    return std::nullopt;
  if (gcry_cipher_gettag(c.h, out + kHeaderBytes + plain.size(), kTagBytes) != 0) return std::nullopt;
  return blob;
}

std::optional<std::string> openBlob(const Secret& key, std::string_view blob) {
  auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  std::size_t n = blob.size() - kHeaderBytes - kTagBytes;
  std::string plain(n, '\0');
  Cipher c;
  if (!c.start(key, in + 1, in, 1)) return std::nullopt;
  if (gcry_cipher_decrypt(c.h, plain.data(), n, in + kHeaderBytes, n) != 0 ||
      gcry_cipher_checktag(c.h, in + kHeaderBytes + n, kTagBytes) != 0) {
    explicit_bzero(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

bool wellFormed(std::string_view blob) {
  return blob.size() >= kHeaderBytes + kTagBytes && static_cast<unsigned char>(blob[0]) == kVersion;
}

}  // namespace

namespace platform {

std::optional<std::string> protect(std::string_view plain) {
  if (!startGcrypt()) return std::nullopt;
  std::lock_guard lock(keyringMu);
  Keyring keyring;
  if (!keyring.open()) return std::nullopt;
  auto keys = keyring.keys();
  if (!keys) return std::nullopt;  // a key exists that we cannot read: never replace it
  if (keys->empty()) {
    auto fresh = keyring.createKey();
    if (!fresh) return std::nullopt;
    keys->push_back(std::move(*fresh));
  }
  return sealBlob(keys->front(), plain);
}

std::optional<std::string> unprotect(std::string_view blob) {
  if (!startGcrypt() || !wellFormed(blob)) return std::nullopt;
  std::lock_guard lock(keyringMu);
  Keyring keyring;
  if (!keyring.open()) return std::nullopt;
  auto keys = keyring.keys();
  if (!keys) return std::nullopt;
  // More than one key item appears when two processes minted at the same moment; the blob may be under
  // any of them.
  for (const Secret& key : *keys)
    if (auto plain = openBlob(key, blob)) return plain;
  return std::nullopt;
}

}  // namespace platform
