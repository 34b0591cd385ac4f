#pragma once
// Zero-filling of buffers that carried secrets, before they are released. Any thread.

#include <QByteArray>
#include <QString>

namespace quorvane {

// Overwrites the bytes with zeros and empties the array. A buffer shared with another owner is
// only released, never detached into a copy that would then be wiped in its place.
void wipe(QByteArray& bytes);
// The same for the UTF-16 code units of a text.
void wipe(QString& text);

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
