#pragma once
// What the offscreen interface benchmarks share: letting queued deletions and events run, the
// median and worst of a figure's samples, the --runs argument, and the console's audit report of
// `count` events as the organization server sends it.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/strict_json.h"

namespace quorvane::bench {

// Runs deferred deletions and queued events, as the event loop would between two user actions.
inline void settle()
{
    for (int turn = 0; turn < 3; ++turn) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// One measured step over several runs, printed as its median and worst in milliseconds.
struct Figures {
    std::vector<double> millis;
    void add(const QElapsedTimer& timer) { millis.push_back(double(timer.nsecsElapsed()) / 1e6); }
    void print(const char* name, int width = 44, const char* samples = "runs") const
    {
        if (millis.empty())
            return;
        std::vector<double> sorted = millis;
        std::sort(sorted.begin(), sorted.end());
        std::printf("%-*s median %8.2f ms   worst %8.2f ms   (%zu %s)\n", width, name, sorted[sorted.size() / 2],
                    sorted.back(), sorted.size(), samples);
    }
};

// The value of "--runs N" on the command line, else `fallback`; at least one.
inline int runsArgument(int argc, char** argv, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--runs")
            return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

// `count` audit events: five operations in turn, 97 actors, 1013 targets, one event every 30
// seconds, and every fifth a coverage event with one recent observation.
inline JsonValue auditReport(int count)
{
    const char* actions[] = {"membership.change", "grant.offer", "organization.member-security", "observation.coverage",
                             "organization.access-revoke"};
    JsonArray rows;
    rows.reserve(count);
    for (int index = 0; index < count; ++index) {
        JsonObject row{{"id", QStringLiteral("event-%1").arg(index)},
                       {"scopeId", "org-acme"},
                       {"action", actions[index % 5]},
                       {"actor", QStringLiteral("identity-%1").arg(index % 97)},
                       {"target", QStringLiteral("resource-%1").arg(index % 1013)},
                       {"time", 1'700'000'000 + index * 30},
                       {"detail", QStringLiteral("Changed by the console of device %1").arg(index % 31)}};
        if (index % 5 == 3)
            row.insert(QStringLiteral("recentObservations"),
                       JsonArray{JsonObject{{"at", 1'700'000'000 + index}, {"action", "read"}, {"targetHash", "h"}}});
        rows.append(std::move(row));
    }
    return rows;
}

}  // namespace quorvane::bench
