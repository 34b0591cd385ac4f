#include "security/library/request.h"

#include "base/errors.h"

namespace quorvane::security {

const JsonValue& Request::required(const char* key, JsonValue::Kind kind, const char* kindName) const
{
    const JsonValue* value = m_fields.find(QString::fromLatin1(key));
    if (!value || value->kind() != kind)
        throw StateError(QStringLiteral("The request field \"%1\" must be %2.")
                             .arg(QString::fromLatin1(key), QString::fromLatin1(kindName)));
    return *value;
}

const QString& Request::text(const char* key) const
{
    return required(key, JsonValue::Kind::Text, "a text").toText();
}

qint64 Request::integer(const char* key) const
{
    return required(key, JsonValue::Kind::Integer, "an integer").toInteger();
}

bool Request::boolean(const char* key) const
{
    return required(key, JsonValue::Kind::Bool, "true or false").toBool();
}

const JsonValue& Request::value(const char* key) const
{
    const JsonValue* value = m_fields.find(QString::fromLatin1(key));
    if (!value || value->isNull())
        throw StateError(QStringLiteral("The request field \"%1\" is missing.").arg(QString::fromLatin1(key)));
    return *value;
}

}  // namespace quorvane::security
