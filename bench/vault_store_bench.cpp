// Unlock-and-load of a vault of 10,000 records and one save after editing one record, on a real
// database file with the real security library and key store, measured the way the program runs.
// The vault is made once; each round then unlocks it in a fresh process, as a start of the program
// does, and that process keeps what the interface keeps of an open vault (the visible records in
// the record list's model and the shown record). Prints, from one run: the load time after the key
// derivation, the resident memory that the unlock adds (nothing trimmed: the allocator keeps what
// it keeps, as in the program) and what stays after the lock, beside the time of one key
// derivation, one master-password check and the seals of a one-record save. Run from the build's
// bin folder inside a session with an unlocked keyring (scripts/with-keyring), for instance:
//   dbus-run-session -- scripts/with-keyring build/bin/vault_store_bench
// `vault_store_bench load FOLDER` is one such round on its own (what the rounds run).
#include "app/core/domain.h"
#include "base/errors.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/interface/workspace/record_rows.h"
#include "app/interface/workspace/visible_records.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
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

// A website record as users keep them: a title of about 20 characters, a username, a
// 20-character password, a website and a note of 100 characters.
VaultRecord sampleRecord(int i)
{
    VaultRecord record(newId(), QStringLiteral("Service account %1").arg(i, 5, 10, QLatin1Char('0')));
    record.recordType = QStringLiteral("website");
    record.notes = QStringLiteral("Rotated quarterly by the owner team %1; ask before changing the recovery address or the second factor.")
                       .arg(i % 17, 2, 10, QLatin1Char('0'))
                       .left(100);
    record.fields = {
        CustomField(newId(), QStringLiteral("Website URLs"), QStringLiteral("URL"), QStringLiteral("https://service%1.example.com/login").arg(i)),
        CustomField(newId(), QStringLiteral("Username or email"), QStringLiteral("Text"), QStringLiteral("user%1@example.org").arg(i)),
        CustomField(newId(), QStringLiteral("Password"), QStringLiteral("Password"), newId().left(20)),
    };
    record.fields[0].role = QStringLiteral("website.urls");
    record.fields[1].role = QStringLiteral("username");
    record.fields[2].role = QStringLiteral("password");
    return record;
}

// Resident memory of the process in bytes, as the system counts it: whatever the allocator keeps,
// and the pages of program and library code read in from their files.
struct Resident {
    double all = 0;
    double privateData = 0;  // without the file-backed pages: what the program itself holds
};

Resident resident()
{
#ifdef Q_OS_LINUX
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 3)
        return {};
    const double page = double(sysconf(_SC_PAGESIZE));
    return {fields[1].toDouble() * page, (fields[1].toDouble() - fields[2].toDouble()) * page};
#else
    return {};
#endif
}

// CPU time of `clock` in milliseconds: a crowded machine stretches the elapsed time, not this.
double cpuMilliseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

VaultStoreOptions optionsFor(const QString& folder)
{
    VaultStoreOptions options;
    options.dataFolder = folder;
    return options;
}

// One round in this fresh process: unlock the vault of `folder`, keep what the interface keeps of
// it, lock (the copies are dropped on the lock's notification, as the screens drop theirs). Prints
// "load-ms derivation-ms added-bytes after-lock-bytes interface-cpu-ms process-cpu-ms", the CPU
// times being those of the load after the key derivation.
int loadRound(const QString& folder)
{
    VaultStore store(optionsFor(folder));
    store.initialize();
    QElapsedTimer clock;
    clock.start();
    qint64 derivationStart = 0, derivationEnd = 0;  // the native "unlock" request
    double interfaceCpuStart = 0, processCpuStart = 0;
    store.security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
        if (op == QLatin1String("unlock") && stage == SecurityCore::NativeStage::SentToWorker)
            derivationStart = clock.nsecsElapsed();
        if (op == QLatin1String("unlock") && stage == SecurityCore::NativeStage::WorkerReplied) {
            derivationEnd = clock.nsecsElapsed();
            interfaceCpuStart = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
            processCpuStart = cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID);
        }
    });
    const Resident before = resident();
    wait(store.unlock(kPassword));
    const qint64 loaded = clock.nsecsElapsed();
    const double interfaceCpu = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - interfaceCpuStart;
    const double processCpu = cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID) - processCpuStart;
    if (store.records.size() != kRecords)
        throw StateError(QStringLiteral("The vault did not load every record"));

    // What the interface holds while the vault is open: the record list's model of the visible
    // records and the record shown in the detail.
    RecordListModel rows;
    VisibleRecords visible = visibleRecords(store.records, store.groups, RecordFilter());
    std::optional<VaultRecord> shown = visible.first();
    rows.setRecords(std::move(visible), shown->id);
    const Resident unlocked = resident();

    // The screens let go of their copies when the store notifies the lock, as the interface does.
    QObject::connect(&store, &VaultStore::changed, [&] {
        if (store.unlocked())
            return;
        if (shown)
            wipe(*shown);
        shown.reset();
        rows.setRecords({}, std::nullopt);
    });
    wait(store.lock());
    const Resident locked = resident();
    std::printf("%.3f %.3f %.0f %.0f %.0f %.3f %.3f\n", (loaded - derivationEnd) / 1e6, (derivationEnd - derivationStart) / 1e6,
                unlocked.all - before.all, locked.all - before.all, locked.privateData - before.privateData, interfaceCpu,
                processCpu);
    return 0;
}

struct RoundFigures {
    double load = 0, derivation = 0, added = 0, afterLock = 0, privateAfterLock = 0, interfaceCpu = 0, processCpu = 0;
};

RoundFigures runRound(const QString& folder)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("load"), folder});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        throw StateError(QStringLiteral("A load round failed"));
    const QList<QByteArray> figures = child.readAllStandardOutput().trimmed().split(' ');
    if (figures.size() != 7)
        throw StateError(QStringLiteral("A load round printed no figures"));
    return {figures[0].toDouble(), figures[1].toDouble(), figures[2].toDouble(),
            figures[3].toDouble(), figures[4].toDouble(), figures[5].toDouble(), figures[6].toDouble()};
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    try {
        const QStringList arguments = application.arguments();
        if (arguments.size() == 3 && arguments[1] == QLatin1String("load"))
            return loadRound(arguments[2]);

        QTemporaryDir folder;
        double firstSave = 0;
        std::vector<double> checks, saves;
        std::vector<int> saveSeals;
        {
            VaultStore store(optionsFor(folder.path()));
            store.initialize();
            int seals = 0;
            store.security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
                if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("seal"))
                    ++seals;
            });
            wait(store.create(QStringLiteral("Benchmark"), kPassword, PersonalHosting()));
            for (int i = 0; i < kRecords; ++i)
                store.records.append(sampleRecord(i));
            QElapsedTimer timer;
            timer.start();
            wait(store.persist());
            firstSave = timer.nsecsElapsed() / 1e6;
            for (int round = 0; round < kRounds; ++round) {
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
        }  // the data folder is free for the rounds' processes now

        std::vector<double> loads, derivations, added, afterLock, privateAfterLock, interfaceCpu, processCpu;
        for (int round = 0; round < kRounds; ++round) {
            const RoundFigures figures = runRound(folder.path());
            loads.push_back(figures.load);
            derivations.push_back(figures.derivation);
            added.push_back(figures.added);
            afterLock.push_back(figures.afterLock);
            privateAfterLock.push_back(figures.privateAfterLock);
            interfaceCpu.push_back(figures.interfaceCpu);
            processCpu.push_back(figures.processCpu);
        }

        std::printf("vault of %d records, %d rounds (medians; each load in a fresh process)\n", kRecords, kRounds);
        std::printf("  first save (seals everything):         %9.1f ms\n", firstSave);
        std::printf("  one key derivation (native unlock):     %9.1f ms\n", median(derivations));
        std::printf("  load after the key derivation:          %9.1f ms  (goal: at most 250 ms)\n", median(loads));
        std::printf("  its CPU time: interface thread %.1f ms, whole process %.1f ms (a crowded machine stretches the load, not these)\n",
                    median(interfaceCpu), median(processCpu));
        std::printf("  resident memory added by the unlock:    %9.1f MB  (goal: at most 40 MB; interface copies included)\n",
                    median(added) / 1e6);
        std::printf("  resident memory still added after lock: %9.1f MB  (library code read in included)\n",
                    median(afterLock) / 1e6);
        std::printf("    of which the program's own data:      %9.1f MB\n", median(privateAfterLock) / 1e6);
        std::printf("  master password check (for scale):      %9.1f ms\n", median(checks));
        std::printf("  save after editing one record:          %9.1f ms\n", median(saves));
        std::printf("  native seal requests of that save:      %9d     (goal: 1)\n",
                    *std::max_element(saveSeals.begin(), saveSeals.end()));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
