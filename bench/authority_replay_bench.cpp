// Replay of an organization's authority journal of 1,000, 10,000 and 50,000 statements, as every
// authorization load does it: each statement verified again by the real security library, chained,
// applied and snapshotted. The journal is signed once before the timed rounds with the shared
// crypto library, by a founder whose directory entry the workspace already holds (one fetch per
// identity is not what is measured). Every length is measured the same way: in each round, every
// length in turn replays about as many statements as the longest journal holds (the 1,000 journal
// 50 times, the 10,000 one 5 times, the 50,000 one once), so that all lengths share the machine's
// moments alike and a short journal is not judged by a few milliseconds of one crowded instant;
// a round's figure is the mean time per replay of its replays, and the figure printed is the
// median of the rounds' figures. Prints, per journal length, that time per replay and per
// statement, and the CPU time of the interface thread and of the rest of the process per
// replay; per statement, the interface thread's time in the system, the page faults of the
// interface thread and of the process (fresh heap the replay takes), and the heap its result
// still holds once it returned (the program keeps it); then the two goals: 10,000 statements
// under 500 ms, and the time per statement flat within 20% from 1,000 to 50,000 statements.
// Run from the build's bin folder inside a session with an unlocked keyring:
//   dbus-run-session -- scripts/with-keyring build/bin/authority_replay_bench [length...]
// Lengths given as arguments (up to 50,000) replace the three, for profiling one of them.
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/store_engines.h"
#include "app/organization/rules/authority_replay.h"
#include "app/sync/personal_sync.h"
#include "security/crypto/certificates.h"
#include "security/crypto/keys.h"
#include "security/crypto/statements.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

using namespace quorvane;

namespace {

// The journal lengths measured; the longest is signed once and the others are its beginnings.
constexpr int kLengths[] = {1'000, 10'000, 50'000};
constexpr int kLongest = 50'000;
const QString kOrigin = QStringLiteral("https://org.example");
const QString kScope = QStringLiteral("0123456789abcdef0123456789abcdef");

QCoro::Task<> settle(QCoro::Task<> task, std::exception_ptr* failure, bool* finished, QEventLoop* loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *failure = std::current_exception();
    }
    *finished = true;
    loop->quit();
}

QCoro::Task<> discard(QCoro::Task<QString> task)
{
    co_await std::move(task);
}

// Runs the task to completion on a nested event loop, as the interface loop would.
void wait(QCoro::Task<> task)
{
    std::exception_ptr failure;
    bool finished = false;
    QEventLoop loop;
    auto runner = settle(std::move(task), &failure, &finished, &loop);
    if (!finished)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
}

// CPU time of `clock` in milliseconds: a crowded machine stretches the elapsed time, not this.
double cpuMilliseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Page faults so far of `who` (RUSAGE_THREAD or RUSAGE_SELF): a fault is a page the heap took
// fresh from the system, which a replay that reuses its memory does not pay.
double pageFaults(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_minflt + usage.ru_majflt);
}

// CPU time the interface thread spent in the system, in milliseconds: mostly the page faults of
// fresh heap.
double interfaceSystemMilliseconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

// Bytes the heap hands out at the moment, over every arena.
double heapInUse()
{
    const struct mallinfo2 heap = mallinfo2();
    return double(heap.uordblks + heap.hblkhd);
}

struct Founder {
    crypto::SigningKey root = crypto::SigningKey::generate();
    crypto::PublicIdentity identity =
        crypto::PublicIdentity::fromKeys(root.publicKey(), crypto::SigningKey::generate().publicKey());
    crypto::SigningKey device = crypto::SigningKey::generate();
    QString deviceId = QStringLiteral("founder-device");
    qint64 now = QDateTime::currentSecsSinceEpoch();
    QString certificate = crypto::issueCertificate(root, identity, deviceId, kOrigin, device.publicKey(), {}, now - 300,
                                                   now + crypto::kCertificateLifetimeSeconds);
};

// The journal: rotation fences, and every 100th statement a new member, so the roles that every
// snapshot holds grow as they do in a living organization.
struct SignedJournal {
    JsonArray statements;
    std::vector<JsonValue> heads{JsonValue()};  // heads[n]: the head after n statements

    // The authorization document serving the first `count` statements.
    JsonObject document(int count) const
    {
        return JsonObject{{"statements", statements.mid(0, count)}, {"authorityRevision", count}, {"authorityHead", heads[size_t(count)]}};
    }
};

SignedJournal signedJournal(const Founder& founder, int count)
{
    SignedJournal journal;
    for (int i = 0; i < count; ++i) {
        JsonObject data{{"scopeId", kScope}, {"authorityRevision", i}, {"authorityPrevious", journal.heads.back()}};
        QString operation = QStringLiteral("keys.rotation-fence");
        if (i % 100 == 0) {
            operation = QStringLiteral("membership.change");
            data.insert("identityId", QStringLiteral("member-%1").arg(i));
            data.insert("role", "member");
        } else {
            data.insert("rotationId", QStringLiteral("rotation-%1").arg(i));
            data.insert("rotationHash", authorityProofHash(QString::number(i)));
            data.insert("resourceIds", JsonArray{QStringLiteral("resource-%1").arg(i % 250)});
        }
        const crypto::StatementClaims claims{founder.identity.identityId, founder.deviceId, kOrigin, founder.now,
                                             founder.now + 600, QStringLiteral("op-%1").arg(i), operation, data};
        const QString proof = crypto::signStatement(founder.device, claims);
        journal.statements.append(JsonObject{{"proof", proof}, {"certificate", founder.certificate}});
        journal.heads.push_back(authorityProofHash(proof));
    }
    return journal;
}

// Rounds per run; every length is replayed in each of them.
constexpr int kRounds = 5;

struct Figures {
    int statements = 0;
    int replaysPerRound = 0;
    double median = 0;  // ms per replay: the median of the rounds' mean times per replay
    double best = 0;    // the best round's mean time per replay
    double interfaceCpu = 0;  // ms per replay
    double otherCpu = 0;
    double interfaceSystem = 0;  // ms per replay of the interface thread's CPU spent in the system
    double interfaceFaults = 0;  // page faults per replay
    double processFaults = 0;
    double retained = 0;  // heap bytes per replay still held by its result once it returned
    double perStatement() const { return median * 1000.0 / statements; }
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    try {
        QTemporaryDir folder;
        VaultStoreOptions options;
        options.dataFolder = folder.path();
        options.engines = createStoreEngines;
        VaultStore store(options);
        store.initialize();
        wait(discard(store.create(QStringLiteral("Benchmark"), QStringLiteral("benchmark master password"), PersonalHosting())));

        const Founder founder;
        QElapsedTimer timer;
        timer.start();
        std::vector<int> lengths(std::begin(kLengths), std::end(kLengths));
        if (argc > 1) {
            lengths.clear();
            for (int i = 1; i < argc; ++i)
                lengths.push_back(std::clamp(QByteArray(argv[i]).toInt(), 1, kLongest));
        }
        const int longest = *std::max_element(lengths.begin(), lengths.end());
        const SignedJournal journal = signedJournal(founder, longest);
        std::printf("signed %d statements in %.0f ms (not timed below)\n", longest, timer.nsecsElapsed() / 1e6);

        OrganizationConnections& connections = store.organizationConnections();
        PersonalSync& control = connections.control(kOrigin);
        wait(control.load());
        control.state()->insert("device", JsonObject{{"identityId", QStringLiteral("reader")}});
        OrganizationAccess& access = connections.registerOrganization(kOrigin, kScope, QStringLiteral("srv"));
        access.accessToken = QStringLiteral("bench");
        access.sessionWatch = connections.startStopwatch();
        access.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
        access.expiresIn = 3600;

        // Each round replays about `longest` statements per length; the rounds' figures are
        // treated alike for every length.
        std::vector<Figures> figures;
        std::vector<JsonObject> documents;
        std::vector<std::vector<double>> roundFigures(lengths.size());
        for (const int length : lengths) {
            Figures figure;
            figure.statements = length;
            figure.replaysPerRound = std::max(1, longest / length);
            figures.push_back(figure);
            documents.push_back(journal.document(length));
        }
        for (int round = 0; round < kRounds; ++round) {
            for (size_t which = 0; which < lengths.size(); ++which) {
                Figures& figure = figures[which];
                const int length = figure.statements;
                double elapsed = 0;
                for (int replay = 0; replay < figure.replaysPerRound; ++replay) {
                    access.directoryCache = JsonObject{
                        {founder.identity.identityId,
                         JsonObject{{"rootKey", founder.identity.text},
                                    {"devices", JsonArray{JsonObject{{"id", founder.deviceId}, {"certificate", founder.certificate}}}}}}};
                    access.trust = JsonObject{{"authority", founder.identity.identityId}};
                    const double heapStart = heapInUse();
                    const double interfaceFaultsStart = pageFaults(RUSAGE_THREAD);
                    const double interfaceSystemStart = interfaceSystemMilliseconds();
                    const double processFaultsStart = pageFaults(RUSAGE_SELF);
                    const double interfaceStart = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
                    const double processStart = cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID);
                    timer.restart();
                    wait(OrganizationAuthority::validateAuthorityJournal(connections, &access, documents[which]));
                    elapsed += timer.nsecsElapsed() / 1e6;
                    const double interfaceCpu = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - interfaceStart;
                    figure.interfaceCpu += interfaceCpu;
                    figure.otherCpu += cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID) - processStart - interfaceCpu;
                    figure.interfaceFaults += pageFaults(RUSAGE_THREAD) - interfaceFaultsStart;
                    figure.interfaceSystem += interfaceSystemMilliseconds() - interfaceSystemStart;
                    figure.processFaults += pageFaults(RUSAGE_SELF) - processFaultsStart;
                    figure.retained += heapInUse() - heapStart;
                    if (access.trust->value("authorityJournal")["revision"] != JsonValue(length))
                        throw std::runtime_error("the replay did not reach the end of the journal");
                }
                roundFigures[which].push_back(elapsed / figure.replaysPerRound);
            }
        }
        for (size_t which = 0; which < figures.size(); ++which) {
            Figures& figure = figures[which];
            std::vector<double>& rounds = roundFigures[which];
            std::sort(rounds.begin(), rounds.end());
            figure.median = rounds[rounds.size() / 2];
            figure.best = rounds.front();
            const int replays = kRounds * figure.replaysPerRound;
            figure.interfaceCpu /= replays;
            figure.otherCpu /= replays;
            figure.interfaceFaults /= replays;
            figure.interfaceSystem /= replays;
            figure.processFaults /= replays;
            figure.retained /= replays;
            // The interface thread walks the journal while the library verifies statements ahead
            // of it: the two CPU figures overlap in time.
            std::printf("replay of %6d statements: %6.1f ms, %5.1f us per statement (median of %d rounds of %2d replays; "
                        "best round %6.1f ms); cpu per statement: interface thread %5.1f us, security workers and others %5.1f us\n",
                        figure.statements, figure.median, figure.perStatement(), kRounds, figure.replaysPerRound, figure.best,
                        figure.interfaceCpu * 1000.0 / figure.statements, figure.otherCpu * 1000.0 / figure.statements);
            std::printf("    per statement: interface thread in the system %.1f us; page faults %.2f on the interface "
                        "thread, %.2f in the process; heap held by the result %.0f bytes\n",
                        figure.interfaceSystem * 1000.0 / figure.statements, figure.interfaceFaults / figure.statements,
                        figure.processFaults / figure.statements, figure.retained / figure.statements);
        }

        for (const Figures& figure : figures) {
            if (figure.statements == 10'000)
                std::printf("goal: 10,000 statements in under 500 ms: %.0f ms (%s)\n", figure.median,
                            figure.median < 500 ? "met" : "missed");
        }
        if (figures.size() > 1) {
            double fastest = figures.front().perStatement();
            double slowest = fastest;
            for (const Figures& figure : figures) {
                fastest = std::min(fastest, figure.perStatement());
                slowest = std::max(slowest, figure.perStatement());
            }
            const double spread = (slowest / fastest - 1.0) * 100.0;
            std::printf("goal: time per statement flat within 20%% from the shortest to the longest journal (medians above): "
                        "%.1f to %.1f us, %.0f%% apart (%s)\n",
                        fastest, slowest, spread, spread <= 20.0 ? "met" : "missed");
        }
        wait(store.lock());
    } catch (const QuorvaneError& error) {
        std::fprintf(stderr, "failed: %s\n", qPrintable(error.text()));
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
