#pragma once
// AdminField: one input of the console's confirmation dialog, and the confirmation rules that
// turn what the user entered into the dialog's answer. No widgets here: the dialog (admin_form.h)
// gathers the inputs, these rules judge them. Plain values; any thread.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

#include "base/strict_json.h"

namespace quorvane {

// Option key -> option text, in the order shown.
using AdminOptions = QList<std::pair<QString, QString>>;

// The named arguments of AdminField::text, with their defaults.
struct AdminTextOptions {
    QString value{};
    bool required = true;
    bool number = false;
    bool multiline = false;
    std::optional<qint64> minimum{};
    std::optional<qint64> maximum{};
    std::optional<QString> help{};
    int maxLength = 240;
};

// An immutable description of one dialog input; made only by its five constructors.
class AdminField {
public:
    enum class Kind { Text, Identity, Bool, Choice, Multi };

    static AdminField text(QString key, QString label, AdminTextOptions options = {});
    // `options`: identity ID -> member label.
    static AdminField identity(QString key, QString label, AdminOptions options);
    static AdminField flag(QString key, QString label, bool value);
    static AdminField choice(QString key, QString label, QString value, AdminOptions options);
    static AdminField multi(QString key, QString label, QStringList value, AdminOptions options, bool showIds = false);

    const QString& key() const { return m_key; }
    const QString& label() const { return m_label; }
    Kind kind() const { return m_kind; }
    // "text", "identity", "bool", "choice" or "multi".
    QString kindName() const;
    // Text for "text", the key for "choice", a boolean for "bool", a list of keys for "multi", null
    // for "identity".
    const JsonValue& value() const { return m_value; }
    const AdminOptions& options() const { return m_options; }
    bool hasOption(const QString& key) const;
    bool required() const { return m_required; }
    bool number() const { return m_number; }
    bool multiline() const { return m_multiline; }
    bool showIds() const { return m_showIds; }
    const std::optional<QString>& help() const { return m_help; }
    int maxLength() const { return m_maxLength; }
    const std::optional<qint64>& minimum() const { return m_minimum; }
    const std::optional<qint64>& maximum() const { return m_maximum; }

private:
    AdminField(QString key, QString label, Kind kind, JsonValue value);

    QString m_key;
    QString m_label;
    Kind m_kind;
    JsonValue m_value;
    AdminOptions m_options;
    bool m_required = true;
    bool m_number = false;
    bool m_multiline = false;
    bool m_showIds = false;
    std::optional<QString> m_help;
    int m_maxLength = 240;
    std::optional<qint64> m_minimum;
    std::optional<qint64> m_maximum;
};

// What a dialog holds while it is open: the working values of choices, identities, check boxes
// and multi-selections by field key, the texts of the text inputs, and for each identity field
// whether its person was confirmed and the identity binding recorded when it was chosen.
struct AdminFormInputs {
    QHash<QString, JsonValue> values;
    QHash<QString, QString> texts;
    QHash<QString, bool> confirmations;
    QHash<QString, QString> bindings;
    QString code;
};

// The starting working values of `fields`: a choice whose value is not an option starts on the
// first option (null without options); every other field on its own value; text inputs hold the
// field's value as text.
AdminFormInputs initialAdminInputs(const QList<AdminField>& fields);

// The dialog's answer for `inputs`, checked in the confirmation's order: texts, choices,
// identities (chosen, unchanged since chosen by `bindingNow`, confirmed unless organization
// verified), then the code when `mfa`. Fails with a state error carrying the first refusal's
// sentence. The answer holds one entry per field in field order, then "_identityConsent" and
// "code" (empty without `mfa`).
JsonObject confirmAdminForm(const QList<AdminField>& fields, const AdminFormInputs& inputs, bool mfa,
                            const std::function<QString(const QString& identityId)>& bindingNow,
                            const QSet<QString>& verifiedMembers);

// A whole number as the form reads one: an optional sign and decimal digits, or "0x" and
// hexadecimal digits, within 64 bits; none otherwise.
std::optional<qint64> parseAdminNumber(const QString& trimmed);

}  // namespace quorvane
