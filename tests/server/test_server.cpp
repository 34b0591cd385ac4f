#include "tests/server/test_server.h"

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

#include <httplib.h>

#include <QDateTime>
#include <QLocale>

#include <chrono>
#include <stdexcept>

namespace zrtest {

namespace {

constexpr size_t kMaxRequestBytes = 80u * 1024u * 1024u;
// The most base64 characters one fragment may carry, and so the most bytes per piece.
constexpr qint64 kMaxFragmentBytes = 3'145'728 / 4 * 3;
// Fragmented answers kept for their continuations; an evicted one is answered "response_changed".
constexpr size_t kKeptFragmentSets = 32;

bool matches(const Fault& fault, const Exchange& exchange, const QString& identity)
{
    const FaultMatch& match = fault.match;
    if (!match.method.empty() && match.method != exchange.method)
        return false;
    if (fault.pathPattern && !std::regex_match(exchange.path, *fault.pathPattern))
        return false;
    if (!match.query.empty() && exchange.query.find(match.query) == std::string::npos)
        return false;
    if (!match.op.isEmpty() && exchange.claims.value(QStringLiteral("op")).textOr() != match.op)
        return false;
    if (!match.identity.isEmpty() && identity != match.identity)
        return false;
    return true;
}

QByteArray errorBody(const QString& code, const QString& message)
{
    JsonObject body{{QStringLiteral("error"), code}};
    if (!message.isEmpty())
        body.insert(QStringLiteral("message"), message);
    return quorvane::strictJsonEncodeUtf8(body);
}

QByteArray padded(const QByteArray& body, qint64 bytes)
{
    if (!body.startsWith('{') || !body.endsWith('}'))
        return body;
    const bool empty = body == "{}";
    const qint64 overhead = empty ? 12 : 13;
    const qint64 fill = bytes - body.size() - overhead;
    if (fill < 0)
        return body;
    QByteArray out = body.left(body.size() - 1);
    out += empty ? "\"padding\":\"" : ",\"padding\":\"";
    out += QByteArray(fill, 'x');
    out += "\"}";
    return out;
}

// The request without its continuation parameters: what a continuation must repeat.
std::string fragmentKey(const Exchange& exchange, const QString& hash)
{
    std::string key = exchange.method + " " + exchange.path + "?";
    for (const auto& [name, value] : exchange.params) {
        if (name == "responseOffset" || name == "responseHash")
            continue;
        key += name + "=" + value + "&";
    }
    return key + "#" + hash.toStdString();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small shared helpers

Answer jsonAnswer(const JsonValue& value, int status)
{
    Answer answer;
    answer.status = status;
    answer.body = quorvane::strictJsonEncodeUtf8(value);
    return answer;
}

void refuse(int status, const char* code, const QString& message)
{
    throw HttpError{status, QString::fromLatin1(code), message};
}

QString rfc1123(qint64 unixSeconds)
{
    const QDateTime time = QDateTime::fromSecsSinceEpoch(unixSeconds, Qt::UTC);
    return QLocale::c().toString(time, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")) + QStringLiteral(" GMT");
}

QString Exchange::param(const std::string& name) const
{
    const auto found = params.find(name);
    return found == params.end() ? QString() : QString::fromStdString(found->second);
}

DeviceRow* AccountRow::device(const QString& deviceId)
{
    for (DeviceRow& row : devices) {
        if (row.id == deviceId)
            return &row;
    }
    return nullptr;
}

JsonObject ResourceRow::served(qint64 revision) const
{
    const auto replacement = replaced.find(revision);
    JsonObject resource = replacement != replaced.end() ? replacement->second : revisions.at(revision - 1);
    for (const auto& [key, value] : flags)
        resource.insert(key, value);
    return resource;
}

JsonValue ResourceRow::servedValue(qint64 revision, const QString& key) const
{
    if (const JsonValue* flag = flags.find(key))
        return *flag;
    const auto replacement = replaced.find(revision);
    return (replacement != replaced.end() ? replacement->second : revisions.at(revision - 1)).value(key);
}

// ---------------------------------------------------------------------------------------------
// Core: start, stop, pipeline

ServerCore::ServerCore(ServerOptions serverOptions) : options(std::move(serverOptions))
{
    state.setupRequired = options.setup != SetupState::Configured;
    state.config = ServerConfigRow{options.serverName, options.registration, options.organizationCreation,
                                   options.maxUsers, options.maxOrganizationsPerIdentity,
                                   options.maxResourcesPerScope, 1};
    m_routes = {
        {"GET", std::regex("/v1/info"), Auth::None, &ServerCore::info},
        {"GET", std::regex("/setup/status"), Auth::None, &ServerCore::setupStatus},
        {"POST", std::regex("/auth/challenge"), Auth::None, &ServerCore::challenge},
        {"POST", std::regex("/auth/register"), Auth::None, &ServerCore::registerDevice},
        {"POST", std::regex("/auth/(confirm|login|enroll)"), Auth::None, &ServerCore::signIn},
        {"POST", std::regex("/auth/refresh"), Auth::None, &ServerCore::refresh},
        {"GET", std::regex("/v1/identities/([^/]*)"), Auth::Either, &ServerCore::identity},
        {"POST", std::regex("/v1/identity/profile"), Auth::Session, &ServerCore::publishProfile},
        {"POST", std::regex("/v1/identity/name"), Auth::Session, &ServerCore::publishName},
        {"POST", std::regex("/v1/devices/renew"), Auth::Session, &ServerCore::renewDevice},
        {"GET", std::regex("/v1/grants"), Auth::Either, &ServerCore::grants},
        {"GET", std::regex("/v1/scopes/([^/]+)/changes"), Auth::Session, &ServerCore::changes},
        {"GET", std::regex("/v1/scopes/([^/]+)/authorization"), Auth::Either, &ServerCore::authorization},
        {"GET", std::regex("/v1/scopes/([^/]+)/resources"), Auth::Either, &ServerCore::scopeResources},
        {"GET", std::regex("/v1/resources/([^/]+)"), Auth::Either, &ServerCore::resource},
        {"GET", std::regex("/v1/resources/([^/]+)/revisions/([^/]+)"), Auth::Either, &ServerCore::resourceRevision},
        {"POST", std::regex("/v1/resources"), Auth::Either, &ServerCore::writeResource},
        {"GET", std::regex("/v1/scopes"), Auth::Either, &ServerCore::scopes},
        {"GET", std::regex("/admin/me"), Auth::Session, &ServerCore::adminMe},
        {"POST", std::regex("/admin/unlock"), Auth::Session, &ServerCore::adminUnlock},
        {"GET", std::regex("/admin/overview"), Auth::Session, &ServerCore::adminOverview},
        {"POST", std::regex("/admin/(config|account|organization)"), Auth::Session, &ServerCore::adminChange},
        {"POST", std::regex("/v1/organizations"), Auth::Session, &ServerCore::createOrganization},
        // The bearer is checked by the handler: an ended session must answer "session_expired".
        {"POST", std::regex("/auth/organization/lock"), Auth::None, &ServerCore::lockOrganization},
        {"POST", std::regex("/auth/organization/unlock"), Auth::None, &ServerCore::unlockOrganization},
        {"POST", std::regex("/auth/organization/hello/unlock/options"), Auth::None, &ServerCore::helloUnlockOptions},
        {"POST", std::regex("/auth/organization/hello/unlock/finish"), Auth::None, &ServerCore::helloUnlockFinish},
        {"POST", std::regex("/auth/organization/hello/enroll/options"), Auth::Organization, &ServerCore::helloEnrollOptions},
        {"POST", std::regex("/auth/organization/hello/enroll/finish"), Auth::Organization, &ServerCore::helloEnrollFinish},
        {"POST", std::regex("/auth/organization/hello/disable"), Auth::Organization, &ServerCore::helloDisable},
        {"POST", std::regex("/v1/organizations/governance/(approval\\.propose|approval\\.decide|security-policy)"),
         Auth::Organization, &ServerCore::governanceAction},
        {"POST", std::regex("/v1/organizations/governance/(team\\.update|template\\.update|review\\.(start|attest|close))"),
         Auth::Organization, &ServerCore::governanceListAction},
        {"POST", std::regex("/v1/memberships"), Auth::Organization, &ServerCore::membershipChange},
        {"POST", std::regex("/v1/organizations/member-security"), Auth::Organization, &ServerCore::memberSecurity},
        {"POST", std::regex("/v1/organizations/access-revoke"), Auth::Organization, &ServerCore::accessRevoke},
        {"POST", std::regex("/v1/organizations/incident-update"), Auth::Organization, &ServerCore::incidentUpdate},
        {"POST", std::regex("/v1/organizations/(custody-reassign|recovery-ownership)"), Auth::Organization,
         &ServerCore::recoveryCustody},
        {"POST", std::regex("/v1/organizations/device-security"), Auth::Organization, &ServerCore::deviceSecurity},
        {"POST", std::regex("/v1/invitations"), Auth::Organization, &ServerCore::createInvitation},
        {"GET", std::regex("/v1/invitations"), Auth::Session, &ServerCore::listInvitations},
        {"POST", std::regex("/v1/invitations/accept"), Auth::Session, &ServerCore::acceptInvitation},
        {"POST", std::regex("/v1/organizations/authority-checkpoint"), Auth::Organization, &ServerCore::authorityCheckpoint},
        {"GET", std::regex("/v1/organizations/([^/]+)/administration"), Auth::Organization, &ServerCore::administrationReport},
        {"GET", std::regex("/v1/organizations/([^/]+)/(audit|incidents|access|governance)"), Auth::Organization,
         &ServerCore::pagedReport},
        {"POST", std::regex("/v1/organizations/authorization-upgrade"), Auth::Either, &ServerCore::authorizationUpgrade},
        {"GET", std::regex("/v1/organizations/([^/]+)/members"), Auth::Organization, &ServerCore::memberDirectory},
        {"GET", std::regex("/v1/organizations/([^/]+)/sharing-policy"), Auth::Organization, &ServerCore::sharingPolicy},
        {"POST", std::regex("/v1/memberships/verify"), Auth::Organization, &ServerCore::verifyMembership},
        {"POST", std::regex("/v1/memberships/profile"), Auth::Organization, &ServerCore::memberProfile},
        {"POST", std::regex("/v1/organizations/sharing-policy"), Auth::Organization, &ServerCore::setSharingPolicy},
        {"POST", std::regex("/v1/grants"), Auth::Either, &ServerCore::offerGrant},
        {"POST", std::regex("/v1/grants/(accept|reject|revoke)"), Auth::Either, &ServerCore::answerGrant},
        {"POST", std::regex("/v1/keys/rotate"), Auth::Either, &ServerCore::rotateKeys},
        {"POST", std::regex("/v1/keys/rotation-fence"), Auth::Either, &ServerCore::fenceRotation},
        {"POST", std::regex("/v1/organizations/sharing-cancel"), Auth::Either, &ServerCore::cancelSharing},
    };
}

ServerCore::~ServerCore()
{
    stop();
}

void ServerCore::start()
{
    if (m_http)
        throw std::runtime_error("Test server already started");
    TestPki pki = makeTestPki(options.untrustedCertificate, options.expiredCertificate);
    m_stopping->store(false);
    caPem = pki.caPem;
    // The server takes its own references to the certificate and key.
    m_http = std::make_unique<httplib::SSLServer>(pki.serverCertificate.get(), pki.serverKey.get());
    if (!m_http->is_valid())
        throw std::runtime_error("Test server: TLS context could not be created");
    m_http->set_payload_max_length(kMaxRequestBytes);
    m_http->set_keep_alive_max_count(100);
    // Stopping waits for idle keep-alive connections; a short idle time keeps that wait short.
    m_http->set_keep_alive_timeout(1);
    // An answer goes out at once rather than waiting for the client's acknowledgment of the
    // part before it, as a production server tuned for small JSON answers does.
    m_http->set_tcp_nodelay(true);
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        serve(request, response);
    };
    for (const char* pattern : {".*"}) {
        m_http->Get(pattern, handler);
        m_http->Post(pattern, handler);
        m_http->Put(pattern, handler);
        m_http->Delete(pattern, handler);
        m_http->Patch(pattern, handler);
        m_http->Options(pattern, handler);
    }
    const int bound = m_http->bind_to_any_port("127.0.0.1");
    if (bound <= 0)
        throw std::runtime_error("Test server: no free loopback port");
    port = static_cast<quint16>(bound);
    originText = QStringLiteral("https://127.0.0.1:%1").arg(port);
    m_thread = std::thread([this] { m_http->listen_after_bind(); });
    // A stop before the loop runs would be lost and the loop would never end.
    while (!m_http->is_running())
        std::this_thread::yield();
}

std::vector<std::shared_ptr<Gate>> ServerCore::heldGates() const
{
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Gate>> gates;
    for (const auto& fault : faults) {
        if (fault->gate)
            gates.push_back(fault->gate);
    }
    return gates;
}

void ServerCore::stop()
{
    if (!m_http)
        return;
    // Parked requests would keep a worker busy forever.
    for (const auto& gate : heldGates())
        gate->abandon();
    m_stopping->store(true);
    m_http->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_http.reset();
}

void ServerCore::addFault(std::shared_ptr<Fault> fault)
{
    std::lock_guard lock(mutex);
    faults.push_back(std::move(fault));
}

void ServerCore::addFeedEntry(const QString& scopeId, const QString& resourceId, qint64 revision)
{
    state.feeds[scopeId].push_back({resourceId, revision});
}

std::shared_ptr<Fault> ServerCore::takeFault(const Exchange& exchange, bool beforeHandling)
{
    QString identity;
    if (!exchange.bearer.isEmpty()) {
        const auto session = state.sessions.find(exchange.bearer);
        if (session != state.sessions.end())
            identity = session->second.identityId;
    }
    const bool continuation = exchange.method == "GET" && exchange.hasParam("responseOffset");
    for (const auto& fault : faults) {
        if (fault->remaining == 0 || fault->beforeHandling() != beforeHandling)
            continue;
        if (continuation && fault->match.query.empty())
            continue;
        if (!matches(*fault, exchange, identity))
            continue;
        if (fault->skip > 0) {
            --fault->skip;
            continue;
        }
        if (fault->remaining > 0)
            --fault->remaining;
        return fault;
    }
    return nullptr;
}

void ServerCore::serve(const httplib::Request& request, httplib::Response& response)
{
    Exchange exchange;
    exchange.method = request.method;
    exchange.path = request.path;
    const size_t question = request.target.find('?');
    if (question != std::string::npos)
        exchange.query = request.target.substr(question + 1);
    for (const auto& [name, value] : request.params)
        exchange.params.emplace(name, value);
    exchange.body = QByteArray::fromStdString(request.body);
    const std::string authorization = request.get_header_value("Authorization");
    if (authorization.rfind("Bearer ", 0) == 0)
        exchange.bearer = QString::fromStdString(authorization.substr(7));
    exchange.adminToken = QString::fromStdString(request.get_header_value("X-ZR-Admin-Token"));
    // Decoded only to match faults and to log what the client signed; checked by the handlers.
    if (!exchange.body.isEmpty()) {
        try {
            const JsonValue body = quorvane::strictJsonDecodeUtf8(exchange.body, 24);
            if (body["signed"].isText()) {
                if (auto claims = crypto::unverifiedPayload(body["signed"].toText()))
                    exchange.claims = *claims;
            }
        } catch (const std::exception&) {
        }
    }

    std::shared_ptr<Fault> preFault;
    std::shared_ptr<Fault> postFault;
    {
        std::lock_guard lock(mutex);
        preFault = takeFault(exchange, true);
        // A request answered by a fault commits nothing, so after-commit faults wait for the next one.
        if (!preFault || preFault->action == Fault::Action::Hold)
            postFault = takeFault(exchange, false);
    }

    Answer answer;
    if (preFault && preFault->action == Fault::Action::Hold) {
        preFault->gate->arriveAndWait();
        preFault.reset();
    }
    if (preFault) {
        switch (preFault->action) {
        case Fault::Action::Reply:
            answer.status = preFault->status;
            answer.body = preFault->body.value_or(QByteArray());
            answer.headers = preFault->headers;
            break;
        case Fault::Action::Drip:
            answer.status = preFault->status;
            answer.body = preFault->body.value_or(QByteArray());
            answer.dripMs = preFault->dripMs;
            break;
        case Fault::Action::EmptyBody:
            answer.status = preFault->status;
            break;
        case Fault::Action::Redirect:
            answer.status = preFault->status;
            answer.headers.emplace_back("Location", preFault->location.toStdString());
            answer.body = "{}";
            break;
        case Fault::Action::Drop:
            answer.drop = true;
            break;
        default:
            break;
        }
    } else {
        answer = dispatch(exchange, postFault);
    }

    {
        std::lock_guard lock(mutex);
        LoggedRequest record;
        record.seq = nextSeq++;
        record.method = exchange.method;
        record.path = exchange.path;
        record.query = exchange.query;
        const auto session = state.sessions.find(exchange.bearer);
        if (session != state.sessions.end())
            record.identity = session->second.identityId;
        record.body = exchange.body;
        record.signedPayload = exchange.claims;
        record.status = answer.status;
        record.reply = answer.body;
        record.faulted = preFault != nullptr || postFault != nullptr;
        record.remotePort = request.remote_port;
        record.resumedSession = request.ssl != nullptr && SSL_session_reused(request.ssl) == 1;
        log.push_back(std::move(record));
    }
    finish(answer, response);
}

std::optional<Answer> ServerCore::continuation(Exchange& exchange)
{
    if (exchange.method != "GET" || !exchange.hasParam("responseOffset"))
        return std::nullopt;
    const auto set = state.fragments.find(fragmentKey(exchange, exchange.param("responseHash")));
    bool numeric = false;
    const qint64 offset = exchange.param("responseOffset").toLongLong(&numeric);
    if (set != state.fragments.end() && !set->second.identityId.isEmpty()) {
        // The rest of an answer goes only to a live session of the one it was made for.
        resolveBearer(exchange);
        if (exchange.identityId != set->second.identityId || exchange.deviceId != set->second.deviceId)
            refuse(403, "forbidden", QStringLiteral("This answer belongs to another session"));
    }
    if (set != state.fragments.end() && numeric) {
        for (const auto& [start, bytes] : set->second.pieces) {
            if (start == offset && start > 0) {
                Answer answer;
                answer.body = bytes;
                return answer;
            }
        }
    }
    // The answer this continuation belongs to is gone or never existed: restart from the start.
    Answer answer;
    answer.status = 409;
    answer.body = errorBody(QStringLiteral("response_changed"), QStringLiteral("The answer changed; fetch it again"));
    return answer;
}

Answer ServerCore::fragmentAnswer(const Exchange& exchange, const Answer& whole, const FragmentPlan& plan)
{
    const QByteArray& bytes = whole.body;
    const qint64 total = bytes.size();
    // Exactly the planned number of pieces where the bytes allow it, none above the size limit.
    qint64 count = std::clamp<qint64>(plan.pieces, 1, std::max<qint64>(1, total));
    count = std::max(count, (total + kMaxFragmentBytes - 1) / kMaxFragmentBytes);
    const QString hash = crypto::base64Url(crypto::sha256(bytes));

    std::vector<std::pair<qint64, JsonObject>> pieces;
    qint64 start = 0;
    for (qint64 index = 0; index < count; ++index) {
        const qint64 length = total / count + (index < total % count ? 1 : 0);
        JsonObject fragment{
            {QStringLiteral("offset"), start},
            {QStringLiteral("totalBytes"), total},
            {QStringLiteral("sha256"), hash},
            {QStringLiteral("data"), QString::fromLatin1(bytes.mid(start, length).toBase64())},
        };
        JsonObject answer{{QStringLiteral("responseFragment"), fragment}};
        if (start + length < total)
            answer.insert(QStringLiteral("nextResponseOffset"), start + length);
        pieces.emplace_back(start, answer);
        start += length;
    }
    const int served = static_cast<int>(pieces.size());
    if (plan.mutate) {
        for (int index = 0; index < served; ++index)
            plan.mutate(index, served, pieces[index].second);
    }
    const QString announcedHash = pieces.front().second.value(QStringLiteral("responseFragment"))[QStringLiteral("sha256")].textOr();
    FragmentSet set;
    set.identityId = exchange.identityId;
    set.deviceId = exchange.deviceId;
    for (const auto& [start, answer] : pieces)
        set.pieces.emplace_back(start, quorvane::jsonEncode(answer).toUtf8());
    Answer first;
    first.status = whole.status;
    first.body = set.pieces.front().second;
    first.headers = whole.headers;
    const std::string key = fragmentKey(exchange, announcedHash);
    if (!state.fragments.count(key))
        state.fragmentOrder.push_back(key);
    state.fragments[key] = std::move(set);
    while (state.fragmentOrder.size() > kKeptFragmentSets) {
        state.fragments.erase(state.fragmentOrder.front());
        state.fragmentOrder.pop_front();
    }
    return first;
}

Answer ServerCore::dispatch(Exchange& exchange, std::shared_ptr<Fault> postFault)
{
    std::lock_guard lock(mutex);
    Answer answer;
    try {
        if (auto piece = continuation(exchange))
            return *piece;
        const Route* route = nullptr;
        std::smatch groups;
        for (const Route& candidate : m_routes) {
            if (candidate.method == exchange.method && std::regex_match(exchange.path, groups, candidate.pattern)) {
                route = &candidate;
                break;
            }
        }
        if (!route)
            refuse(404, "not_found", QStringLiteral("No such endpoint"));
        for (size_t index = 1; index < groups.size(); ++index)
            exchange.captures.push_back(groups[index].str());
        if (route->auth == Auth::Session)
            resolveSession(exchange);
        else if (route->auth == Auth::Organization)
            resolveOrganizationSession(exchange);
        else if (route->auth == Auth::Either)
            resolveBearer(exchange);
        answer = (this->*(route->handler))(exchange);
    } catch (const HttpError& error) {
        answer = Answer{};
        answer.status = error.status;
        answer.body = errorBody(error.code, error.message);
    } catch (const std::exception& error) {
        answer = Answer{};
        answer.status = 500;
        answer.body = errorBody(QStringLiteral("internal_error"), QString::fromUtf8(error.what()));
    }
    if (answer.status >= 400) {
        // Nothing committed, so an after-commit fault has nothing to act on: it waits for the next request.
        if (postFault && postFault->remaining >= 0)
            ++postFault->remaining;
        return answer;
    }

    if (postFault) {
        switch (postFault->action) {
        case Fault::Action::CommitThenReply:
            answer.status = postFault->status;
            answer.body = postFault->body.value_or(QByteArray());
            return answer;
        case Fault::Action::Mutate: {
            // Handlers write strict JSON objects, so the answer always decodes.
            JsonValue decoded = quorvane::strictJsonDecodeUtf8(answer.body, 64);
            if (decoded.isObject()) {
                postFault->mutation(decoded.toObject());
                answer.body = quorvane::jsonEncode(decoded).toUtf8();
            }
            break;
        }
        case Fault::Action::PadTo:
            answer.body = padded(answer.body, postFault->padBytes);
            return answer;
        case Fault::Action::Fragment:
            if (exchange.method == "GET")
                return fragmentAnswer(exchange, answer, postFault->plan);
            break;
        case Fault::Action::StallBody:
            answer.stall = postFault->gate;
            answer.stallAfter = std::min<qint64>(postFault->padBytes, answer.body.size());
            return answer;
        default:
            break;
        }
    }
    if (exchange.method == "GET" && options.fragmentAboveBytes > 0 && answer.body.size() > options.fragmentAboveBytes) {
        FragmentPlan plan;
        plan.pieces = static_cast<int>((answer.body.size() + options.fragmentAboveBytes - 1) / options.fragmentAboveBytes);
        return fragmentAnswer(exchange, answer, plan);
    }
    return answer;
}

void ServerCore::resolveSession(Exchange& exchange)
{
    if (exchange.bearer.isEmpty())
        refuse(401, "unauthorized", QStringLiteral("Sign in first"));
    const auto found = state.sessions.find(exchange.bearer);
    if (found == state.sessions.end() || found->second.revoked || found->second.expiresAt <= now())
        refuse(401, "session_expired", QStringLiteral("Session expired"));
    const SessionRow& session = found->second;
    const AccountRow& account = accountOf(session.identityId);
    if (account.suspended)
        refuse(403, "account_suspended", QStringLiteral("Account suspended"));
    exchange.identityId = session.identityId;
    exchange.deviceId = session.deviceId;
}

AccountRow& ServerCore::accountOf(const QString& identityId)
{
    const auto found = state.accounts.find(identityId);
    if (found == state.accounts.end())
        refuse(404, "identity_not_found", QStringLiteral("Unknown identity"));
    return found->second;
}

void ServerCore::finish(Answer& answer, httplib::Response& response) const
{
    response.status = answer.status;
    switch (clock.dateHeader()) {
    case DateHeader::Normal:
        response.set_header("Date", rfc1123(clock.dateHeaderNow()).toStdString());
        break;
    case DateHeader::Unparsable:
        response.set_header("Date", "yesterday, around noon");
        break;
    case DateHeader::Missing:
        break;
    }
    response.set_header("Cache-Control", "no-store");
    for (const auto& [name, value] : answer.headers)
        response.set_header(name, value);
    if (answer.drop) {
        // The head goes out, then the connection closes without a body.
        response.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
        return;
    }
    if (answer.dripMs > 0) {
        const auto body = std::make_shared<std::string>(answer.body.toStdString());
        const auto stopping = m_stopping;
        const auto pause = std::chrono::milliseconds(answer.dripMs);
        response.set_content_provider(body->size(), "application/json; charset=utf-8",
                                      [body, stopping, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                          std::this_thread::sleep_for(pause);
                                          return !stopping->load() && sink.write(body->data() + offset, 1);
                                      });
        return;
    }
    if (answer.stall) {
        // The length is announced in full; the bytes after `stallAfter` wait for the gate.
        const auto body = std::make_shared<std::string>(answer.body.toStdString());
        const auto gate = answer.stall;
        const size_t stallAt = static_cast<size_t>(answer.stallAfter);
        response.set_content_provider(body->size(), "application/json; charset=utf-8",
                                      [body, gate, stallAt](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset < stallAt)
                                              return sink.write(body->data() + offset, stallAt - offset);
                                          if (offset == stallAt && !gate->waitReleased())
                                              return false;
                                          return sink.write(body->data() + offset, body->size() - offset);
                                      });
        return;
    }
    // With the charset spelled out the HTTP library leaves answers uncompressed, so the bytes a
    // client counts against its limits are the bytes the test asked for.
    // A large answer (an authorization page is megabytes) is written from its own bytes, held by
    // the writer, instead of from a copy the library would first make of them; the length is
    // announced as for any other answer.
    constexpr qsizetype kWrittenInPlace = 64 * 1024;
    if (answer.body.size() >= kWrittenInPlace) {
        const QByteArray body = answer.body;
        response.set_content_provider(size_t(body.size()), "application/json; charset=utf-8",
                                      [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                          return sink.write(body.constData() + offset, length);
                                      });
        return;
    }
    response.set_content(answer.body.constData(), size_t(answer.body.size()), "application/json; charset=utf-8");
}

// ---------------------------------------------------------------------------------------------
// Public surface

TestServer::TestServer(ServerOptions options)
    : m_core(std::make_unique<ServerCore>(std::move(options))),
      m_faults(m_core.get()),
      m_inspect(m_core.get()),
      m_seed(m_core.get()),
      m_resources(m_core.get()),
      m_journals(m_core.get()),
      m_rotations(m_core.get())
{
}

TestServer::~TestServer()
{
    stop();
}

void TestServer::start()
{
    m_core->start();
}

void TestServer::stop()
{
    m_core->stop();
}

quint16 TestServer::port() const
{
    return m_core->port;
}

QString TestServer::origin() const
{
    return m_core->originText;
}

QByteArray TestServer::caPem() const
{
    return m_core->caPem;
}

ServerClock& TestServer::clock()
{
    return m_core->clock;
}

QString TestServer::totpCode(const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.accounts.find(identityId);
    if (found == m_core->state.accounts.end())
        throw std::invalid_argument("Unknown identity");
    return crypto::totpCode(found->second.totpSecret, m_core->clock.totpNow());
}

}  // namespace zrtest
