#include "tests/server/test_server.h"

#include "app/core/clock.h"
#include "app/core/errors.h"
#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

#include <httplib.h>

#include <QDateTime>
#include <QLocale>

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

// ---------------------------------------------------------------------------------------------
// Clock and gates

qint64 ServerClock::now() const
{
    return quorvane::Clock::system().nowSeconds() + m_offset;
}

qint64 ServerClock::dateHeaderNow() const
{
    return now() + m_dateSkew;
}

qint64 ServerClock::totpNow() const
{
    return now() + m_totpOffset;
}

bool Gate::arrived() const
{
    std::lock_guard lock(m_mutex);
    return m_arrived;
}

void Gate::release()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

void Gate::arriveAndWait()
{
    std::unique_lock lock(m_mutex);
    m_arrived = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
}

void Gate::abandon()
{
    release();
}

// ---------------------------------------------------------------------------------------------
// Core: start, stop, pipeline

ServerCore::ServerCore(ServerOptions serverOptions) : options(std::move(serverOptions))
{
    state.setupRequired = options.setup != SetupState::Configured;
    m_routes = {
        {"GET", std::regex("/v1/info"), Auth::None, &ServerCore::info},
        {"GET", std::regex("/setup/status"), Auth::None, &ServerCore::setupStatus},
        {"POST", std::regex("/auth/challenge"), Auth::None, &ServerCore::challenge},
        {"POST", std::regex("/auth/register"), Auth::None, &ServerCore::registerDevice},
        {"POST", std::regex("/auth/(confirm|login|enroll)"), Auth::None, &ServerCore::signIn},
        {"POST", std::regex("/auth/refresh"), Auth::None, &ServerCore::refresh},
        {"GET", std::regex("/v1/identities/([^/]*)"), Auth::Session, &ServerCore::identity},
        {"POST", std::regex("/v1/identity/profile"), Auth::Session, &ServerCore::publishProfile},
        {"POST", std::regex("/v1/identity/name"), Auth::Session, &ServerCore::publishName},
        {"POST", std::regex("/v1/devices/renew"), Auth::Session, &ServerCore::renewDevice},
        {"GET", std::regex("/v1/grants"), Auth::Session, &ServerCore::grants},
        {"GET", std::regex("/v1/scopes/([^/]+)/changes"), Auth::Session, &ServerCore::changes},
        {"GET", std::regex("/v1/scopes/([^/]+)/authorization"), Auth::Session, &ServerCore::authorization},
        {"GET", std::regex("/v1/resources/([^/]+)"), Auth::Session, &ServerCore::resource},
        {"GET", std::regex("/v1/resources/([^/]+)/revisions/([^/]+)"), Auth::Session, &ServerCore::resourceRevision},
        {"POST", std::regex("/v1/resources"), Auth::Session, &ServerCore::writeResource},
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
    TestPki pki = makeTestPki(options.untrustedCertificate);
    caPem = pki.caPem;
    // The server takes its own references to the certificate and key.
    m_http = std::make_unique<httplib::SSLServer>(pki.serverCertificate.get(), pki.serverKey.get());
    if (!m_http->is_valid())
        throw std::runtime_error("Test server: TLS context could not be created");
    m_http->set_payload_max_length(kMaxRequestBytes);
    m_http->set_keep_alive_max_count(100);
    // Stopping waits for idle keep-alive connections; a short idle time keeps that wait short.
    m_http->set_keep_alive_timeout(1);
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
    for (const auto& fault : faults) {
        if (fault->remaining == 0 || fault->beforeHandling() != beforeHandling)
            continue;
        if (!matches(*fault, exchange, identity))
            continue;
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
        log.push_back(std::move(record));
    }
    finish(answer, response);
}

std::optional<Answer> ServerCore::continuation(const Exchange& exchange)
{
    if (exchange.method != "GET" || !exchange.hasParam("responseOffset"))
        return std::nullopt;
    const auto set = state.fragments.find(fragmentKey(exchange, exchange.param("responseHash")));
    bool numeric = false;
    const qint64 offset = exchange.param("responseOffset").toLongLong(&numeric);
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
    response.set_header("Date", rfc1123(clock.dateHeaderNow()).toStdString());
    response.set_header("Cache-Control", "no-store");
    for (const auto& [name, value] : answer.headers)
        response.set_header(name, value);
    if (answer.drop) {
        // The head goes out, then the connection closes without a body.
        response.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
        return;
    }
    // With the charset spelled out the HTTP library leaves answers uncompressed, so the bytes a
    // client counts against its limits are the bytes the test asked for.
    response.set_content(answer.body.toStdString(), "application/json; charset=utf-8");
}

// ---------------------------------------------------------------------------------------------
// Faults

FaultBuilder::FaultBuilder(ServerCore* core, FaultMatch match) : m_core(core), m_fault(std::make_shared<Fault>())
{
    m_fault->match = std::move(match);
    if (!m_fault->match.path.empty())
        m_fault->pathPattern = std::regex(m_fault->match.path);
}

FaultBuilder& FaultBuilder::times(int count)
{
    m_fault->remaining = count;
    return *this;
}

FaultBuilder& FaultBuilder::always()
{
    m_fault->remaining = -1;
    return *this;
}

void FaultBuilder::arm()
{
    m_core->addFault(m_fault);
}

void FaultBuilder::reply(int status, const JsonValue& body)
{
    replyRaw(status, quorvane::jsonEncode(body).toUtf8());
}

void FaultBuilder::replyRaw(int status, const QByteArray& bytes)
{
    m_fault->action = Fault::Action::Reply;
    m_fault->status = status;
    m_fault->body = bytes;
    arm();
}

void FaultBuilder::emptyBody(int status)
{
    m_fault->action = Fault::Action::EmptyBody;
    m_fault->status = status;
    arm();
}

void FaultBuilder::redirect(int status, const QString& location)
{
    m_fault->action = Fault::Action::Redirect;
    m_fault->status = status;
    m_fault->location = location;
    arm();
}

void FaultBuilder::drop()
{
    m_fault->action = Fault::Action::Drop;
    arm();
}

std::shared_ptr<Gate> FaultBuilder::hold()
{
    m_fault->action = Fault::Action::Hold;
    m_fault->gate = std::make_shared<Gate>();
    arm();
    return m_fault->gate;
}

void FaultBuilder::commitThenReply(int status, std::optional<JsonValue> body)
{
    m_fault->action = Fault::Action::CommitThenReply;
    m_fault->status = status;
    if (body)
        m_fault->body = quorvane::jsonEncode(*body).toUtf8();
    arm();
}

void FaultBuilder::mutate(ReplyMutation mutation)
{
    m_fault->action = Fault::Action::Mutate;
    m_fault->mutation = std::move(mutation);
    arm();
}

void FaultBuilder::padTo(qint64 bytes)
{
    m_fault->action = Fault::Action::PadTo;
    m_fault->padBytes = bytes;
    arm();
}

void FaultBuilder::fragment(FragmentPlan plan)
{
    m_fault->action = Fault::Action::Fragment;
    m_fault->plan = std::move(plan);
    arm();
}

FaultBuilder Faults::on(FaultMatch match)
{
    return FaultBuilder(m_core, std::move(match));
}

void Faults::clear()
{
    std::lock_guard lock(m_core->mutex);
    for (const auto& fault : m_core->faults) {
        if (fault->gate)
            fault->gate->release();
    }
    m_core->faults.clear();
}

int Faults::pending() const
{
    std::lock_guard lock(m_core->mutex);
    int count = 0;
    for (const auto& fault : m_core->faults) {
        if (fault->remaining != 0)
            ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Inspection

std::vector<LoggedRequest> Inspect::requests() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->log;
}

int Inspect::count(const std::string& method, const std::string& pathRegex) const
{
    const std::regex pattern(pathRegex);
    std::lock_guard lock(m_core->mutex);
    int count = 0;
    for (const LoggedRequest& request : m_core->log) {
        if ((method.empty() || request.method == method) && std::regex_match(request.path, pattern))
            ++count;
    }
    return count;
}

std::optional<LoggedRequest> Inspect::lastSigned(const QString& op) const
{
    std::lock_guard lock(m_core->mutex);
    for (auto request = m_core->log.rbegin(); request != m_core->log.rend(); ++request) {
        if (request->signedPayload.value(QStringLiteral("op")).textOr() == op)
            return *request;
    }
    return std::nullopt;
}

std::vector<JsonObject> Inspect::revisions(const QString& resourceId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.resources.find(resourceId);
    return found == m_core->state.resources.end() ? std::vector<JsonObject>{} : found->second.revisions;
}

int Inspect::liveSessions(const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    int count = 0;
    for (const auto& [token, session] : m_core->state.sessions) {
        if (session.identityId == identityId && !session.revoked && session.expiresAt > m_core->now())
            ++count;
    }
    return count;
}

std::optional<QString> Inspect::displayName(const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.accounts.find(identityId);
    return found == m_core->state.accounts.end() ? std::nullopt : found->second.displayName;
}

std::optional<JsonObject> Inspect::profile(const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.accounts.find(identityId);
    return found == m_core->state.accounts.end() ? std::nullopt : found->second.profile;
}

std::optional<QString> Inspect::deviceCertificate(const QString& identityId, const QString& deviceId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.accounts.find(identityId);
    if (found == m_core->state.accounts.end())
        return std::nullopt;
    const DeviceRow* device = found->second.device(deviceId);
    return device ? std::optional<QString>(device->certificate) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Seeding

QString Seed::account(const QString& identityId, const QString& rootKey, const QString& totpSecret)
{
    std::lock_guard lock(m_core->mutex);
    AccountRow& account = m_core->state.accounts[identityId];
    account.identityId = identityId;
    account.rootKey = rootKey;
    account.totpSecret = totpSecret.isEmpty() ? crypto::newTotpSecret() : totpSecret;
    return account.totpSecret;
}

void Seed::device(const QString& identityId, const QString& deviceId, const QString& certificate)
{
    std::lock_guard lock(m_core->mutex);
    AccountRow& account = m_core->state.accounts.at(identityId);
    if (DeviceRow* existing = account.device(deviceId))
        existing->certificate = certificate;
    else
        account.devices.push_back(DeviceRow{deviceId, certificate, {}, false, {}});
}

SeededSession Seed::session(const QString& identityId, const QString& deviceId)
{
    std::lock_guard lock(m_core->mutex);
    JsonObject session;
    m_core->issueSession(session, identityId, deviceId);
    return {session.value(QStringLiteral("accessToken")).toText(), session.value(QStringLiteral("refreshToken")).toText()};
}

void Seed::expireSessions(const QString& identityId)
{
    std::lock_guard lock(m_core->mutex);
    for (auto& [token, session] : m_core->state.sessions) {
        if (session.identityId == identityId)
            session.expiresAt = m_core->now() - 1;
    }
}

void Seed::blockDevice(const QString& identityId, const QString& deviceId)
{
    std::lock_guard lock(m_core->mutex);
    if (DeviceRow* device = m_core->state.accounts.at(identityId).device(deviceId))
        device->blocked = true;
    for (auto& [token, session] : m_core->state.sessions) {
        if (session.identityId == identityId && session.deviceId == deviceId)
            session.revoked = true;
    }
}

void Seed::suspend(const QString& identityId)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.accounts.at(identityId).suspended = true;
}

void Seed::grant(const JsonObject& grant)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.grants[grant.value(QStringLiteral("id")).toText()] = grant;
}

void Seed::resourceRevision(const JsonObject& resource)
{
    std::lock_guard lock(m_core->mutex);
    const QString id = resource.value(QStringLiteral("id")).toText();
    ResourceRow& row = m_core->state.resources[id];
    row.scopeId = resource.value(QStringLiteral("scopeId")).toText();
    if (resource.value(QStringLiteral("revision")).toInteger() != row.latest() + 1)
        throw std::invalid_argument("Seeded revisions must be consecutive");
    row.revisions.push_back(resource);
    m_core->addFeedEntry(row.scopeId, id, row.latest());
    ++m_core->state.version;
}

// ---------------------------------------------------------------------------------------------
// Resource tools

void ResourceTools::serveRevision(const QString& id, qint64 revision)
{
    std::lock_guard lock(m_core->mutex);
    ResourceRow& row = m_core->state.resources.at(id);
    if (revision < 1 || revision > row.latest())
        throw std::invalid_argument("No such revision");
    row.servedRevision = revision;
    m_core->addFeedEntry(row.scopeId, id, revision);
}

void ResourceTools::replaceServed(const QString& id, qint64 revision, const ReplyMutation& edit, bool announce)
{
    std::lock_guard lock(m_core->mutex);
    ResourceRow& row = m_core->state.resources.at(id);
    JsonObject served = row.replaced.count(revision) ? row.replaced[revision] : row.revisions.at(revision - 1);
    edit(served);
    row.replaced[revision] = served;
    if (announce)
        m_core->addFeedEntry(row.scopeId, id, revision);
}

void ResourceTools::status(const QString& id, int httpStatus)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.resources.at(id).status = httpStatus;
}

void ResourceTools::flag(const QString& id, const QString& key, bool value)
{
    std::lock_guard lock(m_core->mutex);
    ResourceRow& row = m_core->state.resources.at(id);
    if (value)
        row.flags.insert(key, true);
    else
        row.flags.remove(key);
    m_core->addFeedEntry(row.scopeId, id, row.servedRevision ? row.servedRevision : row.latest());
}

// ---------------------------------------------------------------------------------------------
// Public surface

TestServer::TestServer(ServerOptions options)
    : m_core(std::make_unique<ServerCore>(std::move(options))),
      m_faults(m_core.get()),
      m_inspect(m_core.get()),
      m_seed(m_core.get()),
      m_resources(m_core.get())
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
