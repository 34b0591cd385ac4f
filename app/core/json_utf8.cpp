#include "app/core/json_utf8.h"

#include <QStringEncoder>

namespace quorvane {

namespace {

// An upper bound of a text's encoded size, close to exact: reserving six bytes for every code
// unit would map several times the memory a large text needs.
qsizetype textBound(const QString& text)
{
    const char16_t* data = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype size = text.size();
    qsizetype bound = 2;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = data[i];
        if (c < 0x20)
            bound += 6;
        else if (c == u'"' || c == u'\\')
            bound += 2;
        else if (c < 0x80)
            bound += 1;
        else if (c < 0x800)
            bound += 2;
        else
            bound += 3;  // a surrogate pair takes four bytes for its two units
    }
    return bound;
}

// An upper bound of the encoded size.
qsizetype encodedBound(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Text: return textBound(value.toText());
    case JsonValue::Kind::List: {
        qsizetype size = 2;
        for (const JsonValue& element : value.toList())
            size += encodedBound(element) + 1;
        return size;
    }
    case JsonValue::Kind::Object: {
        qsizetype size = 2;
        for (const auto& [key, element] : value.toObject())
            size += textBound(key) + 1 + encodedBound(element) + 1;
        return size;
    }
    default: return 32;  // null, booleans and numbers are short
    }
}

// Appends into capacity reserved up front, so the buffer is never reallocated.
class Writer {
public:
    explicit Writer(QByteArray& out) : m_out(out) {}

    void value(const JsonValue& value)
    {
        switch (value.kind()) {
        case JsonValue::Kind::Text: text(value.toText()); return;
        case JsonValue::Kind::List: {
            m_out.append('[');
            bool first = true;
            for (const JsonValue& element : value.toList()) {
                if (!first)
                    m_out.append(',');
                first = false;
                this->value(element);
            }
            m_out.append(']');
            return;
        }
        case JsonValue::Kind::Object: {
            m_out.append('{');
            bool first = true;
            for (const auto& [key, element] : value.toObject()) {
                if (!first)
                    m_out.append(',');
                first = false;
                text(key);
                m_out.append(':');
                this->value(element);
            }
            m_out.append('}');
            return;
        }
        default: m_out.append(jsonEncode(value).toLatin1()); return;  // null, booleans, numbers: ASCII
        }
    }

private:
    void text(const QString& text)
    {
        static const char hex[] = "0123456789abcdef";
        m_out.append('"');
        const char16_t* data = reinterpret_cast<const char16_t*>(text.utf16());
        const qsizetype size = text.size();
        qsizetype runStart = 0;
        for (qsizetype i = 0; i < size; ++i) {
            const char16_t c = data[i];
            if (c >= 0x20 && c != u'"' && c != u'\\')
                continue;
            run(QStringView(text).mid(runStart, i - runStart));
            runStart = i + 1;
            switch (c) {
            case u'"': m_out.append("\\\""); break;
            case u'\\': m_out.append("\\\\"); break;
            case 0x08: m_out.append("\\b"); break;
            case 0x09: m_out.append("\\t"); break;
            case 0x0A: m_out.append("\\n"); break;
            case 0x0C: m_out.append("\\f"); break;
            case 0x0D: m_out.append("\\r"); break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[(c >> 4) & 0xF], hex[c & 0xF]};
                m_out.append(escape, 6);
            }
            }
        }
        run(QStringView(text).mid(runStart));
        m_out.append('"');
    }

    // A run without escapes, converted in place at the end of the buffer. Escapes never split a
    // surrogate pair, so each run converts as the whole text would.
    void run(QStringView part)
    {
        if (part.isEmpty())
            return;
        const qsizetype start = m_out.size();
        m_out.resize(start + 3 * part.size());
        QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
        char* end = encoder.appendToBuffer(m_out.data() + start, part);
        m_out.truncate(end - m_out.constData());
    }

    QByteArray& m_out;
};

}  // namespace

QByteArray jsonEncodeUtf8(const JsonValue& value)
{
    QByteArray out;
    out.reserve(encodedBound(value) + 1);
    Writer(out).value(value);
    return out;
}

}  // namespace quorvane
