// The record editor over the sample vault and a real identity: the save's validation, the type
// change, the question before a concealed value shows, conflicts, Escape, the refusals before a
// new organization record and a saved record that survives a lock.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>

#include <gtest/gtest.h>

#include "app/core/templates.h"
#include "app/core/vault_store.h"
#include "app/interface/dialogs/generator_dialog.h"
#include "app/interface/editor/record_editor.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/personal_sync.h"
#include "tests/editor/editor_fixture.h"

namespace quorvane {
namespace {

using test::EditorDriver;
using test::SampleWorkspace;
using test::settle;

// Compared as a whole sentence, so a change to the wording in the editor has to be made here too.
const QString kConflict =
    QStringLiteral("This record changed while you were editing. Reopen it to use the latest values.");

// Closes whatever the test left open and lets the flow end.
void finish(EditorDriver& driver)
{
    // The cancel button is looked up in the dialog opened last. A question or picker still open
    // above the editor must be closed before this call, or the button is not found and the wait
    // below has nothing to end it.
    if (driver.editor())
        driver.click(QStringLiteral("cancel-record"));
    settle();
    // Waiting for the flow lets its coroutine finish before the test takes down the workspace. The
    // same call serves tests whose editor has already closed after a save, or was refused and did
    // not open at all.
    if (driver.flow)
        QCoro::waitFor(std::move(*driver.flow));
    // Moving the task out leaves the optional engaged. Resetting it keeps a second call from
    // waiting on a task that has been moved from.
    driver.flow.reset();
}

// Every case runs the same round on one shared workspace: open a new record, give it a title,
// apply the case's input, save, and compare the notice. The table so covers both the refusals and
// the drafts that must get through.
TEST(RecordEditorValidation, EachRuleShowsItsOwnSentenceAndValidDraftsSave)
{
    struct Case {
        const char* name;
        const char* type;
        // Runs after the default title is set, so a case may replace the title as well as fill in
        // fields.
        std::function<void(EditorDriver&)> fill;
        QString error;  // empty: the record saves
    };
    // Fills a field the record type already brings. The captured name is a string literal, so the
    // pointer stays valid after the lambda is returned.
    auto value = [](const char* field, QString text) {
        return [field, text](EditorDriver& d) { d.setValue(QString::fromUtf8(field), text); };
    };
    // Adds the field and then finds it again by its name, so the name must not repeat one already
    // in the draft. An empty name works too: it finds the unnamed field just added.
    auto custom = [](const char* field, const QString& type, QString text) {
        return [field, type, text](EditorDriver& d) {
            d.addField(QString::fromUtf8(field), type);
            d.setValue(QString::fromUtf8(field), text);
        };
    };
    // A custom record starts without fields, so the count given here is the count in the draft: 50
    // is the last that saves and 51 the first that is refused. The fields stay empty, which shows
    // that empty text fields still count.
    auto fields = [](int count) {
        return [count](EditorDriver& d) {
            for (int i = 1; i <= count; ++i)
                d.addField(QStringLiteral("Field ") + QString::number(i), fieldType::text);
        };
    };
    // The sentences shared by several cases name the field they refuse, so a match also proves
    // that the right field was reported.
    const QString number = QStringLiteral("Enter a valid number for Count");
    const QString port = QStringLiteral("Port must be between 1 and 65535");
    const QString date = QStringLiteral("Use a valid YYYY-MM-DD date for Expiration date");
    const QString website =
        QStringLiteral("Enter a valid website address for Website URLs, such as example.com");
    // A number may have blanks around it, so " 42 " saves although the bare grammar refuses it,
    // and an empty number saves as well. A date gets no such trimming. The field name goes into
    // the sentence untrimmed, which is why " Count " leaves two blanks after "for".
    const Case cases[] = {
        {"blank title", "custom", [](EditorDriver& d) { d.setTitle(QStringLiteral("   ")); },
         QStringLiteral("A title is required")},
        {"50 fields save", "custom", fields(50), {}},
        {"51 fields fail", "custom", fields(51), QStringLiteral("Use no more than 50 fields")},
        {"unnamed empty field", "custom", custom("", fieldType::text, {}), QStringLiteral("Give every field a name")},
        {"number with blanks", "custom", custom("Count", fieldType::number, QStringLiteral(" 42 ")), {}},
        {"number 1e3", "custom", custom("Count", fieldType::number, QStringLiteral("1e3")), {}},
        {"number .5", "custom", custom("Count", fieldType::number, QStringLiteral(".5")), {}},
        {"number 0x1F", "custom", custom("Count", fieldType::number, QStringLiteral("0x1F")), {}},
        {"number -Infinity", "custom", custom("Count", fieldType::number, QStringLiteral("-Infinity")), {}},
        {"number 4,2", "custom", custom("Count", fieldType::number, QStringLiteral("4,2")), number},
        {"empty number", "custom", custom("Count", fieldType::number, {}), {}},
        {"name as typed", "custom", custom(" Count ", fieldType::number, QStringLiteral("x")),
         QStringLiteral("Enter a valid number for  Count ")},
        {"port 443.0", "server", value("Port", QStringLiteral("443.0")), port},
        {"port 0", "server", value("Port", QStringLiteral("0")), port},
        {"port 65536", "server", value("Port", QStringLiteral("65536")), port},
        {"port 1", "server", value("Port", QStringLiteral("1")), {}},
        {"port 65535", "server", value("Port", QStringLiteral("65535")), {}},
        {"port hexadecimal", "server", value("Port", QStringLiteral(" 0x1BB ")), {}},
        {"boolean True", "custom", custom("Enabled", fieldType::boolean, QStringLiteral("True")),
         QStringLiteral("Use true or false for Enabled")},
        {"boolean false", "custom", custom("Enabled", fieldType::boolean, QStringLiteral("false")), {}},
        {"date leap day", "api_credential", value("Expiration date", QStringLiteral("2024-02-29")), {}},
        {"date not a leap year", "api_credential", value("Expiration date", QStringLiteral("2023-02-29")), date},
        {"date short parts", "api_credential", value("Expiration date", QStringLiteral("2024-2-9")), date},
        {"date without hyphens", "api_credential", value("Expiration date", QStringLiteral("20240229")), date},
        {"date with a blank", "api_credential", value("Expiration date", QStringLiteral(" 2024-02-29")), date},
        {"website two words", "website",
         value("Website URLs", QStringLiteral("example.org/login\n\ntwo words")), website},
        {"website lines", "website", value("Website URLs", QStringLiteral("example.org/login\n\n")), {}},
        {"website ftp", "website", value("Website URLs", QStringLiteral("ftp://example.org")), website},
    };
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver.startNew(QString::fromUtf8(c.type));
        ASSERT_NE(driver.editor(), nullptr);
        // A valid title is the baseline for each case, since a missing one is reported first and
        // would hide the rule under test.
        driver.setTitle(QStringLiteral("Case"));
        c.fill(driver);
        driver.save();
        // Once the editor has closed there is no notice to read and the driver returns an empty
        // string, so this comparison also holds for the cases that save.
        EXPECT_EQ(driver.error(), c.error);
        // Ties both outcomes together: an expected error requires an open editor, and no expected
        // error requires a closed one.
        EXPECT_EQ(driver.editor() == nullptr, c.error.isEmpty()) << "closes only after a save";
        if (c.error.isEmpty()) {
            EXPECT_EQ(workspace.state().currentToast(), QStringLiteral("Record saved in sample vault"));
        }
        // After a refusal this cancels the editor that stayed open, so the next case starts from
        // the home screen.
        finish(driver);
    }
}

// The draft breaks two rules at once, a blank title and port 0. The save reports one at a time,
// the title first, and after each correction the next save must show the new reason in place of
// the old.
TEST(RecordEditorSave, ASecondFailureReplacesTheFirstAndTheTitleIsTrimmed)
{
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("server"));
    driver.setValue(QStringLiteral("Port"), QStringLiteral("0"));
    driver.save();
    EXPECT_EQ(driver.error(), QStringLiteral("A title is required"));
    driver.setTitle(QStringLiteral("  Build host  "));
    driver.save();
    EXPECT_EQ(driver.error(), QStringLiteral("Port must be between 1 and 65535"));
    // A refusal has to end the saving state, or the corrected draft could not be saved again.
    EXPECT_FALSE(driver.editor()->saving());
    EXPECT_EQ(driver.lineInput(QStringLiteral("Port"))->text(), QStringLiteral("0")) << "input kept";
    driver.setValue(QStringLiteral("Port"), QStringLiteral("22"));
    // Blanks and the line break are there on purpose: the title is trimmed on saving, the notes
    // are stored exactly as typed.
    driver.inEditor<QPlainTextEdit>(QStringLiteral("record-notes"))->setPlainText(QStringLiteral("  keys\n"));
    // The id is read before the save, because the draft goes away with the editor when the save
    // succeeds.
    const QString id = driver.editor()->draft().id;
    driver.save();
    EXPECT_EQ(driver.editor(), nullptr);
    finish(driver);
    const auto saved = std::find_if(workspace.store().records.cbegin(), workspace.store().records.cend(),
                                    [&id](const VaultRecord& r) { return r.id == id; });
    ASSERT_NE(saved, workspace.store().records.cend());
    EXPECT_EQ(saved->title, QStringLiteral("Build host"));
    EXPECT_EQ(saved->notes, QStringLiteral("  keys\n"));
    // Saving also selects the new record and opens its details.
    EXPECT_EQ(workspace.state().recordId, id);
    EXPECT_TRUE(workspace.state().detailOpen);
}

// A refused save shows its red notice below the notes; where the form is taller than the dialog,
// the form scrolls to it, instead of the save seeming to do nothing.
TEST(RecordEditorSave, ARefusalBelowTheFoldIsScrolledIntoView)
{
    // The small window makes the form overflow. In a larger one the notice might be in view
    // anyway, and the test would prove nothing about scrolling.
    SampleWorkspace workspace(420, 560);
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("website"));
    ASSERT_NE(driver.editor(), nullptr);
    settle();
    auto* scroll = driver.inEditor<QScrollArea>(QStringLiteral("record-editor-body"));
    ASSERT_NE(scroll, nullptr);
    // These two checks secure the starting point: there is something to scroll, and the form
    // stands at the top. Without them, a notice visible from the start would pass.
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the form is taller than the dialog";
    ASSERT_EQ(scroll->verticalScrollBar()->value(), 0);
    driver.save();
    ASSERT_EQ(driver.error(), QStringLiteral("A title is required"));
    auto* notice = driver.inEditor<QWidget>(QStringLiteral("record-error"));
    ASSERT_NE(notice, nullptr);
    // The visible region leaves out what the scroll area clips. Only when its bounds equal the
    // widget's own rectangle is no edge of the notice cut off.
    EXPECT_EQ(notice->visibleRegion().boundingRect(), notice->rect()) << "the whole notice shows";
    finish(driver);
}

// A save refused from the keyboard leaves the focus where the keyboard was: in the field Enter was
// pressed in, or on "Save record". The controls are off while the save runs; without the editor
// holding the focus meanwhile it fell to the title, out of view in a long form, and the next keys
// replaced the title unseen.
TEST(RecordEditorSave, ARefusalFromTheKeyboardLeavesTheFocusWhereItWas)
{
    SampleWorkspace workspace(420, 560);
    // Key presses and focus changes need an active window; otherwise the focus widget read below
    // would tell nothing about the keyboard.
    workspace.app.window.activateWindow();
    QApplication::setActiveWindow(&workspace.app.window);
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("server"));
    driver.setTitle(QStringLiteral("Build host"));
    // The control's object name is built from the field id, so the same string serves to find the
    // control and to compare it with the focused widget afterwards.
    const QString port = QStringLiteral("field-value-") + driver.fieldId(QStringLiteral("Port"));
    const struct {
        const char* name;
        QString pressed;
        Qt::Key key;
        // What the port holds after a "2" is typed following the refusal. In the field the digit
        // is added to "x" and gives "x2"; on the button it goes nowhere and the field keeps "x".
        QString portAfter;
    } cases[] = {
        {"Enter in the refused field", port, Qt::Key_Return, QStringLiteral("x2")},
        {"Space on Save record", QStringLiteral("save-record"), Qt::Key_Space, QStringLiteral("x")},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.name);
        // Sets the port back for each step, since the first one leaves "x2" behind.
        driver.setValue(QStringLiteral("Port"), QStringLiteral("x"));
        QWidget* control = driver.inEditor<QWidget>(step.pressed);
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::TabFocusReason);
        QTest::keyClick(control, step.key);
        settle();
        ASSERT_EQ(driver.error(), QStringLiteral("Enter a valid number for Port"));
        // Read from the window and not remembered from before, because the question is which
        // control holds the focus once the refusal is done.
        QWidget* focused = workspace.app.window.focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName().toStdString(), step.pressed.toStdString());
        // End puts the cursor behind the "x" first. If the regained focus had selected the text,
        // the digit would otherwise replace it.
        QTest::keyClick(focused, Qt::Key_End);
        QTest::keyClicks(focused, QStringLiteral("2"));
        // Typing after the refusal is the real check: had the focus gone to the title, the digit
        // would have landed there.
        EXPECT_EQ(driver.inEditor<QLineEdit>(QStringLiteral("record-title"))->text().toStdString(), "Build host");
        EXPECT_EQ(driver.lineInput(QStringLiteral("Port"))->text().toStdString(), step.portAfter.toStdString());
    }
    finish(driver);
}

TEST(RecordEditorSave, TheSavedRecordIsShownThoughASearchWouldHideIt)
{
    struct Case {
        const char* name;
        QString search;
        QString searchAfter;
    };
    const Case cases[] = {
        {"a search the record matches stays", QStringLiteral("build"), QStringLiteral("build")},
        {"a search that hides it is emptied", QStringLiteral("postgres"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new workspace for each case keeps the record saved under the first search from being
        // found under the second.
        SampleWorkspace workspace;
        VaultHomeState& state = workspace.state();
        // The search is set before the editor opens, so the saved record meets a list that is
        // already filtered.
        state.mutate([&] { state.search = c.search; });
        settle();
        EditorDriver driver(state);
        driver.startNew(QStringLiteral("server"));
        driver.setTitle(QStringLiteral("Build host"));
        driver.setValue(QStringLiteral("Port"), QStringLiteral("22"));
        const QString id = driver.editor()->draft().id;
        driver.save();
        finish(driver);
        // "build" matches the title "Build host" regardless of letter case, so that search may
        // stay. "postgres" does not match the new record, so the save has to empty it, or the
        // record would be missing from the list.
        EXPECT_EQ(state.search, c.searchAfter);
        ASSERT_TRUE(state.record().has_value());
        EXPECT_EQ(state.record()->id, id) << "the detail shows the saved record, not the first one found";
        auto* search = workspace.find<QLineEdit>(QStringLiteral("search-records"));
        ASSERT_NE(search, nullptr);
        // The input on the home screen must follow the state; a cleared search with the old text
        // still in the box would mislead the user.
        EXPECT_EQ(search->text(), c.searchAfter);
    }
}

// Goes from a custom record to a server one and checks the question, the resulting draft and the
// rows, since the change must keep what the user entered while adding what the new type expects.
TEST(RecordEditorTypeChange, AsksNamingTheFieldsToAddThenAddsThem)
{
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("custom"));
    driver.addField(QStringLiteral("Notes for ops"), fieldType::text);
    driver.setValue(QStringLiteral("Notes for ops"), QStringLiteral("rotate monthly"));

    driver.click(QStringLiteral("change-type"));
    // The picker now lies above the editor, and the driver picks from the dialog opened last.
    // Choosing a type does not change the draft yet; it leads to the question checked next.
    driver.pickType(QStringLiteral("server"));
    ASSERT_EQ(driver.dialog()->objectName(), QStringLiteral("ask-dialog"));
    EXPECT_EQ(driver.find<QLabel>(QStringLiteral("dialog-title"))->text(), QStringLiteral("Change to Server credential?"));
    EXPECT_EQ(driver.find<QLabel>(QStringLiteral("ask-body"))->text(),
              QStringLiteral("All existing fields and values will be kept. Default fields to add: Host / address, "
                             "Protocol, Port, Username, Password. Ownership and access stay the same."));
    EXPECT_EQ(driver.find<QPushButton>(QStringLiteral("ask-confirm"))->text(), QStringLiteral("Change type"));
    driver.click(QStringLiteral("ask-confirm"));

    // Read only after the confirmation, when the added fields are in the draft.
    const VaultRecord& draft = driver.editor()->draft();
    EXPECT_EQ(draft.recordType, QStringLiteral("server"));
    EXPECT_EQ(driver.inEditor<QLabel>(QStringLiteral("record-type-name"))->text(), QStringLiteral("Server credential"));
    QStringList names;
    for (const CustomField& field : draft.fields)
        names.append(field.name);
    // The order matters too: the existing field keeps its place at the front, and the five fields
    // of the new type follow in the order the question named them.
    EXPECT_EQ(names, (QStringList{QStringLiteral("Notes for ops"), QStringLiteral("Host / address"),
                                  QStringLiteral("Protocol"), QStringLiteral("Port"), QStringLiteral("Username"),
                                  QStringLiteral("Password")}));
    // The row shows how the field is treated: one that does not belong to the type stays an
    // additional field that the user can name and type freely.
    EXPECT_FALSE(driver.row(QStringLiteral("Notes for ops"))->templateField()) << "kept as an additional field";
    EXPECT_EQ(driver.field(QStringLiteral("Notes for ops"))->value, QStringLiteral("rotate monthly"));
    EXPECT_TRUE(driver.row(QStringLiteral("Port"))->templateField());
    EXPECT_TRUE(driver.inEditor<QLabel>(QStringLiteral("additional-fields"))->isVisibleTo(driver.editor()));
    finish(driver);
}

TEST(RecordEditorTypeChange, AFieldWhoseRoleHasAnotherTypeLosesItsRoleAndGetsAFreshTemplateField)
{
    SampleWorkspace workspace;
    VaultRecord record(newId(), QStringLiteral("Jump host"));
    record.recordType = QStringLiteral("custom");
    CustomField port(newId(), QStringLiteral("Port"), fieldType::text, QStringLiteral("8080"));
    // The field claims the role "port" but has the type text, while the server type expects a
    // number in that role. Reusing it would put a field of the wrong type into the template's
    // place.
    port.role = QStringLiteral("port");
    record.fields.append(port);
    // The record is stored as well as passed to the flow, so the editor opens on a record the
    // vault really holds.
    workspace.store().records.append(record);

    EditorDriver driver(workspace.state());
    driver.startEdit(record);
    driver.click(QStringLiteral("change-type"));
    driver.pickType(QStringLiteral("server"));
    // The question names four fields and leaves out Port, because the record already has one. The
    // draft checked below still gains five.
    EXPECT_EQ(driver.find<QLabel>(QStringLiteral("ask-body"))->text(),
              QStringLiteral("All existing fields and values will be kept. Default fields to add: Host / address, "
                             "Protocol, Username, Password. Ownership and access stay the same."));
    driver.click(QStringLiteral("ask-confirm"));

    const VaultRecord& draft = driver.editor()->draft();
    // Six fields are the old one plus the five of the server type, among them a second field
    // called Port.
    ASSERT_EQ(draft.fields.size(), 6);
    // The old field stays first with its id and value and loses only its role. That leaves the
    // role free for the new field and keeps it from being held twice.
    EXPECT_EQ(draft.fields[0].id, port.id);
    EXPECT_EQ(draft.fields[0].value, QStringLiteral("8080"));
    EXPECT_FALSE(draft.fields[0].role.has_value());
    // Searched by role and not by name, since both fields are called Port.
    const auto fresh = std::find_if(draft.fields.cbegin(), draft.fields.cend(),
                                    [](const CustomField& f) { return f.role == QStringLiteral("port"); });
    ASSERT_NE(fresh, draft.fields.cend());
    EXPECT_EQ(fresh->type, fieldType::number);
    // The old value 8080 is not copied over; the user finds it in the field that was kept.
    EXPECT_TRUE(fresh->value.isEmpty());

    // Declining a second change leaves the type alone.
    driver.click(QStringLiteral("change-type"));
    driver.pickType(QStringLiteral("website"));
    driver.click(QStringLiteral("ask-cancel"));
    EXPECT_EQ(driver.editor()->draft().recordType, QStringLiteral("server"));
    finish(driver);
}

TEST(FieldEditorType, AConcealedValueBecomesVisibleOnlyAfterTheUserAgrees)
{
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("custom"));
    driver.addField(QStringLiteral("PIN"), fieldType::password);
    // When the dialog opened last is the editor itself, no question has been put on top of it. The
    // same comparison is used further down for the empty value.
    EXPECT_EQ(driver.dialog(), driver.editor()) << "visible to concealed does not ask";
    driver.setValue(QStringLiteral("PIN"), QStringLiteral("1234"));
    // The id stays the same when the type changes, so it finds the drop-down again after the row
    // has been given new controls.
    const QString id = driver.fieldId(QStringLiteral("PIN"));
    EXPECT_EQ(driver.lineInput(QStringLiteral("PIN"))->echoMode(), QLineEdit::Password);

    // The drop-down has already switched to text when the question appears, while the draft must
    // still say password. Declining therefore has to set the drop-down back as well as leave the
    // draft alone.
    driver.chooseType(id, fieldType::text);
    ASSERT_EQ(driver.dialog()->objectName(), QStringLiteral("ask-dialog"));
    EXPECT_EQ(driver.find<QLabel>(QStringLiteral("dialog-title"))->text(), QStringLiteral("Make this field visible?"));
    EXPECT_EQ(driver.find<QLabel>(QStringLiteral("ask-body"))->text(),
              QStringLiteral("This changes a concealed field to a visible field. Its value is preserved."));
    EXPECT_EQ(driver.find<QPushButton>(QStringLiteral("ask-confirm"))->text(), QStringLiteral("Make visible"));
    driver.click(QStringLiteral("ask-cancel"));
    EXPECT_EQ(driver.field(QStringLiteral("PIN"))->type, fieldType::password);
    EXPECT_EQ(driver.inEditor<QComboBox>(QStringLiteral("field-type-") + id)->currentText(), fieldType::password)
        << "the drop-down shows the old type again";
    // The input must not have been unmasked for even a declined change.
    EXPECT_EQ(driver.lineInput(QStringLiteral("PIN"))->echoMode(), QLineEdit::Password);

    driver.chooseType(id, fieldType::text);
    driver.click(QStringLiteral("ask-confirm"));
    EXPECT_EQ(driver.field(QStringLiteral("PIN"))->type, fieldType::text);
    EXPECT_EQ(driver.lineInput(QStringLiteral("PIN"))->echoMode(), QLineEdit::Normal);
    // Agreeing changes how the value is shown, not the value itself.
    EXPECT_EQ(driver.lineInput(QStringLiteral("PIN"))->text(), QStringLiteral("1234"));

    // An empty concealed value changes without a question.
    driver.addField(QStringLiteral("Spare"), fieldType::concealed);
    // With nothing in the field there is nothing to expose, so the change goes through at once.
    driver.chooseType(driver.fieldId(QStringLiteral("Spare")), fieldType::text);
    EXPECT_EQ(driver.dialog(), driver.editor());
    EXPECT_EQ(driver.field(QStringLiteral("Spare"))->type, fieldType::text);
    finish(driver);
}

TEST(RecordEditorConflict, ARecordChangedUnderneathIsNotOverwritten)
{
    SampleWorkspace workspace;
    VaultStore& store = workspace.store();
    const auto personal = std::find_if(store.records.cbegin(), store.records.cend(),
                                       [](const VaultRecord& r) { return r.server == QStringLiteral("local"); });
    ASSERT_NE(personal, store.records.cend());
    // A copy, not a reference: it is the state the editor started from and must stay as it was
    // when the stored record is changed below.
    const VaultRecord opened = *personal;

    EditorDriver driver(workspace.state());
    driver.startEdit(opened);
    ASSERT_NE(driver.editor(), nullptr);
    driver.setTitle(QStringLiteral("Mine"));
    // Another writer (a sync pass) changes the stored record while the editor is open.
    for (VaultRecord& record : store.records)
        if (record.id == opened.id)
            record.title = QStringLiteral("Theirs");
    // The draft was opened on the old title, and the stored record now says "Theirs". The save has
    // to notice the difference and refuse, or the other writer's change would be lost without a
    // word.
    driver.save();
    EXPECT_EQ(driver.error(), kConflict);
    ASSERT_NE(driver.editor(), nullptr) << "the editor stays open";
    // The user's own input stays in the editor, so it can be copied out before the record is
    // opened again.
    EXPECT_EQ(driver.inEditor<QLineEdit>(QStringLiteral("record-title"))->text(), QStringLiteral("Mine"));
    // The refusal must come before anything is written, so the stored title is checked as well as
    // the notice.
    for (const VaultRecord& record : store.records)
        if (record.id == opened.id) {
            EXPECT_EQ(record.title, QStringLiteral("Theirs"));
        }
    finish(driver);
}

TEST(RecordEditorLayout, TwoHalfWidthFieldsStandSideBySideInTheWideLayout)
{
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("website"));
    ASSERT_NE(driver.editor(), nullptr);
    // Widths and positions mean something only after the layout has run, which happens in the
    // event loop.
    settle();
    RecordFieldEditor* urls = driver.row(QStringLiteral("Website URLs"));
    RecordFieldEditor* username = driver.row(QStringLiteral("Username or email"));
    RecordFieldEditor* password = driver.row(QStringLiteral("Password"));
    // The numbers fit together: two half-width fields of 338 and a gap of 12 make up 688, and the
    // second column starts at 338 + 12 = 350.
    EXPECT_EQ(urls->width(), 688) << "multi-line: the whole body width";
    EXPECT_EQ(username->width(), 338);
    EXPECT_EQ(password->width(), 338);
    // The same height on screen is what makes them a pair; equal widths alone would also hold for
    // fields stacked in one column.
    EXPECT_EQ(username->y(), password->y());
    EXPECT_EQ(password->x() - username->x(), 350);
    finish(driver);
}

TEST(RecordEditorFlow, EscapeLeavesTheEditorOpenAndReadOnlyRecordsAreRefused)
{
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("website"));
    ASSERT_NE(driver.editor(), nullptr);
    // Escape closes the generator but not this editor, where one stray key would throw away a
    // draft.
    QTest::keyClick(driver.editor(), Qt::Key_Escape);
    settle();
    EXPECT_NE(driver.editor(), nullptr);
    finish(driver);

    VaultRecord newer(newId(), QStringLiteral("From a newer client"));
    newer.recordType = QStringLiteral("website");
    // The higher template version stands for a record written by a newer client. Its fields may
    // follow rules this editor does not know, so editing is refused.
    newer.templateVersion = 2;
    driver.startEdit(newer);
    // The refusal comes before any dialog opens and reaches the user as a toast on the home
    // screen.
    EXPECT_EQ(driver.editor(), nullptr);
    EXPECT_EQ(workspace.state().currentToast(),
              QStringLiteral("This record is read-only. A compatible client and write permission are required."));
    finish(driver);
}

// Starts the flow for a new record in an organization workspace with a live session, or in the
// personal vault, with or without a selected group; returns the toast the flow refused with, or ""
// when it went on to the record type picker (which it then cancels).
QString startNewRecordIn(test::StartedApp& app, bool organization, bool vaultLoaded, bool groupSelected)
{
    VaultHomeState& state = app.state();
    VaultStore& store = app.store();
    QString workspace = QStringLiteral("local");
    if (organization) {
        OrganizationAccess& access = store.organizationConnections().registerOrganization(
            QStringLiteral("https://vault.example.org"), QStringLiteral("studio"), QStringLiteral("studio-server"));
        // Token, stopwatch and expiry together make the session count as live, so that a refusal
        // can only come from the vault or the group. The expiry is set 600 seconds ahead on the
        // store's own clock, not on the system's.
        access.accessToken = QStringLiteral("session-token");
        access.sessionWatch = store.organizationConnections().startStopwatch();
        access.expiresAt = store.clock().now().addSecs(600);
        // A live session and an open vault are separate conditions; this flag lets a case have the
        // first without the second.
        access.vaultLoaded = vaultLoaded;
        workspace = access.key();
    }
    // The group exists in every case and belongs to the workspace under test. What varies is only
    // whether it is selected.
    store.groups.append(VaultGroup(QStringLiteral("ops"), QStringLiteral("Operations"), workspace));
    state.mutate([&] {
        state.server(workspace);
        // Set after the switch of workspace, so the selection the case asks for is the one that
        // stands when the flow starts.
        state.groupId = groupSelected ? std::optional<QString>(QStringLiteral("ops")) : std::nullopt;
    });
    settle();

    EditorDriver driver(state);
    // Started directly and not through the driver's startNew, which would go on to pick a type.
    // Here the flow has to stop where it either refuses or asks.
    driver.flow.emplace(TypedRecords::editRecord(state));
    settle();
    QDialog* picker = driver.dialog();
    const bool picking = picker && picker->objectName() == QLatin1String("record-type-picker");
    // Without the cancel the flow would stay in the picker, and the wait below would not return.
    if (picking)
        driver.click(QStringLiteral("record-type-cancel"));
    QCoro::waitFor(std::move(*driver.flow));
    settle();
    EXPECT_TRUE(state.openDialogs().isEmpty());
    if (picking)
        return {};
    // Neither a picker nor a toast is a failure of its own. The marker text keeps it from looking
    // like the empty string that means success, and it shows up readably in the failed comparison.
    return state.currentToast().isEmpty() ? QStringLiteral("(neither a refusal nor the picker)") : state.currentToast();
}

TEST(RecordEditorFlow, ANewOrganizationRecordNeedsAnOpenVaultAndASelectedGroup)
{
    struct Case {
        const char* name;
        // The sample vault comes without an identity to create and lets an organization record
        // through without a group, unlike a real vault.
        bool sample;
        bool organization;
        bool vaultLoaded;
        bool groupSelected;
        QString refusal;  // "" when the type picker opens
    };
    // The third case lacks both the open vault and the group, which fixes the order of the checks:
    // the vault is asked for first. The personal vault needs no group at all.
    const Case cases[] = {
        {"organization without a group", false, true, true, false,
         QStringLiteral("Create or select a group before adding an organization record")},
        {"organization with a group", false, true, true, true, QString()},
        {"organization vault not open: that refusal comes first", false, true, false, false,
         QStringLiteral("Unlock and open the organization vault first")},
        {"personal vault without a group", false, false, true, false, QString()},
        {"sample vault: organization without a group", true, true, true, false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::StartedApp app{c.sample ? QStringList{QStringLiteral("--demo")} : QStringList{}};
        // Without the sample data the application starts with no vault, so one is created, which
        // also leaves it unlocked as the check below demands.
        if (!c.sample) {
            QCoro::waitFor(app.store().create(QStringLiteral("Ada"), QStringLiteral("correct horse battery staple"),
                                              PersonalHosting(QStringLiteral("local"), QString())));
        }
        ASSERT_TRUE(app.store().unlocked());
        // Compared as standard strings so that a failure prints both sentences in readable form.
        EXPECT_EQ(startNewRecordIn(app, c.organization, c.vaultLoaded, c.groupSelected).toStdString(),
                  c.refusal.toStdString());
    }
}

// Uses a real identity and not the sample vault, since only then is the record encrypted, stored
// and read back. The middle part looks at the editor while the save is still running.
TEST(RecordEditorPersistence, ASavedRecordIsBackAfterLockAndUnlock)
{
    const QString password = QStringLiteral("correct horse battery staple");
    test::StartedApp app{QStringList{}};
    VaultStore& store = app.store();
    const PersonalHosting hosting(QStringLiteral("local"), QString());
    QCoro::Task<QString> creating = store.create(QStringLiteral("Ada"), password, hosting);
    QCoro::waitFor(std::move(creating));
    ASSERT_TRUE(store.unlocked());
    settle();

    EditorDriver driver(app.state());
    driver.startNew(QStringLiteral("website"));
    ASSERT_NE(driver.editor(), nullptr);
    EXPECT_EQ(driver.inEditor<QLabel>(QStringLiteral("record-encryption"))->text(),
              QStringLiteral("Encrypted on this device"));
    // The blanks around the title are meant to be trimmed: "Mail" is expected after the vault is
    // opened again.
    driver.setTitle(QStringLiteral("  Mail  "));
    driver.setValue(QStringLiteral("Website URLs"), QStringLiteral("mail.example.org"));
    driver.setValue(QStringLiteral("Username or email"), QStringLiteral("ada@example.org"));
    driver.setValue(QStringLiteral("Password"), QStringLiteral("Tr1cky-but-long"));
    driver.addField(QStringLiteral("PIN"), fieldType::concealed);
    driver.setValue(QStringLiteral("PIN"), QStringLiteral("0042"));
    const QString id = driver.editor()->draft().id;
    // Creating the vault may already have started passes, so the count is noted just before the
    // save and only the difference is checked.
    const int passes = store.personalSync().passesStarted();

    // The save waits for sealing on the library's worker: meanwhile the editor guards itself.
    driver.inEditor<QPushButton>(QStringLiteral("save-record"))->click();
    // The button was clicked directly because the driver's save runs the event loop afterwards,
    // and the save could be over before these checks see it. The editor must still be there: it
    // closes only when the record is stored.
    ASSERT_NE(driver.editor(), nullptr);
    EXPECT_TRUE(driver.editor()->saving());
    EXPECT_EQ(driver.inEditor<QPushButton>(QStringLiteral("save-record"))->text(), QStringLiteral("Saving…"));
    EXPECT_FALSE(driver.inEditor<QPushButton>(QStringLiteral("save-record"))->isEnabled());
    // With Save and Cancel both off, the draft can be neither saved twice nor dropped while the
    // first save is running. Of the controls checked here, the title is the one that stays on.
    EXPECT_FALSE(driver.inEditor<QPushButton>(QStringLiteral("cancel-record"))->isEnabled());
    EXPECT_FALSE(driver.lineInput(QStringLiteral("PIN"))->isEnabled());
    EXPECT_TRUE(driver.inEditor<QLineEdit>(QStringLiteral("record-title"))->isEnabled());
    // The flow ends after the save has finished, so this wait replaces any guess at how long
    // sealing takes.
    QCoro::waitFor(std::move(*driver.flow));
    driver.flow.reset();
    settle();
    EXPECT_EQ(driver.editor(), nullptr);
    EXPECT_EQ(app.state().currentToast(), QStringLiteral("Record saved locally"));
    EXPECT_EQ(store.personalSync().passesStarted(), passes + 1) << "a save starts a sync pass";

    QCoro::waitFor(store.lock());
    // An empty list after locking proves that the record found below was read back and is not the
    // copy left in memory.
    EXPECT_TRUE(store.records.isEmpty());
    QCoro::waitFor(store.unlock(password));
    // Looked up by the id taken from the draft, which must survive sealing and loading.
    const auto saved = std::find_if(store.records.cbegin(), store.records.cend(),
                                    [&id](const VaultRecord& r) { return r.id == id; });
    ASSERT_NE(saved, store.records.cend());
    EXPECT_EQ(saved->title, QStringLiteral("Mail"));
    EXPECT_EQ(saved->recordType, QStringLiteral("website"));
    QStringList values;
    for (const CustomField& field : saved->fields)
        values.append(field.name + QLatin1Char('=') + field.value);
    // Names, values and order must all come back: first the fields of the type, then the added
    // one. "0042" keeps its leading zeros because the value is stored as text.
    EXPECT_EQ(values, (QStringList{QStringLiteral("Website URLs=mail.example.org"),
                                   QStringLiteral("Username or email=ada@example.org"),
                                   QStringLiteral("Password=Tr1cky-but-long"), QStringLiteral("PIN=0042")}));
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

TEST(RecordEditorSaveIn, AGroupGivesItsRightsAndTheRootMakesTheUserTheOwner)
{
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("website"));
    auto* saveIn = driver.inEditor<QComboBox>(QStringLiteral("save-in"));
    ASSERT_NE(saveIn, nullptr);
    // The reference stays on the editor's live draft, so each choice below shows through it
    // without being read again.
    const VaultRecord& draft = driver.editor()->draft();
    // A new record starts in the group selected on the home screen and takes its rights from
    // there, so its own set is empty.
    EXPECT_EQ(draft.group, std::optional<QString>(QStringLiteral("database"))) << "the selected group at first";
    EXPECT_TRUE(draft.permissions.isEmpty());

    struct Case {
        const char* name;
        QString choice;  // item data
        std::optional<QString> group;
        PermissionSet permissions;
    };
    // Outside any group there is nothing to take rights from, so the record has to carry the owner
    // right itself. The second case comes after the root on purpose: moving into a group must
    // remove that right again.
    const Case cases[] = {
        {"the root: the user's own record", QStringLiteral("personal"), std::nullopt, PermissionSet{right::owner}},
        {"a group: its rights, none of its own", QStringLiteral("finance"), QStringLiteral("finance"), PermissionSet{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int index = saveIn->findData(c.choice);
        // A choice missing from the list gives -1, and setting that index would only clear the
        // selection.
        ASSERT_GE(index, 0);
        saveIn->setCurrentIndex(index);
        // Qt sends this signal for a choice made by the user, not for an index set by the program,
        // so the test sends it itself.
        Q_EMIT saveIn->activated(index);
        EXPECT_EQ(draft.group, c.group);
        EXPECT_EQ(draft.permissions, c.permissions);
    }
    finish(driver);
}

TEST(RecordEditorFields, MoveFieldUpSwapsWithTheRowAboveAndTabFollowsTheNewOrder)
{
    SampleWorkspace workspace;
    workspace.app.window.activateWindow();
    QApplication::setActiveWindow(&workspace.app.window);
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("custom"));
    driver.addField(QStringLiteral("Alpha"), fieldType::text);
    driver.addField(QStringLiteral("Beta"), fieldType::text);
    const QString alpha = driver.fieldId(QStringLiteral("Alpha"));
    const QString beta = driver.fieldId(QStringLiteral("Beta"));
    // Reads the draft anew on every call, so the same function gives the order before and after
    // the move.
    auto order = [&driver] {
        QStringList names;
        for (const CustomField& field : driver.editor()->draft().fields)
            names.append(field.name);
        return names;
    };
    const QStringList before = order();
    // The two fields must be neighbours for a single press to swap them. For a custom record Alpha
    // and Beta stand at 0 and 1.
    ASSERT_EQ(before.indexOf(QStringLiteral("Beta")), before.indexOf(QStringLiteral("Alpha")) + 1);

    driver.click(QStringLiteral("field-move-up-") + beta);
    const QStringList after = order();
    EXPECT_EQ(after.indexOf(QStringLiteral("Beta")) + 1, after.indexOf(QStringLiteral("Alpha")));
    EXPECT_EQ(after.size(), before.size()) << "moved, not copied";
    // The rows are fetched after the move, because moving may have rearranged the widgets.
    auto* betaRow = driver.row(QStringLiteral("Beta"));
    auto* alphaRow = driver.row(QStringLiteral("Alpha"));
    ASSERT_TRUE(betaRow && alphaRow);
    // Positions are translated into the editor's coordinates, so they can be compared whatever
    // parents the rows have. This checks the screen, where the lines above checked the draft.
    EXPECT_LT(betaRow->mapTo(driver.editor(), QPoint()).y(), alphaRow->mapTo(driver.editor(), QPoint()).y());

    // Tab walks the rows as they now stand, although their widgets were made in the old order.
    driver.inEditor<QLineEdit>(QStringLiteral("record-title"))->setFocus(Qt::TabFocusReason);
    QStringList visited;
    // Ends as soon as Alpha's name has been reached. The limit of 80 steps stops the loop if Tab
    // goes round without ever getting there.
    for (int step = 0; step < 80 && !visited.contains(QStringLiteral("field-name-") + alpha); ++step) {
        QTest::keyClick(workspace.app.window.focusWidget(), Qt::Key_Tab);
        settle();
        // Tab must stay inside the editor; focus on something behind the dialog would make the
        // rest of the walk meaningless.
        ASSERT_TRUE(driver.editor()->isAncestorOf(workspace.app.window.focusWidget()));
        visited.append(workspace.app.window.focusWidget()->objectName());
    }
    const qsizetype betaAt = visited.indexOf(QStringLiteral("field-name-") + beta);
    const qsizetype alphaAt = visited.indexOf(QStringLiteral("field-name-") + alpha);
    // A name that was not visited has the index -1 and would count as coming first, so both are
    // checked before they are compared.
    ASSERT_GE(betaAt, 0);
    ASSERT_GE(alphaAt, 0);
    EXPECT_LT(betaAt, alphaAt);
    finish(driver);
}

// A copy button has something to copy only beside a value: it turns on and off as the value is
// typed and erased, for a plain and a concealed field alike, and pressing it copies the value.
TEST(RecordEditorFields, CopyIsOffBesideAnEmptyValue)
{
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("custom"));
    driver.addField(QStringLiteral("Plain"), fieldType::text);
    driver.addField(QStringLiteral("Hidden"), fieldType::password);
    for (const QString& name : {QStringLiteral("Plain"), QStringLiteral("Hidden")}) {
        SCOPED_TRACE(name.toStdString());
        const QString copyKey = QStringLiteral("field-copy-") + driver.fieldId(name);
        // Looks the button up on each use and so does not depend on the row keeping the same
        // widget.
        auto copy = [&] { return driver.inEditor<QAbstractButton>(copyKey); };
        ASSERT_NE(copy(), nullptr);
        // A new field has no value, so its copy button has to start switched off.
        EXPECT_FALSE(copy()->isEnabled());
        QLineEdit* input = driver.lineInput(name);
        ASSERT_NE(input, nullptr);
        input->setFocus();
        // Typed key by key into the focused input, since the button should follow what the user
        // types.
        QTest::keyClicks(input, QStringLiteral("v4lue"));
        EXPECT_TRUE(copy()->isEnabled());
        // The channel is shared by the whole test process and may hold earlier calls, so only the
        // growth by one is checked.
        const std::size_t callsBefore = test::processChannel().calls.size();
        copy()->click();
        settle();
        ASSERT_EQ(test::processChannel().calls.size(), callsBefore + 1);
        // Copying goes through the platform channel's own clipboard method, for the plain field
        // just as for the concealed one.
        EXPECT_EQ(test::processChannel().calls.back().method, QStringLiteral("secureClipboard"));
        input->selectAll();
        // Deleting the selected text leaves an empty value, and the button must turn off again
        // without the row being left.
        QTest::keyClick(input, Qt::Key_Backspace);
        EXPECT_FALSE(copy()->isEnabled());
    }
    finish(driver);
}

// Tab from the username of a new website record walks the fields as they stand on screen: the
// username's copy button, then the password, and only then what lies below; in the wide layout
// (two columns) as in the compact one, where the notes lie below the fold and Tab scrolls them
// into view.
TEST(RecordEditorFields, TabWalksTheFieldsAsTheyStandAndScrollsToTheFocusedOne)
{
    const struct {
        const char* layout;
        int width;
        int height;
    } cases[] = {{"wide", 1200, 800}, {"compact", 420, 560}};
    for (const auto& layout : cases) {
        SCOPED_TRACE(layout.layout);
        SampleWorkspace workspace(layout.width, layout.height);
        workspace.app.window.activateWindow();
        QApplication::setActiveWindow(&workspace.app.window);
        EditorDriver driver(workspace.state());
        driver.startNew(QStringLiteral("website"));
        ASSERT_NE(driver.editor(), nullptr);
        settle();
        QLineEdit* username = driver.lineInput(QStringLiteral("Username or email"));
        ASSERT_NE(username, nullptr);
        // The walk starts as it does for a user who clicked into the field and began to type. The
        // text also matters: it turns on the copy button, which is the first stop expected.
        username->setFocus(Qt::MouseFocusReason);
        QTest::keyClicks(username, QStringLiteral("maya"));
        QStringList visited;
        // Stops at the notes, the last control of interest. The limit of 20 keeps a broken tab
        // order from looping for ever.
        for (int step = 0; step < 20 && !visited.contains(QStringLiteral("record-notes")); ++step) {
            QTest::keyClick(workspace.app.window.focusWidget(), Qt::Key_Tab);
            settle();
            visited.append(workspace.app.window.focusWidget()->objectName());
        }
        const std::string walk = visited.join(u' ').toStdString();
        // Asking with value gives an empty string when the walk is too short, so the check fails
        // with the printed walk and does not crash.
        EXPECT_EQ(visited.value(0), QStringLiteral("field-copy-") + driver.fieldId(QStringLiteral("Username or email")))
            << walk;
        EXPECT_EQ(visited.value(1), QStringLiteral("field-value-") + driver.fieldId(QStringLiteral("Password"))) << walk;
        EXPECT_GE(visited.indexOf(QStringLiteral("add-custom-field")), 0) << walk;
        // The button for adding a field lies between the fields and the notes, and Tab has to meet
        // them in that order. That it was visited at all is checked first, as -1 would pass this
        // comparison.
        EXPECT_LT(visited.indexOf(QStringLiteral("add-custom-field")), visited.indexOf(QStringLiteral("record-notes")))
            << walk;
        QWidget* notes = driver.inEditor<QWidget>(QStringLiteral("record-notes"));
        ASSERT_NE(notes, nullptr);
        EXPECT_TRUE(notes->hasFocus()) << walk;
        // Focus alone does not bring a control into view. In the compact window the notes start
        // out below the visible part, so a region that is not empty means the form has scrolled.
        EXPECT_FALSE(notes->visibleRegion().isEmpty()) << "the focused notes are scrolled into view";
        finish(driver);
    }
}

// A control of a field row that rebuilds the row (reveal, the type drop-down, the generator,
// "Remove field") hands the keyboard focus to its successor in the row, or to "Add custom field"
// when the row is gone: never to the dialog's first control, the close button, where the next
// Enter would throw the whole draft away.
TEST(RecordEditorFields, TheFocusStaysWhereTheKeyboardWasWhenARowIsRebuilt)
{
    SampleWorkspace workspace;
    workspace.app.window.activateWindow();
    QApplication::setActiveWindow(&workspace.app.window);
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("website"));
    driver.addField(QStringLiteral("Extra"), fieldType::text);
    const QString password = driver.fieldId(QStringLiteral("Password"));
    const QString extra = driver.fieldId(QStringLiteral("Extra"));
    // Returns the name of the focused control, or an empty string when there is none, so a lost
    // focus shows up as a failed comparison.
    auto focused = [&workspace] {
        QWidget* now = workspace.app.window.focusWidget();
        return now ? now->objectName().toStdString() : std::string();
    };
    // Finds the control by name at every press, because the row may have been rebuilt since the
    // last one. A missing control gives false, so the step fails in place of passing unpressed.
    auto press = [&](const QString& key, Qt::Key pressed) {
        QWidget* control = driver.inEditor<QWidget>(key);
        if (!control)
            return false;
        control->setFocus(Qt::TabFocusReason);
        QTest::keyClick(control, pressed);
        settle();
        return true;
    };

    // The steps share one editor and build on each other: the second hides what the first
    // revealed, and the removal of the extra field comes last because its drop-down is needed
    // before it.
    const struct {
        const char* name;
        QString pressed;
        Qt::Key key;
        QString focusAfter;
    } cases[] = {
        {"reveal", QStringLiteral("field-reveal-") + password, Qt::Key_Return, QStringLiteral("field-reveal-") + password},
        {"hide again", QStringLiteral("field-reveal-") + password, Qt::Key_Space,
         QStringLiteral("field-reveal-") + password},
        {"type drop-down", QStringLiteral("field-type-") + extra, Qt::Key_Down, QStringLiteral("field-type-") + extra},
        {"remove field", QStringLiteral("field-remove-") + extra, Qt::Key_Return, QStringLiteral("add-custom-field")},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(press(step.pressed, step.key));
        // After a rebuild the old control is gone, but its successor has the same object name, so
        // comparing names works where comparing pointers would not.
        EXPECT_EQ(focused(), step.focusAfter.toStdString());
    }
    EXPECT_EQ(driver.fieldId(QStringLiteral("Extra")), QString()) << "the field was removed";

    // "Add custom field" from the keyboard: the new field's name takes the focus, to be typed.
    const qsizetype fields = driver.editor()->draft().fields.size();
    ASSERT_TRUE(press(QStringLiteral("add-custom-field"), Qt::Key_Return));
    ASSERT_EQ(driver.editor()->draft().fields.size(), fields + 1);
    EXPECT_EQ(focused(), ("field-name-" + driver.editor()->draft().fields.last().id).toStdString());
    // Typed into whatever holds the focus. The name arriving in the draft proves that the focus is
    // really ready for typing.
    QTest::keyClicks(workspace.app.window.focusWidget(), QStringLiteral("PIN"));
    EXPECT_EQ(driver.editor()->draft().fields.last().name, QStringLiteral("PIN"));
    ASSERT_TRUE(press(QStringLiteral("field-remove-") + driver.editor()->draft().fields.last().id, Qt::Key_Return));

    // The generator, opened from the keyboard: after "Use password" the focus is on the password.
    ASSERT_TRUE(press(QStringLiteral("field-generate-") + password, Qt::Key_Return));
    // The cast also confirms that the dialog on top is the generator and not the editor or a
    // question.
    auto* generator = qobject_cast<GeneratorDialog*>(driver.dialog());
    ASSERT_NE(generator, nullptr);
    // A password must be there before "Use password" can be pressed; this waits for a complete
    // request.
    QCoro::waitFor(generator->generate());
    generator->findChild<QPushButton*>(QStringLiteral("generator-use"))->click();
    settle();
    EXPECT_EQ(driver.dialog(), driver.editor());
    // The focus moves on from the generate button, where the keyboard was, to the value just
    // filled in.
    EXPECT_EQ(focused(), (QStringLiteral("field-value-") + password).toStdString());
    EXPECT_NE(driver.field(QStringLiteral("Password"))->value, QString());
    finish(driver);
}

// The field type drop-down is narrow; each type's name is read whole in it, not cut off.
TEST(RecordEditorFields, EveryFieldTypeNameFitsItsDropDown)
{
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("custom"));
    driver.addField(QStringLiteral("Kind"), fieldType::text);
    auto* box = driver.inEditor<QComboBox>(QStringLiteral("field-type-") + driver.fieldId(QStringLiteral("Kind")));
    ASSERT_NE(box, nullptr);
    // Goes through the items the box really has, so a type added later is checked without a change
    // here.
    for (int index = 0; index < box->count(); ++index) {
        const QString name = box->itemText(index);
        SCOPED_TRACE(name.toStdString());
        // The option describes the box as if it showed this name. The style can then be asked
        // about its room without selecting the type, which would rebuild the row.
        QStyleOptionComboBox option;
        option.initFrom(box);
        option.currentText = name;
        option.frame = true;
        option.subControls = QStyle::SC_All;
        // The edit field is the part left for the text once the frame and the arrow are taken off,
        // so it is what the name's width must fit into, not the width of the whole box.
        const QRect text = box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
        EXPECT_GE(text.width(), box->fontMetrics().horizontalAdvance(name));
    }
    finish(driver);
}

// A multi-line input grows with its text up to three lines and shows all of them without a
// scroll bar; only a fourth line needs one.
TEST(RecordEditorFields, AMultiLineInputHoldsUpToThreeLinesWithoutAScrollBar)
{
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("website"));
    const QString key = QStringLiteral("field-value-") + driver.fieldId(QStringLiteral("Website URLs"));
    const QStringList urls{QStringLiteral("https://one.example.com"), QStringLiteral("https://two.example.com"),
                           QStringLiteral("https://three.example.com"), QStringLiteral("https://four.example.com")};
    // Runs from one line to four, each time replacing the whole text with the first addresses of
    // the list. The last step is the only one that should need a scroll bar.
    for (qsizetype lines = 1; lines <= urls.size(); ++lines) {
        SCOPED_TRACE(lines);
        driver.setValue(QStringLiteral("Website URLs"), urls.first(lines).join(QLatin1Char('\n')));
        // The input adapts its height to the new text, so the event loop runs before the scroll
        // range is read.
        settle();
        auto* area = driver.inEditor<QPlainTextEdit>(key);
        ASSERT_NE(area, nullptr);
        // Comparing the two conditions tests both directions: a maximum of 0 up to three lines,
        // and one above 0 at four. An input that kept growing would fail the last step.
        EXPECT_EQ(area->verticalScrollBar()->maximum() > 0, lines > 3) << "height " << area->height();
    }
    finish(driver);
}

}  // namespace
}  // namespace quorvane
