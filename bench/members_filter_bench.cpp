// The console's member list at 10,000 members: one keystroke of the search, one filter change and
// one page turn, each filtering and sorting the whole list and cutting out the page of 20 that is
// drawn. Prints milliseconds per step, and the rows each step judges, which the machine's load
// does not change.
//
// Usage: members_filter_bench [--runs N]   (default 15)
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/interface/management/members_section.h"

namespace {

using namespace quorvane;

constexpr int kMembers = 10'000;

struct Figures {
    std::vector<double> millis;
    void add(const QElapsedTimer& timer) { millis.push_back(double(timer.nsecsElapsed()) / 1e6); }
    void print(const char* name) const
    {
        std::vector<double> sorted = millis;
        std::sort(sorted.begin(), sorted.end());
        std::printf("%-44s median %8.2f ms   worst %8.2f ms   (%zu runs)\n", name, sorted[sorted.size() / 2],
                    sorted.back(), sorted.size());
    }
};

// Console member rows as the console builds them: the verified entry over the report's row.
QList<JsonObject> memberRows()
{
    static const char* kRoles[] = {"member", "member", "member", "admin", "owner"};
    QList<JsonObject> rows;
    rows.reserve(kMembers);
    for (int index = 0; index < kMembers; ++index) {
        JsonObject row{{"identityId", QStringLiteral("identity-%1-").arg(index, 5, 10, QLatin1Char('0')) + QString(30, 'x')},
                       {"displayName", QStringLiteral("Member %1").arg((index * 7919) % kMembers)},
                       {"username", QStringLiteral("member%1").arg(index)},
                       {"role", QString::fromLatin1(kRoles[index % 5])},
                       {"active", index % 50 != 0},
                       {"suspended", index % 97 == 0},
                       {"directorySuspended", false},
                       {"serverSuspended", index % 89 == 0},
                       {"organizationVerified", index % 3 == 0},
                       {"teamIds", JsonArray{QStringLiteral("team-%1").arg(index % 12)}}};
        if (index % 11 != 0)
            row.insert("lastServerActivity", 1'700'000'000 + qint64(index) * 600);
        rows.append(std::move(row));
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 15;
    for (int index = 1; index + 1 < argc; ++index)
        if (std::strcmp(argv[index], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[index + 1]));
    const QList<JsonObject> rows = memberRows();
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000 + qint64(kMembers) * 600);
    const QString typed = QStringLiteral("member 12");

    Figures keystroke, filter, turn;
    qint64 judged = 0;
    int shown = 0;
    for (int run = 0; run < runs; ++run) {
        OrganizationMemberFilter search;
        for (int length = 1; length <= typed.size(); ++length) {
            search.search = typed.left(length);
            QElapsedTimer timer;
            timer.start();
            const MemberListPage page = memberListPage(rows, search, now, 0);
            keystroke.add(timer);
            judged += rows.size();
            shown = std::max(shown, int(page.rows.size()));
        }
        OrganizationMemberFilter active;
        active.status = QStringLiteral("active");
        active.sort = QStringLiteral("activity");
        QElapsedTimer timer;
        timer.start();
        const MemberListPage first = memberListPage(rows, active, now, 0);
        filter.add(timer);
        timer.restart();
        const MemberListPage last = memberListPage(rows, active, now, first.lastPage);
        turn.add(timer);
        shown = std::max(shown, int(last.rows.size()));
    }
    std::printf("%d members; rows judged per step: %d; panels drawn at most: %d\n", kMembers, kMembers, shown);
    keystroke.print("search keystroke (filter, sort, page)");
    filter.print("status filter, sorted by activity");
    turn.print("turn to the last page");
    std::printf("rows judged in all: %lld\n", static_cast<long long>(judged));
    return 0;
}
