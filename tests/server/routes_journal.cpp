// Organization authority journals: appending verified statements in chain order.

#include "tests/server/server_core.h"

#include <QCryptographicHash>

namespace zrtest {

namespace {

// The 43-character proof hash: unpadded base64url SHA-256 of the token's UTF-8 text.
QString proofHash(const QString& token)
{
    const QByteArray digest = QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace

// Checks the position and appends in one step, and throws before changing anything. Callers
// therefore call it ahead of their own state changes, or undo what they stored earlier.
void ServerCore::appendAuthorityStatement(const QString& scopeId, const SignedRequest& request, const QString& certificate)
{
    AuthorityJournal& journal = state.journals[scopeId];
    const JsonValue revision = request.data.value(QStringLiteral("authorityRevision"));
    const JsonValue previous = request.data.value(QStringLiteral("authorityPrevious"));
    // A statement names the revision it builds on, not the one it creates. With an empty head the
    // previous value must be null; otherwise it must equal the head exactly.
    const bool extends = revision.isInteger() && revision.toInteger() == journal.revision()
        && (journal.head.isEmpty() ? previous.isNull() : previous.isText() && previous.toText() == journal.head);
    if (!extends)
        refuse(409, "authority_conflict", QStringLiteral("The statement does not extend the current authority journal"));
    journal.statements.push_back(JsonObject{{QStringLiteral("proof"), request.token},
                                            {QStringLiteral("certificate"), certificate}});
    // The head covers the token alone; the certificate stored beside it does not affect the chain.
    journal.head = proofHash(request.token);
}

}  // namespace zrtest
