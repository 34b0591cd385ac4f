// The sample vault: fictional records and groups in memory, never written, sealed or sent.
#include "app/core/vault_store.h"

#include "base/errors.h"
#include "app/core/templates.h"

namespace quorvane {

namespace {

struct SampleField {
    const char* name;
    const char* value;
    // Used when an entry gives only a name and a value: {"Environment", "Production"} becomes
    // "Text", while "Port" names "Number" itself.
    const char* type = "Text";
};

// Rows are filled by position, so the member order must match the rows in sampleRecords(). An
// absent group is "" and not a null pointer, because makeRecord() reads its first character.
struct SampleRecord {
    const char* id;
    const char* title;
    const char* type;
    const char* username;
    const char* password;
    const char* website;  // "" when none
    const char* group;    // "" when none
    const char* server;
    bool favorite;
    QList<SampleField> custom;
};

const char* const kCloudNotes =
    "Break-glass only. Day-to-day work uses the SSO roles in the Engineering group. Coordinate any use with the "
    "operations team.";

// The group ids must match those openDemo() creates, and each type must be one that templateFor()
// knows, since its result is used without a check. The texts hold characters outside ASCII and are
// read as UTF-8. "personal" is the one record in the "local" workspace and has no group.
QList<SampleRecord> sampleRecords()
{
    return {
        {"cloud-root", "Cloud console · root account", "website", "ops@harborlantern.example", "Trial_Demos#52Qw8tz",
         "https://console.cloud.example", "database", "sample-team", true,
         {{"Account ID", "1234 5678 9012"}, {"Recovery email", "recovery@harborlantern.example"}, {"Environment", "Production"}}},
        {"dns", "DNS provider · studio account", "website", "dns@harborlantern.example", "Trial_Demos#t4Wb6e",
         "https://dashboard.dns.example", "database", "sample-team", false, {}},
        {"code-hosting", "Code hosting · organization owner", "website", "harborlantern-automation", "Trial_Demos#q7Hc3y",
         "https://code.example.org", "database", "sample-team", false, {}},
        {"postgres", "PostgreSQL · production", "database", "vault_service", "Trial_Demos#d5Jf2", "", "database",
         "sample-team", false, {{"Host", "db-primary.harborlantern.test"}, {"Port", "5432", "Number"}}},
        {"payments", "Payment gateway · billing", "website", "billing@harborlantern.example", "Trial_Demos#w3Tn9u", "",
         "finance", "sample-team", false, {}},
        {"personal", "Personal email", "website", "robin.vale@mail.example", "Trial_Demos#x61ghij", "", "", "local", true, {}},
    };
}

// A typed record whose template fields hold the sample's user name, password and website;
// a custom field whose name matches a template field fills it instead of being added twice.
VaultRecord makeRecord(const SampleRecord& sample, const Timestamp& now)
{
    VaultRecord record(QString::fromUtf8(sample.id), QString::fromUtf8(sample.title));
    record.recordType = QString::fromUtf8(sample.type);
    record.server = QString::fromUtf8(sample.server);
    record.favorite = sample.favorite;
    record.updated = now;
    // An empty string leaves the optional unset, meaning no group, rather than naming a group with
    // an empty id.
    if (*sample.group)
        record.group = QString::fromUtf8(sample.group);
    if (record.id == QLatin1String("cloud-root"))
        record.notes = QString::fromUtf8(kCloudNotes);
    record.fields = templateFor(record.recordType)->createFields();
    // Sets the fields that carry the given role. A template without that role is passed over
    // silently, and the value then appears nowhere in the record.
    auto fill = [&](const QString& role, const QString& value) {
        for (CustomField& field : record.fields)
            if (field.role == role)
                field.value = value;
    };
    fill(QStringLiteral("username"), QString::fromUtf8(sample.username));
    fill(QStringLiteral("password"), QString::fromUtf8(sample.password));
    fill(QStringLiteral("website.urls"), QString::fromUtf8(sample.website));
    // Only fields with a role can match by name. A match keeps the type the template gave it, so
    // the "Number" of "Port" takes effect only if the field is appended.
    for (const SampleField& custom : sample.custom) {
        const QString name = QString::fromUtf8(custom.name);
        bool filled = false;
        for (CustomField& field : record.fields)
            if (field.role && field.name == name) {
                field.value = QString::fromUtf8(custom.value);
                filled = true;
            }
        // Appended fields get a fresh id, so their ids differ each time the sample vault is
        // opened.
        if (!filled)
            record.fields.append(CustomField(newId(), name, QString::fromUtf8(custom.type), QString::fromUtf8(custom.value)));
    }
    return record;
}

// Places the group in "sample-team", so the other sample server starts without groups. As with
// records, an empty parent stays unset and makes a top-level group.
VaultGroup makeGroup(const char* id, const char* name, const char* parent, bool restricted)
{
    VaultGroup group(QString::fromUtf8(id), QString::fromUtf8(name), QStringLiteral("sample-team"));
    if (*parent)
        group.parent = QString::fromUtf8(parent);
    group.restricted = restricted;
    return group;
}

}  // namespace

void VaultStore::openDemo()
{
    // Sample data must never land in a real vault: an unlock, create or restore that is still
    // running would otherwise load or save over it, and an open vault would be saved without it.
    if (m_busy || m_helloBusy)
        throw StateError(QStringLiteral("Wait for the identity to finish unlocking before opening the sample vault."));
    // Opening the sample vault while it is already open is allowed: the lists are built anew and
    // changes made in it are lost.
    if (m_unlocked && !m_sampleMode)
        throw StateError(QStringLiteral("Lock the vault before opening the sample vault."));

    // Read once, so the records and the opening activity entry carry the same time.
    const Timestamp now = Timestamp::now(clock());
    personalHosting = PersonalHosting(QStringLiteral("hosted"), QString());
    // Both flags are needed: lockState() reports Sample only when the store is unlocked and in
    // sample mode. The sample flag also keeps saveRecord() and its siblings away from the server
    // writer and makes rememberWorkspace() return at once.
    m_sampleMode = true;
    m_unlocked = true;
    name = QStringLiteral("Robin Vale");
    servers = {
        ServerConnection(QStringLiteral("sample-team"), QStringLiteral("Harbor Lantern Studio"),
                         QStringLiteral("https://vault.harborlantern.example"), QStringLiteral("Sample connection")),
        ServerConnection(QStringLiteral("sample-partner"), QStringLiteral("Quillmark Partners"),
                         QStringLiteral("https://vault.quillmark.example"), QStringLiteral("Sample offline")),
    };
    // Three levels deep: "engineering" holds the restricted "production", which holds "database",
    // the group of four sample records. This lets effective rights be seen passing through a
    // restricted parent.
    groups = {
        makeGroup("engineering", "Engineering", "", false),
        makeGroup("production", "Production", "engineering", true),
        makeGroup("database", "Database credentials", "production", false),
        makeGroup("queues", "Message queues", "production", false),
        makeGroup("staging", "Staging", "engineering", false),
        makeGroup("finance", "Finance", "", false),
        makeGroup("marketing", "Marketing tools", "", false),
    };
    // Emptied first, because the loop appends and would otherwise add to the records of an earlier
    // opening.
    records = {};
    for (const SampleRecord& sample : sampleRecords())
        records.append(makeRecord(sample, now));
    activity = {JsonObject{{QStringLiteral("message"), QStringLiteral("Sample vault opened — changes stay in memory")},
                           {QStringLiteral("time"), now.toIsoString()}}};
    // Comes last, so that listeners to changed() find the complete sample state.
    refresh();
}

}  // namespace quorvane
