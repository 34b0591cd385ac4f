// SecurityCore against the real security library: loading, the worker thread, the generation
// checks around every worker request, and how library failures reach the caller.
#include "tests/core/security_test_support.h"

#include "base/json_utf8.h"

#include <QDir>
#include <QFile>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::test;
using Stage = SecurityCore::NativeStage;

namespace {

// Drives SecurityCore against the real library and compares what it returns with what the library
// says when called directly. A request reads the library's generation on the calling thread, goes
// to the worker and is checked again when the answer is back; the request hook reports these
// stages, and the tests use it to record their order or to lock the library at a chosen one. A
// lock ends the identity's use, so tests create a new one before sealing again. The loading tests
// build their own cores on folders with a missing, broken or working library.
const QString kPassword = QStringLiteral("correct horse battery staple");

// The default context is the same as in openRequest, so a plain pair of calls fits together; a
// test that wants a refusal passes a different one to one side.
JsonObject sealRequest(const QString& plaintext, const QString& context = QStringLiteral("vault/records"))
{
    return JsonObject{{"op", "seal"}, {"context", context}, {"plaintext", plaintext}};
}

JsonObject openRequest(const JsonValue& envelope, const QString& context = QStringLiteral("vault/records"))
{
    return JsonObject{{"op", "open"}, {"context", context}, {"envelope", envelope}};
}

class SecurityCoreTest : public ::testing::Test {
protected:
    void SetUp() override { createIdentity(core); }

    // Declared before the core, which is constructed from it.
    ManualClock clock;
    SecurityCore core{clock, binaryDir()};
};

TEST_F(SecurityCoreTest, SealsAndOpensThroughTheWorker)
{
    RequestLog log;
    log.attach(core);
    const JsonValue envelope = run(core, sealRequest(QStringLiteral("a secret note ✓")));
    EXPECT_EQ(run(core, openRequest(envelope))["plaintext"], JsonValue("a secret note ✓"));

    // Each request reads the generation, checks it twice before handing the request to the
    // worker and once more after the answer, and only then returns it.
    const std::vector<std::pair<Stage, QString>> expected = {
        {Stage::InterfaceThread, "generation"},
        {Stage::InterfaceThread, "generation"},
        {Stage::InterfaceThread, "generation"},
        {Stage::SentToWorker, "seal"},
        {Stage::WorkerReplied, "seal"},
        {Stage::InterfaceThread, "generation"},
    };
    // Two requests were made, a seal and an open, with six stages each. The size is asserted first
    // because the comparison below reads six entries from the log; it looks at the seal's half
    // only.
    ASSERT_EQ(log.entries.size(), 2 * expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), log.entries.begin()));
}

// A step given with a request works on its answer on the worker thread before the answer comes
// back; when the step fails, the request fails with the step's error and returns nothing.
TEST_F(SecurityCoreTest, AReplyStepWorksOnTheAnswerOnTheWorker)
{
    const JsonValue envelope = run(core, sealRequest(QStringLiteral("a secret note")));
    const std::thread::id caller = std::this_thread::get_id();
    // Starts out as the caller's own id, so a step that never ran would fail the thread comparison
    // below. The shared pointer keeps the id alive for as long as the step holds it.
    auto stepThread = std::make_shared<std::thread::id>(caller);
    const JsonObject opened = awaitTask(core.call(openRequest(envelope), [stepThread](JsonObject& reply) {
        *stepThread = std::this_thread::get_id();
        // The step changes the reply in place, and the caller receives the changed object: the
        // text has 13 characters, so length arrives as 13.
        reply.insert("length", reply.value("plaintext").toText().size());
    }));
    EXPECT_EQ(opened.value("plaintext"), JsonValue("a secret note"));
    EXPECT_EQ(opened.value("length"), JsonValue(13));
    EXPECT_NE(*stepThread, caller);

    EXPECT_EQ(failureOf(core.call(openRequest(envelope), [](JsonObject&) { throw StateError(QStringLiteral("step refused")); })),
              stateError(QStringLiteral("step refused")));
    EXPECT_EQ(run(core, openRequest(envelope))["plaintext"], JsonValue("a secret note")) << "the worker serves on";
}

TEST_F(SecurityCoreTest, RequestsUnderWayTogetherEachGetTheirOwnReply)
{
    // All four seals are started before the first is awaited, so they are under way together.
    std::vector<QCoro::Task<JsonObject>> seals;
    for (int i = 0; i < 4; ++i)
        seals.push_back(core.call(sealRequest(QStringLiteral("value %1").arg(i))));
    for (int i = 0; i < 4; ++i) {
        // A task can only be moved, not copied, so each is moved out of the vector and awaited
        // once. Opening its envelope must give the value with the same number, which a mixed-up
        // reply would not.
        const JsonObject envelope = awaitTask(std::move(seals[static_cast<size_t>(i)]));
        EXPECT_EQ(run(core, openRequest(envelope))["plaintext"], JsonValue(QStringLiteral("value %1").arg(i)));
    }
}

// A lock at any point of a worker request makes the request fail with the library's own
// stale-generation error, unchanged whether the interface thread's check or the worker's request
// met it; the request's result never reaches the caller.
TEST_F(SecurityCoreTest, LockDuringWorkerRequestFailsWithLibraryError)
{
    struct Case {
        const char* name;
        Stage stage;
        // Counted within one seal, whose generation calls are the read (1), the two checks before
        // sending (2 and 3) and the check after the answer. Occurrences 2 and 3 therefore place
        // the lock around the checks before sending.
        int occurrence;  // lock at this occurrence of the stage within the request
    };
    const Case cases[] = {
        {"before the first check", Stage::InterfaceThread, 2},
        {"between the checks", Stage::InterfaceThread, 3},
        {"while queued for the worker", Stage::SentToWorker, 1},
        {"after the worker answered", Stage::WorkerReplied, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left the library locked.
        createIdentity(core);
        const QString expectedError = staleGenerationText();
        int seen = 0;
        bool locked = false;
        core.setRequestHook([&](Stage stage, const QString& op) {
            // The counter rises only for the stage under test, as the conditions before it end the
            // test early. Once locked is set the hook does nothing more.
            if (locked || stage != c.stage || op == "lock" || ++seen != c.occurrence)
                return;
            // Set before the lock is sent, because the lock passes through this same hook with
            // generation calls of its own and would otherwise be counted or start another lock.
            locked = true;
            awaitTask(core.call(JsonObject{{"op", "lock"}}));
        });
        const Failure failure = failureOf(core, sealRequest(QStringLiteral("never returned")));
        core.setRequestHook({});
        // Shows that the chosen stage was really reached; without it, a failure for some other
        // reason could be taken for the lock's.
        EXPECT_TRUE(locked);
        EXPECT_EQ(failure, stateError(expectedError));
    }
}

// A request holding a container its caller holds too goes to the worker sharing it: the caller's
// value stays as it was, and the request is sent with the generation like any request.
TEST_F(SecurityCoreTest, ARequestSharingItsContainersLeavesTheCallersValueAsItWas)
{
    const JsonValue envelope = run(core, sealRequest(QStringLiteral("held elsewhere")));
    // The envelope is held in two places, directly and inside a list, so the request built from it
    // shares containers at more than one depth.
    const JsonObject held{{"envelope", envelope}, {"list", JsonArray{envelope, JsonObject{{"k", "v"}}}}};
    // Encoded to bytes before any request, so that a later change anywhere inside the nested value
    // shows up in the comparison.
    const QByteArray before = jsonEncodeUtf8(JsonValue(held));
    JsonObject request = openRequest(held.value("envelope"));
    request.insert("extra", held.value("list"));
    EXPECT_EQ(run(core, request)["plaintext"], JsonValue("held elsewhere"));
    EXPECT_EQ(jsonEncodeUtf8(JsonValue(held)), before);

    int sent = 0;
    core.setRequestHook([&](Stage stage, const QString& op) {
        // Locks once, at the first open handed to the worker, which is after the checks that
        // precede sending. The value is compared again afterwards, so the failing path is covered
        // as well as the successful one.
        if (stage == Stage::SentToWorker && op == "open" && ++sent == 1)
            awaitTask(core.call(JsonObject{{"op", "lock"}}));
    });
    const Failure failure = failureOf(core, request);
    core.setRequestHook({});
    EXPECT_EQ(failure, stateError(staleGenerationText()));
    EXPECT_EQ(jsonEncodeUtf8(JsonValue(held)), before);
}

TEST_F(SecurityCoreTest, RequestAfterLockUsesTheNewGeneration)
{
    const qint64 before = libraryGeneration();
    run(core, JsonObject{{"op", "lock"}});
    // Read straight from the library: a lock has to raise the generation, not merely change it.
    EXPECT_GT(libraryGeneration(), before);

    // Generating a password needs no identity, so it succeeds while the library is still locked.
    // The request is accepted because it is sent with the generation that holds after the lock.
    const JsonValue generated =
        run(core, JsonObject{{"op", "generate"}, {"length", 20}, {"upper", true}, {"digits", true}, {"symbols", false}});
    EXPECT_EQ(generated["password"].toText().size(), 20);

    createIdentity(core);
    const JsonValue envelope = run(core, sealRequest(QStringLiteral("after the lock")));
    EXPECT_EQ(run(core, openRequest(envelope))["plaintext"], JsonValue("after the lock"));
}

TEST_F(SecurityCoreTest, LibraryErrorsReachTheCallerUnchanged)
{
    const JsonValue envelope = run(core, sealRequest(QStringLiteral("kept")));
    struct Case {
        const char* name;
        // Puts the library in the locked state before both the direct call and the call through
        // the core, so both meet the same conditions.
        bool lockFirst;
        JsonObject request;
    };
    const Case cases[] = {
        {"open under another context", false, openRequest(envelope, QStringLiteral("vault/settings"))},
        {"unknown operation", false, JsonObject{{"op", "no_such_operation"}}},
        {"generate with a bad length", false, JsonObject{{"op", "generate"}, {"length", -1}, {"upper", true}, {"digits", true}, {"symbols", true}}},
        {"seal while locked", true, sealRequest(QStringLiteral("refused"))},
        {"wrong password", true, JsonObject{{"op", "unlock"}, {"password", "wrong"}, {"secret", "x"}, {"identity", JsonObject{}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        createIdentity(core);
        if (c.lockFirst)
            run(core, JsonObject{{"op", "lock"}});
        JsonObject direct = c.request;
        // The core adds the generation to what it sends, so the direct call needs it too. It is
        // read anew for each case, since creating an identity or locking may have moved it.
        direct.insert("expectedGeneration", libraryGeneration());
        const JsonValue libraryError = rawLibraryCall(direct)["error"];
        // If the library accepted the request there would be no error text to compare with, and
        // the case would prove nothing.
        ASSERT_TRUE(libraryError.isText());
        EXPECT_EQ(failureOf(core, c.request), stateError(libraryError.toText()));
    }
}

TEST_F(SecurityCoreTest, BridgeRefusalsComeBeforeTheWorker)
{
    struct Case {
        const char* name;
        JsonObject request;
        Failure failure;
    };
    // A context of the wrong type gets the same message as one that is absent. The missing origin
    // is reported as a TypeError, while the other refusals are StateErrors.
    const Case cases[] = {
        {"caller's own generation is stale", JsonObject{{"op", "generate"}, {"length", 12}, {"expectedGeneration", -5}},
            stateError("Operation cancelled by lock")},
        {"seal without a context", JsonObject{{"op", "seal"}, {"plaintext", "x"}}, stateError("Missing local encryption context")},
        {"open with a context that is not text", JsonObject{{"op", "open"}, {"context", 7}, {"envelope", JsonObject{}}},
            stateError("Missing local encryption context")},
        {"signing without an origin", JsonObject{{"op", "remote_sign"}, {"deviceId", "d"}},
            Failure{"TypeError", "A remote request needs a text \"origin\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestLog log;
        log.attach(core);
        EXPECT_EQ(failureOf(core, c.request), c.failure);
        // Only sends to the worker are ruled out here; a generation read on the calling thread may
        // come before the refusal.
        EXPECT_EQ(log.count(Stage::SentToWorker, c.request.value("op").toText()), 0);
        core.setRequestHook({});
    }
}

TEST(SecurityCoreLoading, MissingOrBrokenLibraryFailsEachRequestUntilItIsThere)
{
    struct Case {
        const char* name;
        QByteArray fileContents;  // empty: no file at all
    };
    const Case cases[] = {{"absent", {}}, {"not a library", "this is not a shared object"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDataDir folder;
        const QString target = folder.file(SecurityCore::libraryFileName());
        if (!c.fileContents.isEmpty()) {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.fileContents);
        }
        ManualClock clock;
        SecurityCore core(clock, folder.path());  // constructing never loads the library
        EXPECT_EQ(core.libraryPath(), target);

        // The second attempt must fail just like the first, so a failed load neither turns into
        // another error nor counts as loaded.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Failure failure = failureOf(core, JsonObject{{"op", "generation"}});
            EXPECT_EQ(failure.kind, "StateError");
            // Only the start of the message is compared, because the rest is the platform loader's
            // own text and differs between systems.
            EXPECT_TRUE(failure.message.startsWith("Failed to load dynamic library '" + target + "': ")) << failure.message.toStdString();
        }

        // Nothing about the failure is remembered: once the library is in place it loads.
        QFile::remove(target);
        // QFile::copy does not overwrite an existing file, so the broken one has to be removed
        // first; in the absent case there is nothing to remove.
        ASSERT_TRUE(QFile::copy(QDir(binaryDir()).filePath(SecurityCore::libraryFileName()), target));
        // The same core object is asked again, so it has to try loading anew on this request.
        EXPECT_TRUE(run(core, JsonObject{{"op", "generation"}})["generation"].isInteger());
        EXPECT_EQ(run(core, JsonObject{{"op", "generate"}, {"length", 16}, {"upper", false}, {"digits", false}, {"symbols", false}})["password"]
                      .toText()
                      .size(),
            16);
    }
}

// With no folder given the library is looked for beside the running program. A relative folder is
// made absolute, so the path does not depend on a later change of the working directory. The
// folder need not exist, as only the path is asked for.
TEST(SecurityCoreLoading, LibraryPathIsAbsoluteBesideTheProgram)
{
    ManualClock clock;
    SecurityCore core(clock);
    EXPECT_EQ(core.libraryPath(), QDir(QCoreApplication::applicationDirPath()).filePath(SecurityCore::libraryFileName()));
    SecurityCore relative(clock, QStringLiteral("some/folder"));
    EXPECT_TRUE(QDir::isAbsolutePath(relative.libraryPath()));
}

}  // namespace
