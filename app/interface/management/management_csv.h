// The administration CSV file: the one file the management console writes (member, access and
// audit rows), read by spreadsheets, so every cell that a spreadsheet could take for a formula is
// written as text.
#pragma once

#include "base/strict_json.h"

#include <QDate>
#include <QString>
#include <QStringList>

namespace quorvane {

// The file's whole text: the quoted header of `columns`, then one quoted line per row, lines
// separated by CR LF with none after the last. A key a row lacks gives an empty field.
QString managementCsv(const QStringList& columns, const QList<JsonObject>& rows);

// The name the save dialog suggests: "velmaris-<kind>-YYYY-MM-DD.csv" for the given local date.
QString managementCsvFileName(const QString& kind, QDate day);

}  // namespace quorvane
