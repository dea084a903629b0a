// glib names a member "signals", which Qt defines as a macro: glib comes first.
#include <libsecret/secret.h>

#include "program/foundation/SecretStore.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace skv {

namespace {

const SecretSchema* SkyvaneSchema() {
    // Static, so the pointer stays valid for workers that outlive their caller. "setting" is the
    // one lookup attribute, and the entry with a null name ends the list.
    static const SecretSchema schema = {
        "com.corvantis.Skyvane.Password",
        SECRET_SCHEMA_NONE,
        {{"setting", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

// A keyring can block on an unlock prompt: every call runs on a worker with a bounded wait,
// and a call that does not answer in time counts as a failure.
constexpr auto kSecretTimeout = std::chrono::seconds(3);

// The detached worker may still run after the timeout, so it shares ownership of the task, and `f`
// must capture by value, not refer to the caller's locals. A future from a packaged_task does not
// wait in its destructor, as one from std::async would, so the timeout really bounds the caller.
// An empty result means only that no answer came in time: the call may still complete later.
template <typename F> auto Bounded(F f) -> std::optional<decltype(f())> {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(kSecretTimeout) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

class TLibSecretStore final : public TSecretStore {
public:
    bool Persistent() const override { return true; }

    std::optional<QString> Load(const QString& name) override {
        std::string key = name.toStdString();
        // Two layers of optional: the outer is empty on a timeout, the inner on a keyring error. A
        // name with no entry is neither: the lookup gives null without an error, and the result is
        // an empty string.
        auto got = Bounded([key]() -> std::optional<std::string> {
            GError* error = nullptr;
            gchar* pw = secret_password_lookup_sync(SkyvaneSchema(), nullptr, &error, "setting",
                                                    key.c_str(), nullptr);
            if (error) {
                g_error_free(error);
                return std::nullopt;
            }
            std::string out = pw ? pw : "";
            if (pw)
                secret_password_free(pw);
            return out;
        });
        if (!got || !*got)
            return std::nullopt;
        return QString::fromStdString(**got);
    }

    bool Store(const QString& name, const QString& secret) override {
        std::string key = name.toStdString();
        std::string value = secret.toStdString();
        auto ok = Bounded([key, value]() {
            GError* error = nullptr;
            gboolean done;
            // An empty secret removes the entry. Clearing reports false when nothing matched, so
            // false without an error still counts as done.
            if (value.empty())
                done = secret_password_clear_sync(SkyvaneSchema(), nullptr, &error, "setting",
                                                  key.c_str(), nullptr) ||
                       !error;
            else
                done = secret_password_store_sync(SkyvaneSchema(), SECRET_COLLECTION_DEFAULT,
                                                  "Skyvane SMTP password", value.c_str(), nullptr,
                                                  &error, "setting", key.c_str(), nullptr);
            if (error)
                g_error_free(error);
            return bool(done);
        });
        return ok && *ok;
    }
};

// Probes once whether a Secret Service answers on the session bus.
bool SecretServiceReachable() {
    // Without a bus address the answer is no at once, with no worker and no wait.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        return false;
    auto ok = Bounded([]() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error)
            g_error_free(error);
        if (!service)
            return false;
        g_object_unref(service);
        return true;
    });
    return ok && *ok;
}

TSecretStore* gOverride = nullptr;

} // namespace

std::optional<QString> TSessionSecretStore::Load(const QString& name) {
    auto it = FSecrets.find(name);
    if (it == FSecrets.end())
        return std::nullopt;
    return it->second;
}

bool TSessionSecretStore::Store(const QString& name, const QString& secret) {
    FSecrets[name] = secret;
    return true;
}

TSecretStore& SecretStore() {
    if (gOverride)
        return *gOverride;
    // Decided once, on the first call made without an override, which may wait up to three
    // seconds; the choice then holds for the rest of the process.
    static std::unique_ptr<TSecretStore> store =
        SecretServiceReachable() ? std::unique_ptr<TSecretStore>(new TLibSecretStore)
                                 : std::unique_ptr<TSecretStore>(new TSessionSecretStore);
    return *store;
}

// The store is not owned here: the caller keeps it alive while it is set. Null brings back the
// store that SecretStore() chooses itself.
void SetSecretStore(TSecretStore* store) {
    gOverride = store;
}

} // namespace skv
