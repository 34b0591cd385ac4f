#pragma once
// SecurityCore: the one gateway from the application to the native security library, which does
// all cryptography. Lives on the interface thread and is used only there; owns one worker thread,
// started by the first request that needs it, that runs the blocking native calls in order, and a
// few verification threads, started by the first "remote_verify", that check signatures side by
// side; all of them talk to the interface thread only by messages. Lives for the whole run:
// destroying it joins the workers and abandons requests still under way (their tasks never finish).

#include "base/clock.h"
#include "base/strict_json.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quorvane {

class SecurityCore : public QObject {
    Q_OBJECT

public:
    // Where a native request is about to run or has just come back, for the request hook.
    enum class NativeStage {
        InterfaceThread,  // "generation" and "lock", run synchronously on the interface thread
        SentToWorker,     // any other request, handed to the worker thread
        WorkerReplied,    // the worker's answer has arrived and is about to be checked
    };
    // Called on the interface thread with the request's "op"; lets tests count and interleave.
    using RequestHook = std::function<void(NativeStage stage, const QString& op)>;

    // `clock` must outlive this object. `libraryFolder` is the folder that holds the security
    // library; empty means the folder of the running executable. The library is not loaded here.
    explicit SecurityCore(Clock& clock = Clock::system(), QString libraryFolder = {},
        QObject* parent = nullptr);
    ~SecurityCore() override;
    Q_DISABLE_COPY_MOVE(SecurityCore)

    // The library's file name on this platform, and its absolute path for this instance.
    static QString libraryFileName();
    QString libraryPath() const;

    // Runs one native request (its "op" names the operation) and returns the object the library
    // answered under "ok". "lock" and "generation" run at once on this thread, every other request
    // on the worker. Library failures arrive as StateError with the library's text, unchanged; a
    // missing or unloadable library fails each request with the load error (StateError) until it
    // loads. "remote_verify" requests may finish in another order than they were made; every
    // other request runs after the ones made before it. A lock while the request runs makes it
    // fail with the library's stale-generation error. Local "seal" plaintexts over 1 MiB and
    // chunked "open" envelopes are handled here (local_chunks.h); "remote_sign" and
    // "remote_assert" get the origin's clock offset.
    // `onReply`, when given, works on the answer before it is returned: on the worker thread for a
    // request the worker runs whole, on this thread otherwise (chunked seals and opens, "lock"),
    // so the interface thread need not. It must touch nothing but the answer and what it owns
    // itself; what it throws fails the request.
    using ReplyStep = std::function<void(JsonObject& reply)>;
    QCoro::Task<JsonObject> call(JsonObject request, ReplyStep onReply = {});

    // The last accepted difference between a server's clock and ours, in seconds (0 when none).
    qint64 serverClockOffset(const QString& origin) const;
    // Our clock plus that origin's offset: the time to put on the wire for that server.
    QDateTime serverNow(const QString& origin) const;
    // Learns a server's clock offset from a response's Date header. `sent` is when the request
    // was started, `received` when the response headers arrived (both from this object's clock).
    void observeServerClock(const QString& origin, const std::optional<QString>& dateHeader,
        const QDateTime& sent, const QDateTime& received);

    // For tests and diagnostics: sees every native request; an empty hook removes it.
    void setRequestHook(RequestHook hook);

private:
    struct Worker;
    struct PendingReply;

    QCoro::Task<JsonObject> nativeCall(QString path, JsonObject request, qint64 generation, ReplyStep onReply = {});
    JsonObject executeHere(const QString& path, const JsonObject& request);
    void checkGeneration(const QString& path, qint64 generation);
    void startWorker(const QString& path);
    void collectReplies();
    QCoro::Task<JsonObject> sealChunks(QString path, qint64 generation, QString context, QString plaintext, qint64 totalBytes);
    QCoro::Task<JsonObject> openChunks(QString path, qint64 generation, QString context, JsonObject envelope);

    Clock& m_clock;
    QString m_libraryFolder;
    QString m_libraryPathCache;
    QHash<QString, qint64> m_clockOffsets;
    // Either the running worker or the error of its failed start, kept for every later request.
    std::unique_ptr<Worker> m_worker;
    std::exception_ptr m_workerStartError;
    std::map<quint64, std::shared_ptr<PendingReply>> m_pendingReplies;
    quint64 m_nextRequestId = 0;
    RequestHook m_hook;
};

// Parses an HTTP Date header in any of its three forms (RFC 1123, RFC 850, asctime); none when
// it does not parse. Any thread.
std::optional<QDateTime> parseHttpDate(const QString& text);

}  // namespace quorvane
