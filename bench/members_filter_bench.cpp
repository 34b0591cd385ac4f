// The console's Members section at 10,000 members, in the program's real window (offscreen)
// against the loopback test server: one keystroke typed into the section's search field, one
// filter change and one page turn, each timed from the change until the section was rebuilt
// (member rows merged, filtered, sorted, one page of panels drawn) and painted. Prints
// milliseconds per step and the interface thread's CPU time per step, and the panels drawn, which
// the machine's load does not change.
// Run from the build's bin folder inside a session with an unlocked keyring:
//   dbus-run-session -- scripts/with-keyring build/bin/members_filter_bench [--gtest_repeat=N]
#include "tests/management/console_section_fixture.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "app/interface/management/members_section.h"
#include "app/interface/management/management_state.h"

namespace quorvane::test {
namespace {

constexpr int kMembers = 10'000;
constexpr int kRuns = 10;

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct Figures {
    std::vector<double> millis;
    std::vector<double> cpu;
    void print(const char* name) const
    {
        std::vector<double> wall = millis;
        std::vector<double> work = cpu;
        std::sort(wall.begin(), wall.end());
        std::sort(work.begin(), work.end());
        std::printf("%-40s median %8.2f ms (CPU %8.2f ms)   worst %8.2f ms   (%zu steps)\n", name,
                    wall[wall.size() / 2], work[work.size() / 2], wall.back(), wall.size());
    }
};

class MembersSectionBench : public ConsoleSectionTest {
public:
    // Times `step` until the window has settled and painted.
    void time(Figures& figures, const std::function<void()>& step)
    {
        const double cpu = threadCpuMs();
        QElapsedTimer timer;
        timer.start();
        step();
        settle();
        window->repaint();
        figures.millis.push_back(double(timer.nsecsElapsed()) / 1e6);
        figures.cpu.push_back(threadCpuMs() - cpu);
    }

    QLineEdit* search() const
    {
        return page()->findChild<QLineEdit*>(QStringLiteral("management-input-Search name, username or Identity ID"));
    }
};

TEST_F(MembersSectionBench, TenThousandMembers)
{
    openMembers();
    static const char* kRoles[] = {"member", "member", "member", "admin", "owner"};
    JsonArray members = organization->members;
    for (int index = 0; index < kMembers; ++index)
        members.append(JsonObject{{"identityId", QStringLiteral("identity-%1-").arg(index, 5, 10, QLatin1Char('0')) +
                                                     QString(28, QLatin1Char('x'))},
                                  {"displayName", QStringLiteral("Member %1").arg((index * 7919) % kMembers)},
                                  {"username", QStringLiteral("member%1").arg(index)},
                                  {"role", QString::fromLatin1(kRoles[index % 5])},
                                  {"active", index % 50 != 0}});
    console()->redraw([&] { organization->members = members; });
    settle();
    ASSERT_EQ(panels().size(), kMembersPerPage);

    const QString typed = QStringLiteral("member 12");
    Figures keystroke, filter, turn;
    int drawn = 0;
    for (int run = 0; run < kRuns; ++run) {
        search()->clear();
        console()->redraw([&] {
            console()->memberStatus.clear();
            console()->memberSort = QStringLiteral("name");
        });
        settle();
        for (const QChar key : typed) {
            search()->setFocus();
            time(keystroke, [&] { QTest::keyClicks(search(), QString(key)); });
            drawn = std::max(drawn, int(panels().size()));
        }
        ASSERT_EQ(console()->memberSearch, typed);
        search()->clear();
        settle();
        time(filter, [&] {
            console()->redraw([&] {
                console()->memberStatus = QStringLiteral("active");
                console()->memberSort = QStringLiteral("activity");
            });
        });
        time(turn, [&] { press(QStringLiteral("Next page")); });
        ASSERT_EQ(text(QStringLiteral("members-page")).left(7), QStringLiteral("Page 2 "));
    }
    std::printf("%d members in the real window; panels drawn per step at most: %d\n", kMembers + 2, drawn);
    keystroke.print("search keystroke (redraw and paint)");
    filter.print("status filter, sorted by activity");
    turn.print("turn to the next page");
    std::fflush(stdout);
}

}  // namespace
}  // namespace quorvane::test
