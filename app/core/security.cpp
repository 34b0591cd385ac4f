#include "app/core/security.h"

#include "base/errors.h"
#include "base/json_utf8.h"
#include "app/core/local_chunks.h"
#include "base/secure_wipe.h"
#include "base/thread_scratch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaObject>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef Q_OS_WIN
#include "app/core/windows/library_loader.h"

#include <windows.h>
#else
#include <dlfcn.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quorvane {

namespace {

// Every local request moves buffers of a few MiB (a chunk, its base64 text, its JSON). By
// default glibc maps each of those afresh and unmaps it on release, so every request pays one
// page fault per 4 KiB page, which costs far more than the copies and the cipher themselves.
// Serving them from the heap and keeping a moderate amount of released memory lets requests
// reuse pages that are already mapped. Every buffer that held a secret is wiped before release.
void keepRequestBuffersMapped()
{
#ifdef __GLIBC__
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
        return true;
    }();
    Q_UNUSED(done);
#endif
}

using ZrCall = char* (*)(const char*);
using ZrFree = void (*)(char*);

struct EntryPoints {
    ZrCall call = nullptr;
    ZrFree free = nullptr;
};

#ifdef Q_OS_WIN
QString lastPlatformError()
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, GetLastError(), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const QString text = QString::fromWCharArray(buffer, static_cast<qsizetype>(length)).trimmed();
    LocalFree(buffer);
    return text;
}
#endif

// What each thread keeps of the libraries it loaded, so that no lock is needed.
struct LoadedLibraries {
    QHash<QString, void*> byPath;
    QHash<QString, EntryPoints> entryPoints;
};

// Opens the library at an absolute path on the calling thread. A loaded library is never
// unloaded, and a failed load is not remembered, so the next request tries again.
void* openLibrary(const QString& path)
{
    QHash<QString, void*>& libraries = ThreadScratch<LoadedLibraries>::local().byPath;
    if (const auto found = libraries.constFind(path); found != libraries.constEnd())
        return *found;
#ifdef Q_OS_WIN
    // An absolute path; its dependencies come from the program's folder and the system folder
    // only, never from the current folder or PATH.
    void* handle =
        windows::loadLibraryBesideProgram(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()));
    if (!handle)
        throw StateError(QStringLiteral("Failed to load dynamic library '%1': %2").arg(path, lastPlatformError()));
#else
    void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        throw StateError(QStringLiteral("Failed to load dynamic library '%1': %2")
                .arg(path, QString::fromLocal8Bit(error ? error : "unknown error")));
    }
#endif
    libraries.insert(path, handle);
    return handle;
}

void* lookUp(void* library, const char* name)
{
#ifdef Q_OS_WIN
    void* symbol = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
    if (!symbol)
        throw StateError(QStringLiteral("Failed to lookup symbol '%1': %2").arg(QLatin1String(name), lastPlatformError()));
#else
    dlerror();
    void* symbol = dlsym(library, name);
    if (!symbol) {
        const char* error = dlerror();
        throw StateError(QStringLiteral("Failed to lookup symbol '%1': %2")
                .arg(QLatin1String(name), QString::fromLocal8Bit(error ? error : "unknown error")));
    }
#endif
    return symbol;
}

// Resolved once per thread and path: a symbol lookup costs more than a small request itself.
EntryPoints entryPoints(const QString& path)
{
    QHash<QString, EntryPoints>& resolved = ThreadScratch<LoadedLibraries>::local().entryPoints;
    if (const auto found = resolved.constFind(path); found != resolved.constEnd())
        return *found;
    void* library = openLibrary(path);
    const EntryPoints entry{
        reinterpret_cast<ZrCall>(lookUp(library, "zr_call")), reinterpret_cast<ZrFree>(lookUp(library, "zr_free"))};
    resolved.insert(path, entry);
    return entry;
}

struct FreeReply {
    ZrFree release;
    char* reply;
    ~FreeReply() { release(reply); }
};

// The result of a reply; the library's error sentence as a StateError.
JsonObject decodedReply(const char* reply);

// The one native call, on whichever thread calls it: encode, call, decode, and release both
// buffers on every path.
JsonObject executeNative(const QString& path, const JsonObject& request)
{
    const EntryPoints entry = entryPoints(path);

    QByteArray buffer = jsonEncodeUtf8(JsonValue(request));  // always followed by a NUL byte
    WipeOnExit wipeRequest(buffer);

    char* const reply = entry.call(buffer.constData());
    if (!reply)
        throw StateError(QStringLiteral("The security library returned no reply."));
    const FreeReply freeReply{entry.free, reply};
    return decodedReply(reply);
}

// The library's answer to a generation request in its usual form, {"ok":{"generation":N}} with N
// a plain integer; none for any other text, which is then read in full.
std::optional<qint64> usualGeneration(const char* reply)
{
    static constexpr char prefix[] = "{\"ok\":{\"generation\":";
    if (std::strncmp(reply, prefix, sizeof prefix - 1) != 0)
        return std::nullopt;
    const char* p = reply + sizeof prefix - 1;
    const std::optional<qint64> generation = readPlainInteger(p, p + std::strlen(p));
    if (!generation || std::strcmp(p, "}}") != 0)
        return std::nullopt;
    return generation;
}

// The generation read that starts every request, without building or parsing JSON values when
// the library answers in its usual form.
qint64 readNativeGeneration(const QString& path)
{
    const EntryPoints entry = entryPoints(path);
    char* const reply = entry.call("{\"op\":\"generation\"}");
    if (!reply)
        throw StateError(QStringLiteral("The security library returned no reply."));
    const FreeReply freeReply{entry.free, reply};
    if (const std::optional<qint64> generation = usualGeneration(reply))
        return *generation;
    const JsonValue generation = decodedReply(reply).value(QStringLiteral("generation"));
    if (!generation.isInteger())
        throw TypeError(QStringLiteral("The security library's generation is not an integer"));
    return generation.toInteger();
}

// The generation check the bridge makes around every worker request, without building or
// parsing JSON values when the library answers as expected; any other answer is read in full.
void checkNativeGeneration(const QString& path, qint64 generation)
{
    const EntryPoints entry = entryPoints(path);
    static constexpr char prefix[] = "{\"op\":\"generation\",\"expectedGeneration\":";
    char request[sizeof prefix + 24];
    std::memcpy(request, prefix, sizeof prefix - 1);
    char* const end = std::to_chars(request + sizeof prefix - 1, request + sizeof request - 2, generation).ptr;
    std::memcpy(end, "}", 2);
    char* const reply = entry.call(request);
    if (!reply)
        throw StateError(QStringLiteral("The security library returned no reply."));
    const FreeReply freeReply{entry.free, reply};
    if (usualGeneration(reply) != generation)
        decodedReply(reply);
}

JsonObject decodedReply(const char* reply)
{
    const QByteArrayView bytes(reply, static_cast<qsizetype>(std::strlen(reply)));
    JsonValue decoded;
    if (std::optional<JsonValue> quick = quickJsonDecodeUtf8(bytes)) {
        decoded = std::move(*quick);
    } else {
        QString replyText = local_chunks::decodeUtf8Strict(bytes);
        WipeOnExit wipeReply(replyText);
        decoded = strictJsonDecode(replyText);
    }
    const JsonObject& envelope = decoded.toObject();
    if (const JsonValue* error = envelope.find(QStringLiteral("error")))
        throw StateError(error->toText());
    const JsonValue* ok = envelope.find(QStringLiteral("ok"));
    if (!ok || !ok->isObject())
        throw TypeError(QStringLiteral("The security library's reply holds no result object"));
    return ok->toObject();
}

qint64 roundedSeconds(qint64 milliseconds)
{
    // Nearest whole second, halves away from zero.
    qint64 seconds = milliseconds / 1000;
    const qint64 rest = milliseconds % 1000;
    if (rest >= 500)
        ++seconds;
    else if (rest <= -500)
        --seconds;
    return seconds;
}

const QString kOp = QStringLiteral("op");

}  // namespace

// The worker threads and their message queues. The queues are the only memory the threads and
// the interface thread share, always under the mutex: requests go in as whole objects that a
// worker then owns, answers come back as whole objects that the interface thread then owns, and a
// queued call only tells the interface thread to collect them. The first thread runs the ordered
// requests one at a time in arrival order. Verifications read nothing any request writes, so the
// verification threads, started with the first of them, run those side by side.
struct SecurityCore::Worker {
    struct Request {
        quint64 requestId;
        JsonObject request;
        ReplyStep onReply;
    };
    struct Reply {
        quint64 requestId;
        QString error;
        std::optional<JsonObject> result;
        // The request itself, released on the interface thread that built it: freeing another
        // thread's memory here would contend with that thread's allocations.
        JsonObject request;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable wakeVerifiers;
    std::deque<Request> inbox;
    std::deque<Request> verifications;
    std::deque<Reply> outbox;
    bool closing = false;
    // Threads waiting for work: a busy one takes the next request without a wake-up, which
    // would cost the sender a system call for every request of a long run.
    int idleVerifiers = 0;
    int idleWorker = 0;
    std::thread thread;
    std::vector<std::thread> verifiers;

    void send(quint64 requestId, JsonObject request, ReplyStep onReply = {})
    {
        bool wakeWorker = false;
        {
            std::lock_guard lock(mutex);
            inbox.push_back({requestId, std::move(request), std::move(onReply)});
            wakeWorker = idleWorker > 0;
        }
        if (wakeWorker)
            wake.notify_one();
    }

    // Queues a verification for the verification threads, starting them with the first one.
    // Without any of them (none could start), it takes its turn with the ordered requests.
    void sendVerification(quint64 requestId, JsonObject request, const QString& path, SecurityCore* owner)
    {
        if (verifiers.empty()) {
            const unsigned cores = std::thread::hardware_concurrency();
            // The interface thread keeps a core of its own; a few verifiers saturate a journal.
            const unsigned count = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxVerifiers);
            for (unsigned i = 0; i < count; ++i) {
                try {
                    verifiers.emplace_back(&Worker::serve, this, path, owner, true);
                } catch (const std::system_error&) {
                    break;
                }
            }
            if (verifiers.empty()) {
                send(requestId, std::move(request));
                return;
            }
        }
        bool wakeOne = false;
        {
            std::lock_guard lock(mutex);
            verifications.push_back({requestId, std::move(request), {}});
            wakeOne = idleVerifiers > 0;
        }
        if (wakeOne)
            wakeVerifiers.notify_one();
    }

    std::deque<Reply> takeReplies()
    {
        std::lock_guard lock(mutex);
        return std::exchange(outbox, {});
    }

    // Runs on a worker thread: the ordered requests one at a time, in arrival order, or with
    // `verifier` the verifications as they come.
    void serve(QString path, SecurityCore* owner, bool verifier)
    {
        std::deque<Request>& queue = verifier ? verifications : inbox;
        std::condition_variable& signal = verifier ? wakeVerifiers : wake;
        for (;;) {
            Request message;
            {
                std::unique_lock lock(mutex);
                if (!closing && queue.empty()) {
                    int& idle = verifier ? idleVerifiers : idleWorker;
                    ++idle;
                    signal.wait(lock, [&] { return closing || !queue.empty(); });
                    --idle;
                }
                signal.wait(lock, [&] { return closing || !queue.empty(); });
                if (closing)
                    return;
                message = std::move(queue.front());
                queue.pop_front();
            }
            Reply reply{message.requestId, {}, std::nullopt, {}};
            try {
                JsonObject result = executeNative(path, message.request);
                if (message.onReply)
                    message.onReply(result);
                reply.result = std::move(result);
            } catch (const QuorvaneError& failure) {
                reply.error = dynamic_cast<const StateError*>(&failure) ? failure.message() : failure.text();
            } catch (const std::exception& failure) {
                reply.error = QString::fromUtf8(failure.what());
            }
            // The collection drops the request before it answers, so that the caller holds the
            // only reference to the texts it sent and can wipe them.
            reply.request = std::move(message.request);
            message.onReply = nullptr;
            // The owner joins these threads before it is destroyed, so it is alive here; a queued
            // call still pending at its destruction is discarded with it. Posting under the
            // mutex orders everything the wake-up carries before the owner's collection. A
            // collection takes every waiting reply, so only the first reply of a batch posts one.
            std::lock_guard lock(mutex);
            const bool collectionPending = !outbox.empty();
            outbox.push_back(std::move(reply));
            if (!collectionPending)
                QMetaObject::invokeMethod(owner, [owner] { owner->collectReplies(); }, Qt::QueuedConnection);
        }
    }

    ~Worker()
    {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        wake.notify_all();
        wakeVerifiers.notify_all();
        if (thread.joinable())
            thread.join();
        for (std::thread& verifier : verifiers)
            verifier.join();
    }

    static constexpr unsigned kMaxVerifiers = 4;
};

struct SecurityCore::PendingReply {
    std::coroutine_handle<> waiter;
    bool done = false;
    std::optional<JsonObject> reply;
    QString error;
};

namespace {

// Holds plain pointers only: the pending reply is kept alive by the waiting coroutine itself.
struct ReplyAwaiter {
    bool* done;
    std::coroutine_handle<>* waiter;
    bool await_ready() const noexcept { return *done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { *waiter = handle; }
    void await_resume() const noexcept {}
};

}  // namespace

SecurityCore::SecurityCore(Clock& clock, QString libraryFolder, QObject* parent)
    : QObject(parent), m_clock(clock), m_libraryFolder(std::move(libraryFolder))
{
    keepRequestBuffersMapped();
}

SecurityCore::~SecurityCore()
{
    // Joins the worker, which finishes the request it is running first.
    m_worker.reset();
}

QString SecurityCore::libraryFileName()
{
    // Named by the build (quorvane_security.dll on Windows with every toolchain).
    return QStringLiteral(QUORVANE_SECURITY_LIBRARY);
}

QString SecurityCore::libraryPath() const
{
    // Always an absolute path: a bare file name would let the loader search the library path.
    const QString folder = m_libraryFolder.isEmpty() ? QCoreApplication::applicationDirPath() : m_libraryFolder;
    return QDir(QDir(folder).absolutePath()).absoluteFilePath(libraryFileName());
}

void SecurityCore::setRequestHook(RequestHook hook)
{
    m_hook = std::move(hook);
}

QCoro::Task<JsonObject> SecurityCore::call(JsonObject request, ReplyStep onReply)
{
    // Resolving the path costs more than a small request. Only a path that cannot change is
    // kept: a relative folder resolves against the current folder of each call.
    const bool fixedPath =
        m_libraryFolder.isEmpty() ? QCoreApplication::instance() != nullptr : QDir::isAbsolutePath(m_libraryFolder);
    if (m_libraryPathCache.isEmpty() || !fixedPath)
        m_libraryPathCache = libraryPath();
    const QString path = m_libraryPathCache;
    // A request that fails before it reaches the worker is wiped like one that came back.
    const WipeOnExit<JsonObject> wipeRequest(request);
    const JsonValue op = request.value(kOp);
    if (op == JsonValue("lock")) {
        JsonObject reply = executeHere(path, request);
        if (onReply)
            onReply(reply);
        co_return reply;
    }

    // Local checks come before any native request, so an oversized or context-less value never
    // reaches the library.
    const bool seal = op == JsonValue("seal");
    const bool open = op == JsonValue("open");
    QString context;
    if (seal || open)
        context = local_chunks::localContext(request.value(QStringLiteral("context")));
    const JsonValue* plaintext = seal ? request.find(QStringLiteral("plaintext")) : nullptr;
    const qint64 plaintextBytes =
        plaintext && plaintext->isText() ? local_chunks::utf8Length(plaintext->toText(), local_chunks::kMaxPlaintextBytes) : 0;
    const bool sealInChunks = plaintextBytes > local_chunks::kChunkBytes;
    const bool openChunked = open && local_chunks::isChunkedEnvelope(request.value(QStringLiteral("envelope")));

    if (m_hook) {
        const RequestHook hook = m_hook;
        hook(NativeStage::InterfaceThread, QStringLiteral("generation"));
    }
    const qint64 generation = readNativeGeneration(path);

    const JsonValue expected = request.value(QStringLiteral("expectedGeneration"));
    if (!expected.isNull() && expected != JsonValue(generation))
        throw StateError(QStringLiteral("Operation cancelled by lock"));

    if (sealInChunks || openChunked) {
        JsonObject reply;
        if (sealInChunks)
            reply = co_await sealChunks(path, generation, context, plaintext->toText(), plaintextBytes);
        else
            reply = co_await openChunks(path, generation, context, request.value(QStringLiteral("envelope")).toObject());
        if (onReply)
            onReply(reply);
        co_return reply;
    }

    if (op == JsonValue("remote_sign") || op == JsonValue("remote_assert")) {
        const JsonValue origin = request.value(QStringLiteral("origin"));
        if (!origin.isText())
            throw TypeError(QStringLiteral("A remote request needs a text \"origin\""));
        request.insert(QStringLiteral("serverClockOffsetSeconds"), serverClockOffset(origin.toText()));
    }
    co_return co_await nativeCall(path, std::move(request), generation, std::move(onReply));
}

JsonObject SecurityCore::executeHere(const QString& path, const JsonObject& request)
{
    if (m_hook) {
        const RequestHook hook = m_hook;
        hook(NativeStage::InterfaceThread, request.value(kOp).textOr());
    }
    return executeNative(path, request);
}

void SecurityCore::checkGeneration(const QString& path, qint64 generation)
{
    // The library refuses with its own error when a lock has raised the generation since.
    if (m_hook) {
        const RequestHook hook = m_hook;
        hook(NativeStage::InterfaceThread, QStringLiteral("generation"));
    }
    checkNativeGeneration(path, generation);
}

void SecurityCore::startWorker(const QString& path)
{
    auto worker = std::make_unique<Worker>();
    try {
        worker->thread = std::thread(&Worker::serve, worker.get(), path, this, false);
    } catch (...) {
        m_workerStartError = std::current_exception();
        throw;
    }
    m_worker = std::move(worker);
}

QCoro::Task<JsonObject> SecurityCore::nativeCall(QString path, JsonObject request, qint64 generation, ReplyStep onReply)
{
    const WipeOnExit<JsonObject> wipeRequest(request);
    checkGeneration(path, generation);
    if (m_workerStartError)
        std::rethrow_exception(m_workerStartError);
    if (!m_worker)
        startWorker(path);
    checkGeneration(path, generation);

    const quint64 requestId = m_nextRequestId++;
    auto pending = std::make_shared<PendingReply>();
    m_pendingReplies.emplace(requestId, pending);
    const QString op = request.value(kOp).textOr();
    if (m_hook) {
        const RequestHook hook = m_hook;
        hook(NativeStage::SentToWorker, op);
    }
    // The request goes to the worker as it is, even when it shares lists or objects with values
    // the caller keeps (a remembered request, a loaded resource): the worker only reads it, every
    // write on this thread copies a container another value still holds, and the request comes
    // back here before it is released, so a shared container cannot change under the worker. A
    // container the request then holds alone is wiped at the collection, one still held
    // elsewhere is its other holder's to wipe.
    JsonObject owned = std::move(request);
    owned.reserve(owned.size() + 1);
    owned.insert(QStringLiteral("expectedGeneration"), generation);
    // A signature check reads only its request and the library's lock state.
    if (op == QLatin1String("remote_verify") && !onReply)
        m_worker->sendVerification(requestId, std::move(owned), path, this);
    else
        m_worker->send(requestId, std::move(owned), std::move(onReply));

    co_await ReplyAwaiter{&pending->done, &pending->waiter};

    if (m_hook) {
        const RequestHook hook = m_hook;
        hook(NativeStage::WorkerReplied, op);
    }
    if (!pending->reply)
        throw StateError(pending->error);
    JsonObject reply = std::move(*pending->reply);
    checkGeneration(path, generation);
    co_return reply;
}

void SecurityCore::collectReplies()
{
    if (!m_worker)
        return;
    std::deque<Worker::Reply> replies = m_worker->takeReplies();
    // Every request of the batch is released before any caller resumes to wipe what it sent;
    // a text the request holds alone (a caller wiped its own copy before the reply) is wiped
    // here, so whichever of the two lets go last zero-fills it.
    for (Worker::Reply& reply : replies)
        wipe(reply.request);
    for (Worker::Reply& reply : replies) {
        // An answer nobody waits for any more is dropped.
        const auto found = m_pendingReplies.find(reply.requestId);
        if (found == m_pendingReplies.end())
            continue;
        const std::shared_ptr<PendingReply> pending = found->second;
        m_pendingReplies.erase(found);
        pending->error = std::move(reply.error);
        pending->reply = std::move(reply.result);
        pending->done = true;
        if (pending->waiter)
            pending->waiter.resume();
    }
}

qint64 SecurityCore::serverClockOffset(const QString& origin) const
{
    return m_clockOffsets.value(origin, 0);
}

QDateTime SecurityCore::serverNow(const QString& origin) const
{
    return QDateTime::fromMSecsSinceEpoch(m_clock.nowMs() + serverClockOffset(origin) * 1000);
}

void SecurityCore::observeServerClock(const QString& origin, const std::optional<QString>& dateHeader,
    const QDateTime& sent, const QDateTime& received)
{
    if (!dateHeader)
        return;
    // A slow exchange says too little about when the server read its clock.
    const qint64 durationMs = sent.msecsTo(received);
    if (durationMs / 1000 > 30)
        return;
    const std::optional<QDateTime> serverTime = parseHttpDate(*dateHeader);
    if (!serverTime)
        return;
    const qint64 offset = roundedSeconds(serverTime->toMSecsSinceEpoch() - sent.toMSecsSinceEpoch() - durationMs / 2);
    // A server further off than this is wrong, not merely skewed: keep what we knew.
    if (offset >= -30 && offset <= 30)
        m_clockOffsets.insert(origin, offset);
}

namespace {

// Reads a fixed-width number of digits; none unless every character is a digit.
std::optional<int> digits(QStringView text, qsizetype from, qsizetype count)
{
    if (from < 0 || from + count > text.size())
        return std::nullopt;
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    return value;
}

int monthNumber(QStringView name)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == QLatin1String(months[i]))
            return i + 1;
    }
    return 0;
}

bool isDayName(QStringView name, bool longForm)
{
    static const char* const shortNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const longNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    for (int i = 0; i < 7; ++i) {
        if (name == QLatin1String(longForm ? longNames[i] : shortNames[i]))
            return true;
    }
    return false;
}

// "HH:MM:SS" at `from`.
std::optional<QTime> timeOfDay(QStringView text, qsizetype from)
{
    const auto hour = digits(text, from, 2);
    const auto minute = digits(text, from + 3, 2);
    const auto second = digits(text, from + 6, 2);
    if (!hour || !minute || !second || text[from + 2] != u':' || text[from + 5] != u':')
        return std::nullopt;
    const QTime time(*hour, *minute, *second);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

std::optional<QDateTime> utcDateTime(int year, int month, int day, std::optional<QTime> time)
{
    const QDate date(year, month, day);
    if (!date.isValid() || !time)
        return std::nullopt;
    return QDateTime(date, *time, Qt::UTC);
}

}  // namespace

std::optional<QDateTime> parseHttpDate(const QString& text)
{
    const QStringView s(text);
    const qsizetype comma = s.indexOf(u',');
    if (comma == 3) {
        // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
        if (s.size() != 29 || !isDayName(s.left(3), false) || s[4] != u' ' || s[7] != u' ' || s[11] != u' '
            || s[16] != u' ' || s[25] != u' ' || s.mid(26) != QLatin1String("GMT"))
            return std::nullopt;
        const auto day = digits(s, 5, 2);
        const auto year = digits(s, 12, 4);
        const int month = monthNumber(s.mid(8, 3));
        if (!day || !year || month == 0)
            return std::nullopt;
        return utcDateTime(*year, month, *day, timeOfDay(s, 17));
    }
    if (comma > 3) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        const QStringView rest = s.mid(comma + 1);
        if (!isDayName(s.left(comma), true) || rest.size() != 23 || rest[0] != u' ' || rest[3] != u'-'
            || rest[7] != u'-' || rest[10] != u' ' || rest[19] != u' ' || rest.mid(20) != QLatin1String("GMT"))
            return std::nullopt;
        const auto day = digits(rest, 1, 2);
        const auto shortYear = digits(rest, 8, 2);
        const int month = monthNumber(rest.mid(4, 3));
        if (!day || !shortYear || month == 0)
            return std::nullopt;
        // Two-digit years: 70 to 99 are the last century, the rest this one.
        const int year = *shortYear >= 70 ? 1900 + *shortYear : 2000 + *shortYear;
        return utcDateTime(year, month, *day, timeOfDay(rest, 11));
    }
    if (comma < 0) {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (s.size() != 24 || !isDayName(s.left(3), false) || s[3] != u' ' || s[7] != u' ' || s[10] != u' '
            || s[19] != u' ')
            return std::nullopt;
        const int month = monthNumber(s.mid(4, 3));
        const auto day = s[8] == u' ' ? digits(s, 9, 1) : digits(s, 8, 2);
        const auto year = digits(s, 20, 4);
        if (month == 0 || !day || !year)
            return std::nullopt;
        return utcDateTime(*year, month, *day, timeOfDay(s, 11));
    }
    return std::nullopt;
}

}  // namespace quorvane
