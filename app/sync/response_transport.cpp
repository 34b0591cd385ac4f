/*
 * Turns the body of a server answer into a JSON object and, when the answer comes in pieces,
 * rebuilds it from them. `assembleResponse` passes an unfragmented answer through; otherwise
 * `joinFragments` takes the expected size and hash from the first piece, requests each following
 * piece through `continuationPath`, and decodes the bytes only once size and hash match. A failed
 * join drops its bytes, so a restart begins at offset 0 with a newly fetched answer.
 */
#include "app/sync/response_transport.h"

#include "base/errors.h"
#include "base/json_utf8.h"
#include "base/sha256.h"

#include <QStringDecoder>
#include <QUrl>

#include <optional>

namespace quorvane {

namespace {

constexpr qint64 kMaxJoinedBytes = 67'108'864;
// Counted in base64 characters: a full piece decodes to at most 2,359,296 bytes, so 29 full pieces
// can reach the 67,108,864-byte total and the limit of 64 leaves room for smaller ones.
constexpr qsizetype kMaxFragmentCharacters = 3'145'728;
constexpr int kMaxFragments = 64;
constexpr int kAttempts = 3;

bool isHashText(const QString& text)
{
    // A 32-byte SHA-256 takes 43 characters in unpadded base64url, the form `joinFragments`
    // computes for its comparison.
    if (text.size() != 43)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_'
            || u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

[[noreturn]] void refuse(const char* sentence)
{
    throw StateError(QString::fromLatin1(sentence));
}

// The fragment map of an answer, or none when the key holds something else.
const JsonObject* fragmentOf(const JsonObject& answer)
{
    const JsonValue* fragment = answer.find(QStringLiteral("responseFragment"));
    return fragment && fragment->isObject() ? &fragment->toObject() : nullptr;
}

// What the first piece promises; each piece of the same join must repeat both values exactly.
struct Opening {
    qint64 totalBytes;
    QString sha256;
};

Opening openingOf(const JsonObject& answer)
{
    const JsonObject* fragment = fragmentOf(answer);
    if (!fragment)
        refuse("Invalid response fragment");
    const JsonValue total = fragment->value(QStringLiteral("totalBytes"));
    const JsonValue hash = fragment->value(QStringLiteral("sha256"));
    // The integer test comes first so that `toInteger` runs only on an integer. Bounding the total
    // here also bounds `received`, which may not outgrow it.
    if (!total.isInteger() || total.toInteger() <= 0 || total.toInteger() > kMaxJoinedBytes || !hash.isText()
        || !isHashText(hash.toText()))
        refuse("Invalid response fragment");
    return Opening{total.toInteger(), hash.toText()};
}

QByteArray decodeBase64(const QString& text)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    bool ascii = true;
    for (const QChar c : text)
        ascii = ascii && c.unicode() < 128;
    if (!decoded || !ascii)
        throw FormatError(QStringLiteral("Invalid base64 data"));
    return *decoded;
}

// One attempt: joins the fragments that start with `answer`.
QCoro::Task<JsonObject> joinFragments(JsonObject answer, QString path, AnswerFetch fetch)
{
    const Opening opening = openingOf(answer);
    QByteArray received;
    int count = 0;
    while (true) {
        if (++count > kMaxFragments)
            refuse("Response fragment count exceeds limit");
        // The pointer refers into `answer`, which is replaced at the end of each pass, so it has
        // to be taken anew here.
        const JsonObject* fragment = fragmentOf(answer);
        if (!fragment)
            refuse("Inconsistent response fragments");
        const JsonValue offset = fragment->value(QStringLiteral("offset"));
        const JsonValue data = fragment->value(QStringLiteral("data"));
        // The offset must equal the bytes joined so far, 0 for the first piece, which rules out
        // gaps, repeats and reordering.
        if (offset != JsonValue(qint64(received.size())) || fragment->value(QStringLiteral("totalBytes")) != JsonValue(opening.totalBytes)
            || fragment->value(QStringLiteral("sha256")) != JsonValue(opening.sha256) || !data.isText()
            || data.toText().size() > kMaxFragmentCharacters)
            refuse("Inconsistent response fragments");
        const QByteArray bytes = decodeBase64(data.toText());
        // An empty piece would make no progress. With a total of 10 and 6 bytes received, a piece
        // of 5 is refused and a piece of 4 completes the answer.
        if (bytes.isEmpty() || received.size() + bytes.size() > opening.totalBytes)
            refuse("Invalid response fragment length");
        received += bytes;
        const JsonValue next = answer.value(QStringLiteral("nextResponseOffset"));
        if (received.size() == opening.totalBytes) {
            // A complete answer must not announce a continuation, so the size and the server's own
            // end mark have to agree.
            if (!next.isNull())
                refuse("Invalid response continuation");
            const QString hash = QString::fromLatin1(
                quorvane::sha256(received).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            if (hash != opening.sha256)
                refuse("Response fragment hash mismatch");
            co_return answerObject(decodeAnswer(received));
        }
        // While bytes are still due, the server must name exactly the next offset; a null here is
        // refused too.
        if (next != JsonValue(qint64(received.size())))
            refuse("Response fragment did not advance");
        answer = co_await fetch(continuationPath(path, received.size(), opening.sha256));
    }
}

}  // namespace

JsonValue decodeAnswer(const QByteArray& bytes)
{
    // Most answers hold only plain forms and are read straight from their bytes: a page of a
    // vault load or an authorization document is megabytes, and its UTF-16 copy cost more than
    // the reading. Anything else is read the strict way, which names its fault.
    if (std::optional<JsonValue> plain = quickJsonDecodeUtf8(bytes, kAnswerMaxDepth))
        return std::move(*plain);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Invalid UTF-8 byte sequence"));
    return strictJsonDecode(text, kAnswerMaxDepth);
}

JsonObject answerObject(const JsonValue& value)
{
    if (value.isObject())
        return value.toObject();
    return JsonObject{{QStringLiteral("items"), value}};
}

QString continuationPath(const QString& path, qint64 offset, const QString& hash)
{
    const qsizetype question = path.indexOf(QLatin1Char('?'));
    QString out = question < 0 ? path : path.left(question);
    QStringList kept;
    if (question >= 0) {
        for (const QString& item : path.mid(question + 1).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
            const QString name = item.section(QLatin1Char('='), 0, 0);
            // Old continuation items are dropped so that each name occurs once:
            // "/a?x=1&responseOffset=5" with offset 10 and hash H becomes
            // "/a?x=1&responseOffset=10&responseHash=H".
            if (name != QLatin1String("responseOffset") && name != QLatin1String("responseHash"))
                kept.append(item);
        }
    }
    kept.append(QStringLiteral("responseOffset=") + QString::number(offset));
    kept.append(QStringLiteral("responseHash=") + QString::fromLatin1(QUrl::toPercentEncoding(hash)));
    return out + QLatin1Char('?') + kept.join(QLatin1Char('&'));
}

bool responseChanged(std::exception_ptr failure)
{
    try {
        // Rethrowing is how the type behind an `exception_ptr` is examined; the pointer must hold
        // an exception.
        std::rethrow_exception(failure);
    } catch (const RemoteFailure& remote) {
        return remote.code() == QLatin1String("response_changed");
    } catch (...) {
        return false;
    }
}

QCoro::Task<JsonObject> assembleResponse(JsonObject first, QString path, AnswerFetch fetch, RestartTest restart)
{
    if (!first.contains(QStringLiteral("responseFragment")))
        co_return first;
    JsonObject answer = std::move(first);
    for (int attempt = 0;; ++attempt) {
        // Kept outside the handler because C++ forbids `co_await` inside a catch block, and the
        // restart has to await a fetch.
        std::exception_ptr failure;
        try {
            co_return co_await joinFragments(answer, path, fetch);
        } catch (...) {
            failure = std::current_exception();
        }
        // Attempts 0 and 1 may restart, while a failure of attempt 2 is passed on without asking
        // `restart`. A failure of the fetch below goes straight to the caller.
        if (attempt + 1 >= kAttempts || !restart(failure))
            std::rethrow_exception(failure);
        answer = co_await fetch(path);
        if (!answer.contains(QStringLiteral("responseFragment")))
            co_return answer;
    }
}

}  // namespace quorvane
