#pragma once
// Zero-filling of buffers that carried secrets, before they are released. Any thread.

#include "base/strict_json.h"

#include <QByteArray>
#include <QString>

namespace quorvane {

// Overwrites the bytes with zeros and empties the array. A buffer shared with another owner is
// only released, never detached into a copy that would then be wiped in its place: the last owner
// wipes it. Whoever hands a secret to another owner (a native request, a record list) therefore
// makes sure that owner wipes too.
void wipe(QByteArray& bytes);
// The same for the UTF-16 code units of a text.
void wipe(QString& text);
// The same for every key and text of a JSON value, object or list, going into the lists and
// objects that this value alone holds; leaves the value null (or the object empty).
void wipe(JsonValue& value);
void wipe(JsonObject& object);

// Wipes its buffer when it goes out of scope, on success and on failure alike.
template <typename Buffer>
class WipeOnExit {
public:
    explicit WipeOnExit(Buffer& buffer) : m_buffer(buffer) {}
    ~WipeOnExit() { wipe(m_buffer); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Buffer& m_buffer;
};

}  // namespace quorvane
