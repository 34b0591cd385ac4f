#include "app/interface/management/management_csv.h"

namespace quorvane {

namespace {

// The white space a spreadsheet skips before it looks for a formula's first character.
bool isLeadingSpace(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A)
        || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

// Whether a spreadsheet could read the text as a formula. Besides the four formula signs after any
// white space, a cell that begins with a tab or a carriage return is guarded on its own, as the
// usual guidance against formula injection asks: some spreadsheets strip those and go on reading.
bool readsAsFormula(const QString& text)
{
    if (text.startsWith(QLatin1Char('\t')) || text.startsWith(QLatin1Char('\r')))
        return true;
    qsizetype i = 0;
    while (i < text.size() && isLeadingSpace(text[i]))
        ++i;
    if (i == text.size())
        return false;
    const QChar first = text[i];
    return first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('@') || first == QLatin1Char('-');
}

QString textForm(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Null:
        return QStringLiteral("null");
    case JsonValue::Kind::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case JsonValue::Kind::Integer:
        return QString::number(value.toInteger());
    case JsonValue::Kind::Real:
        return QString::number(value.toReal(), 'g', QLocale::FloatingPointShortest);
    case JsonValue::Kind::Text:
        return value.toText();
    case JsonValue::Kind::List: {
        QStringList items;
        for (const JsonValue& item : value.toList())
            items.append(textForm(item));
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case JsonValue::Kind::Object: {
        QStringList entries;
        for (const auto& [key, item] : value.toObject())
            entries.append(key + QStringLiteral(": ") + textForm(item));
        return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    }
    return {};
}

QString cell(const JsonValue& value)
{
    QString text;
    if (value.isList()) {
        QStringList items;
        for (const JsonValue& item : value.toList())
            items.append(textForm(item));
        text = items.join(QStringLiteral(" | "));
    } else if (!value.isNull()) {
        text = textForm(value);
    }
    if (readsAsFormula(text))
        text.prepend(QLatin1Char('\''));
    text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

}  // namespace

QString managementCsv(const QStringList& columns, const QList<JsonObject>& rows)
{
    QStringList lines;
    lines.reserve(rows.size() + 1);
    QStringList fields;
    for (const QString& column : columns)
        fields.append(cell(column));
    lines.append(fields.join(QLatin1Char(',')));
    for (const JsonObject& row : rows) {
        fields.clear();
        for (const QString& column : columns)
            fields.append(cell(row.value(column)));
        lines.append(fields.join(QLatin1Char(',')));
    }
    return lines.join(QStringLiteral("\r\n"));
}

QString managementCsvFileName(const QString& kind, QDate day)
{
    return QStringLiteral("velmaris-%1-%2.csv").arg(kind, day.toString(QStringLiteral("yyyy-MM-dd")));
}

}  // namespace quorvane
