/*
 * Turns raw bytes into a JSON list of numbers and back, so that channelBytesOf returns exactly
 * what channelBytes was given.
 */
#include "base/host_channel.h"

namespace quorvane {

JsonValue channelBytes(const QByteArray& bytes)
{
    JsonArray list;
    list.reserve(bytes.size());
    for (const char byte : bytes)
        list.append(JsonValue(static_cast<int>(static_cast<unsigned char>(byte))));
    return JsonValue(std::move(list));
}

std::optional<QByteArray> channelBytesOf(const JsonValue& value)
{
    if (!value.isList())
        return std::nullopt;
    const JsonArray& list = value.toList();
    QByteArray bytes;
    bytes.reserve(list.size());
    for (const JsonValue& element : list) {
        // The range is checked before the narrowing cast, which would turn 256 into 0; one bad
        // element rejects the whole list.
        if (!element.isInteger() || element.toInteger() < 0 || element.toInteger() > 255)
            return std::nullopt;
        bytes.append(static_cast<char>(element.toInteger()));
    }
    return bytes;
}

}  // namespace quorvane
