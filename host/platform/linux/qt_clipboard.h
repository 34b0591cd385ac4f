#pragma once
// The protected copy on the Qt clipboard (X11 or Wayland). The text carries the hint that Linux
// clipboard managers honour to keep it out of their history. Window thread only.

#include "host/clipboard_adapter.h"

#include <QByteArray>

namespace quorvane::host {

class QtClipboardAdapter final : public ClipboardAdapter {
public:
    QtClipboardAdapter();
    ~QtClipboardAdapter() override;

    // There is no clipboard lock to take: opening always succeeds.
    bool open() override { return true; }
    void close() override {}
    bool empty() override;
    bool putProtectedText(const std::u16string& text) override;
    bool ownedByUs() override;
    // A keyed hash of the clipboard's text: the host keeps no copy of the secret to compare with.
    std::string contentMark() override;

private:
    QByteArray m_markKey;
    // Whether the platform tells clipboard ownership at all (the offscreen one does not); where
    // it does not, the content mark alone decides.
    bool m_ownershipReported = false;
};

}  // namespace quorvane::host
