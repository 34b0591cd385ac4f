// The run's shared ancestor walks: whatever items it asks about, in whatever order, and however
// the view changes between them, each answer is the full walk's list or the full walk's refusal.
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rotation/rotation_ancestors.h"
#include "base/errors.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvane::test {
namespace {

using OrganizationRotation::ViewAncestors;

JsonObject resource(const QString& id, JsonValue parentId, const QString& kind = QStringLiteral("group"),
                    bool restricted = false, const QString& scopeId = QStringLiteral("org"),
                    const QString& key = QString())
{
    return JsonObject{{"id", id},
                      {"scopeId", scopeId},
                      {"kind", kind},
                      {"parentId", parentId},
                      {"restricted", restricted},
                      {"ciphertext", OrganizationSharing::encoded(JsonObject{{"key", key.isEmpty() ? id : key}})}};
}

// The list's JSON text, or the refusal's message.
QString outcome(const std::function<JsonArray()>& list)
{
    try {
        return jsonEncode(list());
    } catch (const QuorvaneError& error) {
        return QStringLiteral("refused: ") + error.message();
    }
}

TEST(ViewAncestorsTest, EveryAnswerIsTheFullWalksAsTheViewChanges)
{
    // g2 > g3, whose root g1 arrives later, and two roots of other scopes whose ids run into
    // their scopes' ids differently; "xy" of scope "z" and "x" of scope "yz" run into the same text.
    JsonObject view{{"g2", resource("g2", "g1")},
                    {"g3", resource("g3", "g2")},
                    {"a\nb", resource("a\nb", JsonValue(), "group", false, "c")},
                    {"a", resource("a", JsonValue(), "group", false, "b\nc")},
                    {"xy", resource("xy", JsonValue(), "group", false, "z")},
                    {"x", resource("x", JsonValue(), "group", false, "yz")}};
    ViewAncestors ancestors(view, nullptr);
    const struct Step {
        const char* what;
        std::optional<JsonObject> change;  // replaces the view's entry of its id first
        JsonObject item;
        qsizetype length;  // -1 for a refusal
    } steps[] = {
        {"a record below g3", std::nullopt, resource("r1", "g3", "record"), 2},
        {"a second record below g3", std::nullopt, resource("r2", "g3", "record"), 2},
        {"g2 below g3 is a loop", std::nullopt, resource("g2", "g3"), -1},
        {"another scope below g3", std::nullopt, resource("x", "g3", "record", false, "other"), -1},
        {"a restricted item stops at once", std::nullopt, resource("r3", "g3", "record", true), 0},
        {"a record below a\\nb of scope c", std::nullopt, resource("p", "a\nb", "record", false, "c"), 1},
        {"a record below a of scope b\\nc", std::nullopt, resource("q", "a", "record", false, "b\nc"), 1},
        {"a record below xy of scope z", std::nullopt, resource("s", "xy", "record", false, "z"), 1},
        {"a record below x of scope yz", std::nullopt, resource("t", "x", "record", false, "yz"), 1},
        {"the record below the changed g2", resource("g2", "g1", "group", false, "org", "g2 again"),
         resource("r1", "g3", "record"), 2},
        {"the root arriving above g2", resource("g1", JsonValue()), resource("r2", "g3", "record"), 3},
        {"an unrelated entry changing", resource("elsewhere", JsonValue()), resource("r1", "g3", "record"), 3},
        {"a record below a group not in the view", std::nullopt, resource("r4", "g8", "record"), 0},
        {"that group arriving", resource("g8", JsonValue()), resource("r4", "g8", "record"), 1},
        {"g3 turning into a record", resource("g3", "g2", "record"), resource("r1", "g3", "record"), -1},
    };
    for (const Step& step : steps) {
        if (step.change) {
            const QString id = step.change->value("id").toText();
            view.insert(id, *step.change);
            ancestors.changed(id);
        }
        const QString full = outcome([&] { return OrganizationVault::ancestors(view, step.item); });
        EXPECT_EQ(outcome([&] { return ancestors.of(step.item); }), full) << step.what;
        EXPECT_EQ(outcome([&] {
                      const auto [list, text] = ancestors.withText(step.item);
                      EXPECT_EQ(text, jsonEncode(list)) << step.what;
                      return list;
                  }),
                  full)
            << step.what;
        if (step.length < 0)
            EXPECT_TRUE(full.startsWith("refused: ")) << step.what;
        else
            EXPECT_EQ(strictJsonDecode(full).toList().size(), step.length) << step.what;
    }
}

}  // namespace
}  // namespace quorvane::test
