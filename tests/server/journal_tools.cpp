// The journal tools: appending verified statements to an organization's authority journal,
// forking and rolling it back, and shaping the authorization document served from it.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

#include <algorithm>
#include <stdexcept>

namespace zrtest {

namespace {

void recomputeHead(AuthorityJournal& journal)
{
    journal.head = journal.statements.empty()
        ? QString()
        : crypto::proofHash(journal.statements.back().value(QStringLiteral("proof")).textOr());
}

}  // namespace

QString JournalTools::append(const QString& scopeId, const QString& token, const QString& certificate)
{
    std::lock_guard lock(m_core->mutex);
    const auto claims = crypto::unverifiedPayload(token);
    if (!claims)
        throw std::invalid_argument("The statement is not a compact signed token");
    const auto account = m_core->state.accounts.find(claims->value(QStringLiteral("iss")).textOr());
    if (account == m_core->state.accounts.end())
        throw std::invalid_argument("The statement's issuer has no account here");
    if (!crypto::verifyStatement(token, certificate, account->second.rootKey, m_core->originText))
        throw std::invalid_argument("The statement's signature does not verify");
    SignedRequest request;
    request.token = token;
    request.payload = *claims;
    request.data = claims->value(QStringLiteral("data")).isObject() ? claims->value(QStringLiteral("data")).toObject()
                                                                    : JsonObject();
    request.op = claims->value(QStringLiteral("op")).textOr();
    try {
        m_core->appendAuthorityStatement(scopeId, request, certificate);
    } catch (const HttpError& error) {
        throw std::invalid_argument(error.message.toStdString());
    }
    return m_core->state.journals[scopeId].head;
}

void JournalTools::rollback(const QString& scopeId, qint64 revision)
{
    std::lock_guard lock(m_core->mutex);
    AuthorityJournal& journal = m_core->state.journals[scopeId];
    if (revision < 0 || revision > journal.revision())
        throw std::invalid_argument("No such journal revision");
    journal.statements.resize(static_cast<size_t>(revision));
    recomputeHead(journal);
}

QString JournalTools::fork(const QString& scopeId, qint64 position, const QString& token, const QString& certificate)
{
    rollback(scopeId, position);
    return append(scopeId, token, certificate);
}

qint64 JournalTools::revision(const QString& scopeId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.journals.find(scopeId);
    return found == m_core->state.journals.end() ? 0 : found->second.revision();
}

QString JournalTools::head(const QString& scopeId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.journals.find(scopeId);
    return found == m_core->state.journals.end() ? QString() : found->second.head;
}

void JournalTools::setFields(const QString& scopeId, const JsonObject& fields)
{
    std::lock_guard lock(m_core->mutex);
    JsonObject& overrides = m_core->state.journals[scopeId].documentFields;
    for (const auto& [key, value] : fields)
        overrides.insert(key, value);
}

void JournalTools::addItems(const QString& scopeId, const QString& list, const JsonArray& items)
{
    if (list == QLatin1String("statements"))
        throw std::invalid_argument("Journal statements are appended, not added");
    std::lock_guard lock(m_core->mutex);
    AuthorityJournal& journal = m_core->state.journals[scopeId];
    for (const JsonValue& item : items)
        journal.items.emplace_back(list, item);
}

void JournalTools::setItems(const QString& scopeId, const QString& list, const JsonArray& items)
{
    if (list == QLatin1String("statements"))
        throw std::invalid_argument("Journal statements are appended, not set");
    std::lock_guard lock(m_core->mutex);
    AuthorityJournal& journal = m_core->state.journals[scopeId];
    // The new items take the place of the list's first one, or go last when it had none.
    auto first = std::find_if(journal.items.begin(), journal.items.end(),
                              [&list](const auto& item) { return item.first == list; });
    const auto position = first - journal.items.begin();
    std::erase_if(journal.items, [&list](const auto& item) { return item.first == list; });
    auto at = position <= static_cast<std::ptrdiff_t>(journal.items.size()) ? journal.items.begin() + position
                                                                           : journal.items.end();
    for (const JsonValue& item : items)
        at = journal.items.emplace(at, list, item) + 1;
}

void JournalTools::onPage(const QString& scopeId, PageHook hook)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.journals[scopeId].pageHook = std::move(hook);
}

void JournalTools::freezeSnapshots(const QString& scopeId, bool frozen)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.journals[scopeId].frozen = frozen;
}

}  // namespace zrtest
