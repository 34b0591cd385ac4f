#pragma once
// The console's one file write: a section's rows as an administration CSV file, after the user
// confirmed what the file holds and chose where it goes. Interface thread only.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include "base/strict_json.h"

namespace quorvane {

class OrganizationManagementPageState;

// Asks, offers the save-location dialog with the suggested name "velmaris-<kind>-YYYY-MM-DD.csv",
// writes managementCsv(columns, rows) there and shows "Administration metadata exported". Called
// inside the console's `run` (reload false): a lock during either dialog fails with the lock
// sentence and writes nothing; cancelling either dialog ends silently; a write failure passes on
// with the file system's own words.
QCoro::Task<> exportAdministrationCsv(OrganizationManagementPageState& state, QString kind, QList<JsonObject> rows,
                                      QStringList columns);

// Replaces (or creates) the file at `path` with `text` as UTF-8, flushed to the disk before it
// takes the old file's place. Fails with the file system's error text.
void writeAdministrationCsv(const QString& path, const QString& text);

}  // namespace quorvane
