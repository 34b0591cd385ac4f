#pragma once
// ServerAdministration: one opening of a server's administration console over the server's
// control connection: the role check, the short administration session that a fresh
// authenticator code unlocks (its token, its end on the server's clock and a stopwatch), the
// overview and the signed changes. The session is never renewed and lasts at most five
// minutes on the stopwatch and until the server's end on the server's clock. Memory only; the
// token never outlives the object or end(). Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

#include "app/organization/connection/organization_connections.h"
#include "base/strict_json.h"

namespace quorvane {

class PersonalSync;

class ServerAdministration {
public:
    static constexpr qint64 kSessionSeconds = 300;

    // `connections` is not owned and outlives this object; `origin` is a server origin as
    // parseServer makes it.
    ServerAdministration(OrganizationConnections& connections, QString origin);
    ~ServerAdministration();
    Q_DISABLE_COPY_MOVE(ServerAdministration)

    const QString& origin() const { return m_origin; }

    // GET "/admin/me" over the control connection.
    QCoro::Task<JsonObject> role();
    // Forgets any earlier session, signs "server.admin.unlock" and posts it with the trimmed
    // code, without a session renewal. True when the server handed out a token; then the
    // generation is taken and the stopwatch started. An answer without a whole-number
    // "expiresAt" fails.
    QCoro::Task<bool> unlock(QString code);
    // GET "/admin/overview" with the token; the overview is replaced only by a complete answer.
    QCoro::Task<> loadOverview();
    // Signs `operation` over `data`, posts it to "/admin/" and the operation's last dotted
    // segment with the token, then reloads the overview.
    QCoro::Task<> change(QString operation, JsonObject data);
    // GET "/setup/status" without a session: the bounds the policy editor checks against.
    QCoro::Task<JsonObject> setupStatus();

    // Milliseconds until the session ends by the earlier of its two limits, from 0 to five
    // minutes: the delay of the console's one-shot timer.
    qint64 remainingMs() const;
    // What that timer runs when it fires: true, and the session forgotten, when it is over on
    // the stopwatch or on the server's clock; false while it still runs.
    bool expireIfOver();

    // Forgets the token and the overview and stops the stopwatch.
    void end();

    bool unlocked() const { return m_token.has_value(); }
    // Still within the session: token held, under five minutes on the stopwatch and before the
    // server's end on the server's clock.
    bool live() const;
    const std::optional<JsonObject>& overview() const { return m_overview; }
    qint64 expiresAt() const { return m_expiresAt; }

private:
    PersonalSync& control() const;
    // Throws "Identity locked or operation cancelled" or the session's expiry sentence.
    void requireLive() const;
    qint64 serverNowMs() const;

    OrganizationConnections& m_connections;
    QString m_origin;
    std::optional<QString> m_token;
    qint64 m_expiresAt = 0;
    qint64 m_generation = -1;
    std::optional<Stopwatch> m_watch;
    std::optional<JsonObject> m_overview;
};

}  // namespace quorvane
