// The console's confirmation dialog: the confirmation rules as one table (each row a dialog's
// fields, what the user entered, and the answer or the refusal), then the dialog itself in the
// sample vault's window: the fresh-code input, choosing and confirming a person, a refusal that
// keeps the dialog, and every input emptied whichever way the dialog closes.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/interface/design.h"
#include "app/interface/management/admin_form.h"
#include "app/interface/secure_secret_widgets.h"
#include "base/errors.h"
#include "tests/pages/page_fixture.h"

namespace quorvane {
namespace {

using test::settle;

// Tests confirmation twice: as plain calls, where a table row fills an AdminFormInputs and
// confirmAdminForm returns a JSON object or throws a QuorvaneError, and through the real dialog,
// found by object names and driven by clicks and keys. Both halves share two people, Ada, who must
// be confirmed by hand, and Bo, who counts as verified. The dialog fixture builds its session from
// lambdas that read the fixture's own members, so a test can change a binding or set a lock while
// the dialog is open. A coroutine stores the outcome in result, and settle() runs between an
// action and the checks that depend on it.
const QString kAda = QStringLiteral("ada-identity");
const QString kBo = QStringLiteral("bo-identity");
// Order matters here: the dialog tests choose by position, 0 for Ada and 1 for Bo. It must also
// stay below kAda and kBo, because globals of one source file are initialized in the order they
// are defined and this one copies both.
const AdminOptions kPeople{{kAda, QStringLiteral("Ada · @ada")}, {kBo, QStringLiteral("Bo · @bo")}};

// Joins the JSON by hand without escaping, so ids must hold no quotes or backslashes. For Ada it
// gives {"identityId":"ada-identity"}. Bindings are compared and handed back as text, which is why
// this string shows up with escaped quotes inside the expected answers.
QString bindingOf(const QString& identityId)
{
    return QStringLiteral("{\"identityId\":\"") + identityId + QStringLiteral("\"}");
}

// --- The confirmation rules -----------------------------------------------------------------------------

struct ConfirmCase {
    const char* name;
    // The answer lists these fields in the same order, followed by _identityConsent and code, so
    // reordering a row's fields also changes the JSON it must expect.
    QList<AdminField> fields;
    // Applied to the starting inputs: what the user typed, chose and ticked.
    std::function<void(AdminFormInputs&)> enter;
    // Whether a six-digit code is demanded. With false, the answer still has a "code" key, holding
    // an empty text in these rows.
    bool mfa;
    // Either the answer (as compact JSON) or the refusal's full text.
    QString answer;
    // Stays empty in a row that expects an answer, and that emptiness is how the test tells the
    // two kinds of row apart.
    QString refusal;
};

// Both bounds are inclusive: the table accepts 1 and 8760 and refuses 0 and 8761. The rows that
// use this field type over the starting 24.
AdminField hours()
{
    return AdminField::text(QStringLiteral("hours"), QStringLiteral("Maximum access duration (hours)"),
                            {.value = QStringLiteral("24"), .number = true, .minimum = 1, .maximum = 8760});
}

// The flag decides what blank input means: text made of spaces is refused when the reason is
// required and becomes the empty text when it is not.
AdminField reason(bool required = true)
{
    return AdminField::text(QStringLiteral("reason"), QStringLiteral("Reason"), {.required = required});
}

// The label is part of the expected refusals, as in "Choose Member", so renaming it here means
// changing those texts too.
AdminField member()
{
    return AdminField::identity(QStringLiteral("identityId"), QStringLiteral("Member"), kPeople);
}

// Ada chosen and her binding recorded as it is now.
void chooseAda(AdminFormInputs& inputs)
{
    inputs.values.insert(QStringLiteral("identityId"), kAda);
    // Leaves confirmations untouched. Ada is not in the verified set, so a row that calls nothing
    // else is refused until it also records her confirmation.
    inputs.bindings.insert(QStringLiteral("identityId"), bindingOf(kAda));
}

// A row with two things wrong pins the order of judgement. With member() listed first and reason()
// second, and nothing entered, the refusal is about the reason, so texts are judged ahead of
// people whatever their place in the list.
std::vector<ConfirmCase> confirmCases()
{
    // Copies the typed text into the returned function. That function runs later, from the test's
    // loop, when a reference to the argument would no longer be valid.
    const auto code = [](const QString& typed) { return [typed](AdminFormInputs& inputs) { inputs.code = typed; }; };
    // Stores the raw text even for number fields, so trimming and parsing are left to
    // confirmAdminForm: " 8760 " comes back as the number 8760 and "0x10" as 16.
    const auto text = [](const QString& key, const QString& typed) {
        return [key, typed](AdminFormInputs& inputs) { inputs.texts.insert(key, typed); };
    };
    // The last two values of a row are the answer and the refusal, with one of them filled. An
    // empty enter step means the starting inputs are confirmed untouched: in the first row "owner"
    // is not among the options, so the answer is "member", the first one.
    return {
        {"choice outside its options starts on the first",
         {AdminField::choice(QStringLiteral("role"), QStringLiteral("Role"), QStringLiteral("owner"),
                             {{QStringLiteral("member"), QStringLiteral("Member")},
                              {QStringLiteral("admin"), QStringLiteral("Administrator")}})},
         {}, false, R"({"role":"member","_identityConsent":{},"code":""})", {}},
        {"choice without options", {AdminField::choice(QStringLiteral("role"), QStringLiteral("Role"), QString(), {})},
         {}, false, {}, QStringLiteral("Bad state: Choose Role")},
        {"required text of spaces", {reason()}, text(QStringLiteral("reason"), QStringLiteral("   ")), false, {},
         QStringLiteral("Bad state: Reason is required")},
        {"optional text of spaces is the empty text", {reason(false)}, text(QStringLiteral("reason"), QStringLiteral("  ")),
         false, R"({"reason":"","_identityConsent":{},"code":""})", {}},
        {"text is trimmed", {reason()}, text(QStringLiteral("reason"), QStringLiteral("  lost laptop \n")), false,
         R"({"reason":"lost laptop","_identityConsent":{},"code":""})", {}},
        {"optional number left empty",
         {AdminField::text(QStringLiteral("days"), QStringLiteral("Days"), {.required = false, .number = true,
                                                                           .minimum = 1, .maximum = 30})},
         {}, false, {}, QStringLiteral("Bad state: Days must be a whole number")},
        {"number at its minimum", {hours()}, text(QStringLiteral("hours"), QStringLiteral("1")), false,
         R"({"hours":1,"_identityConsent":{},"code":""})", {}},
        {"number at its maximum", {hours()}, text(QStringLiteral("hours"), QStringLiteral(" 8760 ")), false,
         R"({"hours":8760,"_identityConsent":{},"code":""})", {}},
        {"number below its minimum", {hours()}, text(QStringLiteral("hours"), QStringLiteral("0")), false, {},
         QStringLiteral("Bad state: Maximum access duration (hours) must be between 1 and 8760")},
        {"number above its maximum", {hours()}, text(QStringLiteral("hours"), QStringLiteral("8761")), false, {},
         QStringLiteral("Bad state: Maximum access duration (hours) must be between 1 and 8760")},
        {"signed and hexadecimal numbers", {hours()}, text(QStringLiteral("hours"), QStringLiteral("0x10")), false,
         R"({"hours":16,"_identityConsent":{},"code":""})", {}},
        {"a fraction is no whole number", {hours()}, text(QStringLiteral("hours"), QStringLiteral("1.5")), false, {},
         QStringLiteral("Bad state: Maximum access duration (hours) must be a whole number")},
        {"a number beyond 64 bits", {hours()}, text(QStringLiteral("hours"), QStringLiteral("99999999999999999999")),
         false, {}, QStringLiteral("Bad state: Maximum access duration (hours) must be a whole number")},
        {"texts are judged before choices and people", {member(), reason()}, {}, false, {},
         QStringLiteral("Bad state: Reason is required")},
        {"nobody chosen", {member()}, {}, false, {}, QStringLiteral("Bad state: Choose Member")},
        {"a person outside the options",
         {member()},
         [](AdminFormInputs& inputs) { inputs.values.insert(QStringLiteral("identityId"), QStringLiteral("stranger")); },
         false, {}, QStringLiteral("Bad state: Choose Member")},
        {"an unverified person not confirmed", {member()}, chooseAda, false, {},
         QStringLiteral("Bad state: Confirm the full Identity ID of Member")},
        {"a person who changed since chosen",
         {member()},
         [](AdminFormInputs& inputs) {
             chooseAda(inputs);
             // The confirmation is given so that a missing tick cannot be the cause of the
             // refusal.
             inputs.confirmations.insert(QStringLiteral("identityId"), true);
             // Has to come after chooseAda, since it overwrites the binding recorded there.
             // bindingOf still returns {"identityId":"ada-identity"}, which differs from
             // {"older":true}, so the confirmation no longer counts.
             inputs.bindings.insert(QStringLiteral("identityId"), QStringLiteral("{\"older\":true}"));
         },
         false, {}, QStringLiteral("Bad state: This member changed. Select and confirm the person again.")},
        {"a confirmed person and the code",
         {member(), reason()},
         [](AdminFormInputs& inputs) {
             chooseAda(inputs);
             // Confirmation is what lets Ada's binding into _identityConsent, keyed by her id and
             // kept as a string that itself holds JSON.
             inputs.confirmations.insert(QStringLiteral("identityId"), true);
             inputs.texts.insert(QStringLiteral("reason"), QStringLiteral("offboarding"));
             // Spaces around the code are trimmed, giving "123456" in the answer, while a space
             // between the digits is refused in a later row.
             inputs.code = QStringLiteral(" 123456 ");
         },
         true,
         R"({"identityId":"ada-identity","reason":"offboarding","_identityConsent":{"ada-identity":"{\"identityId\":\"ada-identity\"}"},"code":"123456"})",
         {}},
        {"an organization-verified person needs no check box",
         {member()},
         [](AdminFormInputs& inputs) {
             // No confirmation is recorded for Bo, because the test passes him in the verified
             // set. His binding is still needed: it goes into the consent just as a confirmed
             // person's does.
             inputs.values.insert(QStringLiteral("identityId"), kBo);
             inputs.bindings.insert(QStringLiteral("identityId"), bindingOf(kBo));
         },
         false, R"({"identityId":"bo-identity","_identityConsent":{"bo-identity":"{\"identityId\":\"bo-identity\"}"},"code":""})",
         {}},
        {"people are judged before the code", {member()}, code(QStringLiteral("123456")), true, {},
         QStringLiteral("Bad state: Choose Member")},
        {"a code of five digits", {}, code(QStringLiteral("12345")), true, {},
         QStringLiteral("Bad state: Enter a fresh six-digit authenticator code")},
        {"a code with a letter", {}, code(QStringLiteral("12a456")), true, {},
         QStringLiteral("Bad state: Enter a fresh six-digit authenticator code")},
        {"a code with an inner space", {}, code(QStringLiteral("123 456")), true, {},
         QStringLiteral("Bad state: Enter a fresh six-digit authenticator code")},
        {"a code of other digits", {}, code(QStringLiteral("١٢٣٤٥٦")), true, {},
         QStringLiteral("Bad state: Enter a fresh six-digit authenticator code")},
        {"no fields and no code", {}, {}, false, R"({"_identityConsent":{},"code":""})", {}},
        {"flags and multi-selections",
         {AdminField::flag(QStringLiteral("notify"), QStringLiteral("Notify"), false),
          AdminField::multi(QStringLiteral("rights"), QStringLiteral("Rights"), {QStringLiteral("read")},
                            {{QStringLiteral("read"), QStringLiteral("Read")}, {QStringLiteral("write"), QStringLiteral("Write")}})},
         [](AdminFormInputs& inputs) {
             inputs.values.insert(QStringLiteral("notify"), true);
             // Replaces the whole selection instead of adding to it, so "read", which the field
             // starts with, has to be listed again beside "write".
             inputs.values.insert(QStringLiteral("rights"), JsonArray{QStringLiteral("read"), QStringLiteral("write")});
         },
         false, R"({"notify":true,"rights":["read","write"],"_identityConsent":{},"code":""})", {}},
    };
}

TEST(AdminFormRules, ConfirmationAnswersOrRefusesInItsOrder)
{
    for (const ConfirmCase& row : confirmCases()) {
        SCOPED_TRACE(row.name);
        AdminFormInputs inputs = initialAdminInputs(row.fields);
        // Calling an empty std::function throws std::bad_function_call, and rows that confirm
        // their starting inputs leave this one empty.
        if (row.enter)
            row.enter(inputs);
        try {
            // bindingOf plays the current directory for every row, so a recorded binding is out of
            // date only when the row itself stores a different text. Bo is the one verified
            // person.
            const JsonObject answer = confirmAdminForm(row.fields, inputs, row.mfa, &bindingOf, {kBo});
            // Reached when nothing was thrown, so a row that expected a refusal fails here and
            // prints the answer it got instead.
            EXPECT_TRUE(row.refusal.isEmpty()) << "answered " << jsonEncode(answer).toStdString();
            EXPECT_EQ(jsonEncode(answer), row.answer);
        } catch (const QuorvaneError& refused) {
            // A row that expected an answer has an empty refusal, so an unexpected one fails here
            // with its text shown. An exception of another type is not caught and ends the loop
            // before the remaining rows.
            EXPECT_EQ(refused.text(), row.refusal);
        }
    }
}

TEST(AdminFormRules, ConstructorsFixWhatTheirKindDoesNotUse)
{
    const AdminField text = AdminField::text(QStringLiteral("note"), QStringLiteral("Note"));
    EXPECT_EQ(text.kindName(), QStringLiteral("text"));
    EXPECT_TRUE(text.required());
    EXPECT_EQ(text.maxLength(), 240);
    EXPECT_EQ(text.value(), JsonValue(QString()));
    const AdminField person = member();
    EXPECT_EQ(person.kindName(), QStringLiteral("identity"));
    // Nobody is preselected. The value is null until a person is chosen, and confirming before
    // that is refused with "Choose Member".
    EXPECT_TRUE(person.value().isNull());
    EXPECT_EQ(AdminField::flag(QStringLiteral("f"), QStringLiteral("F"), true).kindName(), QStringLiteral("bool"));
    const AdminField multi = AdminField::multi(QStringLiteral("m"), QStringLiteral("M"), {}, kPeople, true);
    EXPECT_EQ(multi.kindName(), QStringLiteral("multi"));
    EXPECT_TRUE(multi.showIds());
    EXPECT_FALSE(AdminField::multi(QStringLiteral("m"), QStringLiteral("M"), {}, kPeople).showIds());
}

// --- The dialog ---------------------------------------------------------------------------------------------

class AdminFormDialogTest : public ::testing::Test {
protected:
    test::StartedApp app;
    // What the dialog answered: none until it closed; then the answer or none.
    std::optional<std::optional<JsonObject>> result;
    std::exception_ptr failure;
    // Read through the session's lambda when the dialog asks, not copied when it opens. Bo is in
    // it from the start, so he gets the verified mark in place of a check box.
    QSet<QString> verified{kBo};
    // The present state of the directory as the dialog sees it. Changing an entry while the dialog
    // is open makes an earlier choice of that person out of date.
    QHash<QString, QString> bindings{{kAda, bindingOf(kAda)}, {kBo, bindingOf(kBo)}};
    // While unset, the session's check passes. Once set, the check throws a StateError with this
    // sentence, which the dialog shows with "Bad state: " in front.
    std::optional<QString> lockSentence;

    // The lambdas capture the fixture by pointer and look up its members at each call, which is
    // what lets a test alter the conditions between opening and confirming.
    AdminFormSession session()
    {
        AdminFormSession made;
        made.check = [this] {
            if (lockSentence)
                throw StateError(*lockSentence);
        };
        // QHash::value returns an empty string for an id without an entry, so an unknown person
        // yields no binding instead of an error.
        made.binding = [this](const QString& identityId) { return bindings.value(identityId); };
        made.verifiedMembers = [this] { return verified; };
        return made;
    }

    // Takes the task by value so that it lives in the coroutine's frame while the dialog is open.
    // QCoro starts a coroutine at once and lets it run on after the returned Task is dropped, so
    // open() can ignore the return value and go on to drive the dialog.
    static QCoro::Task<> openInto(AdminFormDialogTest* test, QCoro::Task<std::optional<JsonObject>> shown)
    {
        try {
            std::optional<JsonObject> answer = co_await std::move(shown);
            // Setting the outer optional marks the dialog as closed. The inner one is empty after
            // a cancel and holds the JSON after a confirmation.
            test->result = std::move(answer);
        } catch (...) {
            test->failure = std::current_exception();
        }
    }

    // Options left at their defaults include the fresh-code input, so tests that do not want to
    // enter a code pass .mfa = false. Returns nullptr if no dialog is open once events have
    // settled, otherwise the last one in the list.
    QDialog* open(QList<AdminField> fields, AdminFormOptions options = {})
    {
        openInto(this, adminForm(app.state(), session(), QStringLiteral("Suspend member"), std::move(fields), std::move(options)));
        settle();
        const QList<QDialog*> open = app.state().openDialogs();
        return open.isEmpty() ? nullptr : open.last();
    }

    // Needs a button with this object name in the dialog. If the press closes the dialog, its
    // pointer and those of its inputs must not be used afterwards.
    void press(QDialog* dialog, const QString& key)
    {
        dialog->findChild<QPushButton*>(key)->click();
        settle();
    }

    // Gives an empty string both when there is no notice and when it is hidden. isHidden() asks
    // about the notice itself, so the result does not depend on whether its parents are shown.
    static QString error(QDialog* dialog)
    {
        auto* notice = dialog->findChild<Notice*>(QStringLiteral("admin-form-error"));
        return notice && !notice->isHidden() ? notice->message() : QString();
    }

    static void choose(QDialog* dialog, const QString& key, int index)
    {
        auto* box = dialog->findChild<QComboBox*>(QStringLiteral("admin-field-") + key);
        box->setCurrentIndex(index);
        // QComboBox emits activated for a user's choice but not for setCurrentIndex, so it is sent
        // by hand. This also makes choosing the current index again count as a choice, where
        // setCurrentIndex alone would change nothing and send no signal.
        Q_EMIT box->activated(index);
        settle();
    }
};

TEST_F(AdminFormDialogTest, TheFreshCodeInputIsASecretSixDigitInput)
{
    QDialog* dialog = open({});
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->objectName(), QStringLiteral("admin-form-dialog"));
    auto* code = dialog->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code"));
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(test::showsText(dialog, QStringLiteral("Fresh authenticator code")));
    EXPECT_TRUE(SecretSelectionControls::watches(code)) << "secret selection controls and context menu";
    ASSERT_NE(qobject_cast<SecretClipboardBoundary*>(code->parentWidget()), nullptr);
    EXPECT_TRUE(qobject_cast<SecretClipboardBoundary*>(code->parentWidget())->protect());
    EXPECT_EQ(code->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(code->inputMethodHints() & Qt::ImhDigitsOnly);
    EXPECT_TRUE(code->inputMethodHints() & Qt::ImhNoPredictiveText);
    // Declared outside the dialog so it outlives the input, and it keeps the last text the input
    // reported.
    QString last;
    QObject::connect(code, &QLineEdit::textChanged, [&](const QString& text) { last = text; });
    code->setFocus();
    // Real key events are sent instead of setText, so the seventh digit meets the same limit as a
    // user's typing.
    QTest::keyClicks(code, QStringLiteral("1234567"));
    EXPECT_EQ(code->text(), QStringLiteral("123456")) << "no seventh character";

    // "Save" is the default label of the confirming button.
    EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("confirm"))->text(), QStringLiteral("Save"));
    press(dialog, QStringLiteral("confirm"));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(jsonEncode(**result), QStringLiteral(R"({"_identityConsent":{},"code":"123456"})"));
    // Typing left "123456" here, so an empty text means the input itself reported being cleared.
    EXPECT_EQ(last, QString()) << "emptied before the answer was handed back";
}

TEST_F(AdminFormDialogTest, ARefusalStaysInTheDialogUntilTheNextAttemptReplacesIt)
{
    QDialog* dialog = open({reason()}, {.confirm = QStringLiteral("Suspend"), .description = QStringLiteral("Why?")});
    EXPECT_TRUE(test::showsText(dialog, QStringLiteral("Why?")));
    press(dialog, QStringLiteral("confirm"));
    EXPECT_EQ(error(dialog), QStringLiteral("Bad state: Reason is required"));
    // The outer optional is still unset, which shows that the refusal did not close the dialog.
    EXPECT_FALSE(result.has_value());

    dialog->findChild<QLineEdit*>(QStringLiteral("admin-field-reason"))->setText(QStringLiteral("lost laptop"));
    EXPECT_EQ(error(dialog), QStringLiteral("Bad state: Reason is required")) << "typing clears nothing";
    press(dialog, QStringLiteral("confirm"));
    EXPECT_EQ(error(dialog), QStringLiteral("Bad state: Enter a fresh six-digit authenticator code"));

    // A lock meanwhile is noticed at confirmation, before any input is judged.
    lockSentence = QStringLiteral("Organization locked during operation");
    // Reason and code are now both acceptable, leaving the lock as the one thing that can refuse.
    dialog->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code"))->setText(QStringLiteral("123456"));
    press(dialog, QStringLiteral("confirm"));
    EXPECT_EQ(error(dialog), QStringLiteral("Bad state: Organization locked during operation"));
    EXPECT_FALSE(result.has_value());
    // Cancelling works although the lock is still set, and it ends with no answer instead of an
    // error.
    press(dialog, QStringLiteral("cancel"));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

TEST_F(AdminFormDialogTest, ChoosingAPersonShowsTheFullIdAndEachChoiceNeedsItsOwnConfirmation)
{
    QDialog* dialog = open({member()}, {.mfa = false});
    EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code")), nullptr);
    auto* box = dialog->findChild<QComboBox*>(QStringLiteral("admin-field-identityId"));
    EXPECT_EQ(box->placeholderText(), QStringLiteral("Choose a member"));
    EXPECT_EQ(box->currentIndex(), -1);

    // Looks the check box up afresh on each use, because a choice can remove it, as choosing Bo
    // does. A pointer kept from before the choice could be stale.
    const auto tick = [&] { return dialog->findChild<QCheckBox*>(QStringLiteral("admin-identity-confirm-identityId")); };
    choose(dialog, QStringLiteral("identityId"), 0);
    EXPECT_TRUE(test::showsText(dialog, QStringLiteral("Identity ID: ") + kAda));
    ASSERT_NE(tick(), nullptr);
    tick()->setChecked(true);
    // Bo is verified by an owner: no check box, the verified mark instead.
    choose(dialog, QStringLiteral("identityId"), 1);
    EXPECT_EQ(tick(), nullptr);
    EXPECT_NE(dialog->findChild<QWidget*>(QStringLiteral("admin-identity-verified-identityId")), nullptr);
    EXPECT_TRUE(test::showsText(dialog, QStringLiteral("Organization verified")));
    choose(dialog, QStringLiteral("identityId"), 0);
    ASSERT_NE(tick(), nullptr);
    // Ada was ticked before the switch to Bo. Coming back must not revive that tick, so a
    // confirmation holds for one choice and not for the person in general.
    EXPECT_FALSE(tick()->isChecked());
    press(dialog, QStringLiteral("confirm"));
    EXPECT_EQ(error(dialog), QStringLiteral("Bad state: Confirm the full Identity ID of Member"));

    // The directory changed Ada after she was chosen: she must be chosen and confirmed again.
    tick()->setChecked(true);
    bindings.insert(kAda, QStringLiteral("{\"renamed\":true}"));
    press(dialog, QStringLiteral("confirm"));
    EXPECT_EQ(error(dialog), QStringLiteral("Bad state: This member changed. Select and confirm the person again."));
    // Ada is already the current entry, so this relies on choose() sending activated itself. The
    // new choice picks up the changed binding.
    choose(dialog, QStringLiteral("identityId"), 0);
    tick()->setChecked(true);
    press(dialog, QStringLiteral("confirm"));
    ASSERT_TRUE(result.has_value() && result->has_value());
    // The consent holds {"renamed":true}, the binding at the second choice, and not the one Ada
    // had when the dialog opened.
    EXPECT_EQ(jsonEncode(**result),
              QStringLiteral(R"({"identityId":"ada-identity","_identityConsent":{"ada-identity":"{\"renamed\":true}"},"code":""})"));
}

TEST_F(AdminFormDialogTest, CancelAndAClickBesideTheDialogAnswerNoneAndEmptyEveryInput)
{
    for (const bool besides : {false, true}) {
        SCOPED_TRACE(besides ? "click beside" : "Cancel");
        // Clears the outcome of the previous pass. Without this the wait below would succeed at
        // once on the old result.
        result.reset();
        QDialog* dialog = open({reason(), AdminField::text(QStringLiteral("details"), QStringLiteral("Details"),
                                                           {.multiline = true})});
        // What each input last held, seen through its own change signal: the inputs go with the
        // dialog, so they cannot be read afterwards.
        QHash<QString, QString> last;
        auto* line = dialog->findChild<QLineEdit*>(QStringLiteral("admin-field-reason"));
        auto* lines = dialog->findChild<QPlainTextEdit*>(QStringLiteral("admin-field-details"));
        auto* code = dialog->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code"));
        QObject::connect(line, &QLineEdit::textChanged, [&](const QString& text) { last.insert("reason", text); });
        // This signal carries no text, unlike QLineEdit's, so the handler reads it from the
        // widget.
        QObject::connect(lines, &QPlainTextEdit::textChanged, [&, lines] { last.insert("details", lines->toPlainText()); });
        QObject::connect(code, &QLineEdit::textChanged, [&](const QString& text) { last.insert("code", text); });
        // Filled after the handlers are connected, so last holds all three texts first. Otherwise
        // the empty values checked at the end could simply be missing entries.
        line->setText(QStringLiteral("lost laptop"));
        lines->setPlainText(QStringLiteral("left on a train"));
        code->setText(QStringLiteral("123456"));
        if (besides) {
            QWidget* barrier = app.home()->findChild<QWidget*>(QStringLiteral("dialog-barrier"));
            ASSERT_NE(barrier, nullptr);
            // The barrier is looked up in the home window, not in the dialog. Without a point
            // QTest would click its centre, so the corner is given to land beside the dialog.
            QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(2, 2));
            settle();
        } else {
            press(dialog, QStringLiteral("cancel"));
        }
        test::waitUntil([&] { return result.has_value(); });
        EXPECT_FALSE(result->has_value());
        EXPECT_EQ(last.value("reason"), QString());
        EXPECT_EQ(last.value("details"), QString());
        EXPECT_EQ(last.value("code"), QString());
    }
}

TEST_F(AdminFormDialogTest, FieldsAreDrawnByTheirKind)
{
    QDialog* dialog = open({AdminField::choice(QStringLiteral("role"), QStringLiteral("Role"), QStringLiteral("admin"),
                                               {{QStringLiteral("member"), QStringLiteral("Member")},
                                                {QStringLiteral("admin"), QStringLiteral("Administrator")}}),
                            AdminField::flag(QStringLiteral("notify"), QStringLiteral("Notify"), true),
                            AdminField::multi(QStringLiteral("rights"), QStringLiteral("Rights"), {QStringLiteral("write")},
                                              {{QStringLiteral("read"), QStringLiteral("Read")},
                                               {QStringLiteral("write"), QStringLiteral("Write")}},
                                              true),
                            AdminField::text(QStringLiteral("note"), QStringLiteral("Note"),
                                             {.value = QStringLiteral("hi"), .help = QStringLiteral("Shown to the member"),
                                              .maxLength = 10})},
                           {.mfa = false});
    // "admin" is one of the options, so it is kept as the starting choice, unlike the table's
    // "owner", which falls back to the first.
    EXPECT_EQ(dialog->findChild<QComboBox*>(QStringLiteral("admin-field-role"))->currentText(), QStringLiteral("Administrator"));
    EXPECT_TRUE(dialog->findChild<QCheckBox*>(QStringLiteral("admin-field-notify"))->isChecked());
    EXPECT_FALSE(dialog->findChild<QCheckBox*>(QStringLiteral("admin-option-rights-read"))->isChecked());
    EXPECT_TRUE(dialog->findChild<QCheckBox*>(QStringLiteral("admin-option-rights-write"))->isChecked());
    EXPECT_TRUE(test::showsText(dialog, QStringLiteral("read"))) << "the option keys are shown with showIds";
    EXPECT_TRUE(test::showsText(dialog, QStringLiteral("Shown to the member")));
    auto* note = dialog->findChild<QLineEdit*>(QStringLiteral("admin-field-note"));
    EXPECT_EQ(note->text(), QStringLiteral("hi"));
    EXPECT_EQ(note->maxLength(), 10);
    // The counter shows the current length against the limit: "hi" has 2 characters of the 10
    // allowed.
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("admin-field-counter-note"))->text(), QStringLiteral("2/10"));

    // Every input except the note is turned away from its starting value, so the answer proves
    // that the widgets were read: "rights" goes from ["write"] to ["read"], "notify" from true to
    // false and "role" from "admin" to "member".
    dialog->findChild<QCheckBox*>(QStringLiteral("admin-option-rights-read"))->setChecked(true);
    dialog->findChild<QCheckBox*>(QStringLiteral("admin-option-rights-write"))->setChecked(false);
    dialog->findChild<QCheckBox*>(QStringLiteral("admin-field-notify"))->setChecked(false);
    choose(dialog, QStringLiteral("role"), 0);
    press(dialog, QStringLiteral("confirm"));
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(jsonEncode(**result),
              QStringLiteral(R"({"role":"member","notify":false,"rights":["read"],"note":"hi","_identityConsent":{},"code":""})"));
}

}  // namespace
}  // namespace quorvane
