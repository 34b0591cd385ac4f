#pragma once
// Small pieces the Members, Incidents and Recovery sections share: their text lines, the console
// error set before anything is signed, the identity consent a confirmation dialog answered, and
// the expiry of a two-person proposal. Interface thread only.

#include <QString>

#include "app/interface/design.h"
#include "app/organization/management/organization_management_api.h"
#include "base/strict_json.h"

class QLabel;

namespace quorvane {

class OrganizationManagementPageState;

namespace SectionParts {

// A wrapped line of text; `key` names it for the screens' tests.
QLabel* line(const QString& text, TextStyle style, const QString& key = {});
// A wrapped line that shares a row with tags or other short pieces: it takes its whole width when
// the row has room and wraps only when the row is narrower than the text.
QLabel* rowLine(const QString& text, TextStyle style, const QString& key = {});
// Monospaced text the user can select (identity IDs, incident and item ids).
QLabel* selectable(const QString& text);
// A report value as text: texts as they are, whole numbers in decimal, empty for null, JSON otherwise.
QString text(const JsonValue& value);
// Shows `sentence` in the console's red notice.
void fail(OrganizationManagementPageState& state, const QString& sentence);
// The "_identityConsent" of a dialog's answer.
IdentityConsent consentOf(const JsonObject& answer);
// A proposal made now expires one day later on the organization server's clock.
qint64 proposalExpiry(const OrganizationManagementPageState& state);

}  // namespace SectionParts

}  // namespace quorvane
