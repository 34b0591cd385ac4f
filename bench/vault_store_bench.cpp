// Unlock-and-load of a vault of 10,000 records and one save after editing one record, on a real
// database file with the real security library and key store. Prints the load time beside the
// time of one master-password check (one key derivation), how many native "seal" requests the
// save sent, and the resident memory that the loaded records add to the process. Run from the build's bin folder inside a session with an unlocked keyring
// (scripts/with-keyring), for instance:
//   dbus-run-session -- scripts/with-keyring build/bin/vault_store_bench
// With QUORVANE_BENCH_LOAD_ONLY=1 the rounds only lock and unlock, so that a profile of the run
// shows the load without the password check and the saves; it also prints the monotonic clock
// window of each load after the key derivation, for `perf record -k CLOCK_MONOTONIC` and
// `perf report --time`.
#include "app/core/domain.h"
#include "base/errors.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#ifdef Q_OS_LINUX
#include <malloc.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <vector>

using namespace quorvane;

namespace {

constexpr int kRecords = 10'000;
constexpr int kRounds = 5;
const QString kPassword = QStringLiteral("benchmark master password");

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
};

template <typename T>
QCoro::Task<> settle(QCoro::Task<T> task, Outcome<T>* outcome, QEventLoop* loop)
{
    try {
        outcome->value = co_await std::move(task);
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    loop->quit();
}

QCoro::Task<bool> done(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return true;
}

// Runs the task to completion on a nested event loop, as the interface loop would.
template <typename T>
T wait(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    QEventLoop loop;
    auto runner = settle(std::move(task), &outcome, &loop);
    if (!outcome.value && !outcome.failure)
        loop.exec();
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    return std::move(*outcome.value);
}
void wait(QCoro::Task<> task)
{
    wait(done(std::move(task)));
}

VaultRecord sampleRecord(int i)
{
    VaultRecord record(newId(), QStringLiteral("Service account %1").arg(i));
    record.recordType = QStringLiteral("website");
    record.notes = QStringLiteral("Rotated quarterly; owner team %1.").arg(i % 17);
    record.fields = {
        CustomField(newId(), QStringLiteral("Website URLs"), QStringLiteral("URL"), QStringLiteral("https://service%1.example.com/login").arg(i)),
        CustomField(newId(), QStringLiteral("Username or email"), QStringLiteral("Text"), QStringLiteral("user%1@example.org").arg(i)),
        CustomField(newId(), QStringLiteral("Password"), QStringLiteral("Password"), QStringLiteral("p4ss-%1-%2").arg(i).arg(newId())),
    };
    record.fields[0].role = QStringLiteral("website.urls");
    record.fields[1].role = QStringLiteral("username");
    record.fields[2].role = QStringLiteral("password");
    return record;
}

#ifdef Q_OS_LINUX
// CPU time of every thread of this process, in milliseconds, keyed by thread id: shows which
// thread a load keeps busy, with less noise from other programs than the elapsed time.
std::map<long, double> threadCpuTimes()
{
    std::map<long, double> times;
    for (const QString& entry : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const long tid = entry.toLong();
        // The kernel's clock of one thread: CPUCLOCK_SCHED of a thread id.
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned long>(tid) << 3) | 6);
        timespec now{};
        if (clock_gettime(clock, &now) == 0)
            times[tid] = now.tv_sec * 1e3 + now.tv_nsec / 1e6;
    }
    return times;
}
#else
std::map<long, double> threadCpuTimes()
{
    return {};
}
#endif

#ifdef Q_OS_LINUX
// Resident memory of the process in bytes, after the allocator has handed back what it no longer
// uses: what is counted is what the process keeps, not freed memory the allocator still caches.
double residentBytes()
{
    malloc_trim(0);
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) : 0;
}
#else
double residentBytes()
{
    return 0;
}
#endif

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    try {
        QTemporaryDir folder;
        VaultStoreOptions options;
        options.dataFolder = folder.path();
        VaultStore store(options);
        store.initialize();
        int seals = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 derivationStart = 0, derivationEnd = 0;  // the native "unlock" request of the last unlock
        store.security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
            if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("seal"))
                ++seals;
            if (op == QLatin1String("unlock") && stage == SecurityCore::NativeStage::SentToWorker)
                derivationStart = clock.nsecsElapsed();
            if (op == QLatin1String("unlock") && stage == SecurityCore::NativeStage::WorkerReplied)
                derivationEnd = clock.nsecsElapsed();
        });

        wait(store.create(QStringLiteral("Benchmark"), kPassword, PersonalHosting()));
        for (int i = 0; i < kRecords; ++i)
            store.records.append(sampleRecord(i));
        QElapsedTimer timer;
        timer.start();
        wait(store.persist());
        const double firstSave = timer.nsecsElapsed() / 1e6;

        const bool loadOnly = qEnvironmentVariableIntValue("QUORVANE_BENCH_LOAD_ONLY") == 1;
        std::vector<double> loads, derivations, afterDerivation, checks, saves, residentAdded;
        std::vector<int> saveSeals;
        const int rounds = loadOnly ? 3 * kRounds : kRounds;
        for (int round = 0; round < rounds; ++round) {
            wait(store.lock());
            const double residentLocked = residentBytes();
            const qint64 started = clock.nsecsElapsed();
            std::map<long, double> cpuAtDerivationEnd;
            if (loadOnly) {
                store.security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
                    if (op == QLatin1String("unlock") && stage == SecurityCore::NativeStage::SentToWorker)
                        derivationStart = clock.nsecsElapsed();
                    if (op == QLatin1String("unlock") && stage == SecurityCore::NativeStage::WorkerReplied) {
                        cpuAtDerivationEnd = threadCpuTimes();
                        derivationEnd = clock.nsecsElapsed();
                    }
                });
            }
            wait(store.unlock(kPassword));
            const qint64 finished = clock.nsecsElapsed();
            residentAdded.push_back(residentBytes() - residentLocked);
            const std::map<long, double> cpuAtEnd = loadOnly ? threadCpuTimes() : std::map<long, double>();
            loads.push_back((finished - started) / 1e6);
            derivations.push_back((derivationEnd - derivationStart) / 1e6);
            afterDerivation.push_back((finished - derivationEnd) / 1e6);
            if (store.records.size() != kRecords)
                throw StateError(QStringLiteral("The vault did not load every record"));
            if (loadOnly) {
                const double base = clock.msecsSinceReference() / 1e3;  // where the clock started
                std::printf("  load window: %.6f,%.6f  (%.1f ms; CPU ms by thread:", base + derivationEnd / 1e9,
                            base + finished / 1e9, (finished - derivationEnd) / 1e6);
                for (const auto& [tid, time] : cpuAtEnd) {
                    const double used = time - (cpuAtDerivationEnd.count(tid) ? cpuAtDerivationEnd.at(tid) : 0.0);
                    if (used >= 1)
                        std::printf(" %ld: %.1f", tid, used);
                }
                std::printf(")\n");
                continue;
            }

            timer.restart();
            wait(store.validateMasterPassword(kPassword));
            checks.push_back(timer.nsecsElapsed() / 1e6);

            store.records[round * 997 % kRecords].notes = QStringLiteral("edited in round %1").arg(round);
            seals = 0;
            timer.restart();
            wait(store.persist());
            saves.push_back(timer.nsecsElapsed() / 1e6);
            saveSeals.push_back(seals);
        }
        wait(store.lock());

        std::printf("vault of %d records, %d rounds (medians)\n", kRecords, rounds);
        std::printf("  first save (seals everything):       %9.1f ms\n", firstSave);
        std::printf("  unlock and load:                      %9.1f ms\n", median(loads));
        std::printf("  one key derivation (native unlock):   %9.1f ms\n", median(derivations));
        std::printf("  load after the key derivation:        %9.1f ms  (goal: at most 300 ms)\n",
                    median(afterDerivation));
        std::printf("  resident memory added by the records: %9.1f MB  (goal: at most 50 MB; first load %.1f MB)\n",
                    median(residentAdded) / 1e6, residentAdded.front() / 1e6);
        if (loadOnly) {
            std::printf("  fastest load after the key derivation: %8.1f ms\n",
                        *std::min_element(afterDerivation.begin(), afterDerivation.end()));
            return 0;
        }
        std::printf("  master password check (for scale):    %9.1f ms\n", median(checks));
        std::printf("  save after editing one record:        %9.1f ms\n", median(saves));
        std::printf("  native seal requests of that save:    %9d     (goal: 1)\n",
                    *std::max_element(saveSeals.begin(), saveSeals.end()));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
