// Throughput of large local seals and opens through SecurityCore (worker thread, chunked local
// envelopes, the security library), printed beside raw libsodium XChaCha20-Poly1305 on the same
// bytes in the same run. Run from the build's bin folder, where the security library lives.
#include "base/errors.h"
#include "app/core/security.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <sodium.h>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#endif

#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

using namespace quorvane;

namespace {

QCoro::Task<> settle(QCoro::Task<JsonObject> task, std::optional<JsonObject>& result, std::exception_ptr& error,
    bool& done, QEventLoop& loop)
{
    try {
        result = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

JsonObject run(SecurityCore& core, JsonObject request)
{
    std::optional<JsonObject> result;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    settle(core.call(std::move(request)), result, error, done, loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

double megabytesPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return static_cast<double>(bytes) / 1e6 / (static_cast<double>(nanoseconds) / 1e9);
}

// Printable text, so that its UTF-8 bytes are the measured bytes.
QString sampleText(qint64 bytes)
{
    QByteArray random(static_cast<qsizetype>(bytes / 4 * 3 + 3), Qt::Uninitialized);
    randombytes_buf(random.data(), static_cast<size_t>(random.size()));
    return QString::fromLatin1(random.toBase64().left(static_cast<qsizetype>(bytes)));
}

// Pages the process touched for the first time so far: on a virtual machine a fresh page can
// cost more than the cipher spends on it, so the figure explains much of the bridge's time.
long minorFaults()
{
#ifdef Q_OS_LINUX
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
#else
    return 0;
#endif
}

// Bytes of memory the texts of a value occupy (QString holds UTF-16).
qint64 textBytes(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Text: return value.toText().size() * 2;
    case JsonValue::Kind::List: {
        qint64 total = 0;
        for (const JsonValue& element : value.toList())
            total += textBytes(element);
        return total;
    }
    case JsonValue::Kind::Object: {
        qint64 total = 0;
        for (const auto& [key, element] : value.toObject())
            total += textBytes(element);
        return total;
    }
    default: return 0;
    }
}

// How fast this machine hands out memory the process has never touched: the first write to
// each page of a fresh mapping.
double freshMemoryMegabytesPerSecond(qint64 bytes)
{
    std::vector<char> block;
    block.reserve(static_cast<size_t>(bytes));  // allocated, not yet touched
    QElapsedTimer timer;
    timer.start();
    block.resize(static_cast<size_t>(bytes), 1);
    return megabytesPerSecond(bytes, timer.nsecsElapsed());
}

struct Raw {
    double seal;
    double open;
};

Raw rawXChaCha(const QByteArray& bytes)
{
    unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    crypto_aead_xchacha20poly1305_ietf_keygen(key);
    randombytes_buf(nonce, sizeof nonce);
    const auto* ad = reinterpret_cast<const unsigned char*>("vault/records");
    std::vector<unsigned char> sealed(static_cast<size_t>(bytes.size()) + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    std::vector<unsigned char> opened(static_cast<size_t>(bytes.size()));
    unsigned long long sealedLength = 0;
    unsigned long long openedLength = 0;

    QElapsedTimer timer;
    timer.start();
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealedLength,
        reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<unsigned long long>(bytes.size()), ad, 13,
        nullptr, nonce, key);
    const qint64 sealNs = timer.nsecsElapsed();
    timer.restart();
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &openedLength, nullptr, sealed.data(), sealedLength, ad,
            13, nonce, key)
        != 0)
        throw std::runtime_error("raw open failed");
    const qint64 openNs = timer.nsecsElapsed();
    return {megabytesPerSecond(bytes.size(), sealNs), megabytesPerSecond(bytes.size(), openNs)};
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (sodium_init() < 0)
        return 1;
    try {
        SecurityCore core;
        run(core, JsonObject{{"op", "create"}, {"password", "benchmark password"}});

        std::printf("%-8s %-5s %14s %14s %8s %12s\n", "size", "step", "SecurityCore", "raw XChaCha", "ratio", "fresh pages");
        // Sizes in MiB may be given on the command line, for profiling one size alone.
        QList<qint64> sizes{64, 256};
        if (argc > 1) {
            sizes.clear();
            for (int i = 1; i < argc; ++i)
                sizes.append(QByteArray(argv[i]).toLongLong());
        }
        qint64 sealResultBytes = 0;
        qint64 openResultBytes = 0;
        qint64 plaintextBytes = 1;
        for (const qint64 mebibytes : sizes) {
            const qint64 bytes = mebibytes * 1'048'576;
            const QString plaintext = sampleText(bytes);
            const Raw raw = rawXChaCha(plaintext.toLatin1());

            QElapsedTimer timer;
            long faults = minorFaults();
            timer.start();
            const JsonObject envelope =
                run(core, JsonObject{{"op", "seal"}, {"context", "vault/records"}, {"plaintext", plaintext}});
            const double seal = megabytesPerSecond(bytes, timer.nsecsElapsed());
            const long sealFaults = minorFaults() - faults;
            faults = minorFaults();
            timer.restart();
            const JsonObject opened =
                run(core, JsonObject{{"op", "open"}, {"context", "vault/records"}, {"envelope", envelope}});
            const double open = megabytesPerSecond(bytes, timer.nsecsElapsed());
            const long openFaults = minorFaults() - faults;
            if (opened.value("plaintext") != JsonValue(plaintext))
                throw std::runtime_error("round trip differs");

            std::printf("%3lld MiB  %-5s %9.0f MB/s %9.0f MB/s %7.2f %12ld\n", static_cast<long long>(mebibytes), "seal",
                seal, raw.seal, seal / raw.seal, sealFaults);
            std::printf("%3lld MiB  %-5s %9.0f MB/s %9.0f MB/s %7.2f %12ld\n", static_cast<long long>(mebibytes), "open",
                open, raw.open, open / raw.open, openFaults);
            sealResultBytes = textBytes(JsonValue(envelope));
            openResultBytes = textBytes(opened.value("plaintext"));
            plaintextBytes = bytes;
        }
        // The results are new memory that the caller keeps: texts of UTF-16 base64 for a seal,
        // the UTF-16 text for an open. Writing them is a floor no bridge can go below.
        const double fresh = freshMemoryMegabytesPerSecond(sealResultBytes);
        std::printf("\nfirst touch of fresh memory here: %.0f MB/s\n", fresh);
        std::printf("a seal's result takes %.2f bytes of new memory per plaintext byte: at most %.0f MB/s\n",
            double(sealResultBytes) / double(plaintextBytes), fresh * double(plaintextBytes) / double(sealResultBytes));
        std::printf("an open's result takes %.2f bytes of new memory per plaintext byte: at most %.0f MB/s\n",
            double(openResultBytes) / double(plaintextBytes), fresh * double(plaintextBytes) / double(openResultBytes));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", errorText(error).toUtf8().constData());
        return 1;
    }
    return 0;
}
