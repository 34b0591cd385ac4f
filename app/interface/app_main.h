#pragma once
// Start-up of the interface inside the host window. Interface thread only.

#include <QStringList>

class QWidget;

namespace quorvane {
class HostChannel;

int startApplication(const QStringList& arguments, QWidget* window, HostChannel* channel);
}  // namespace quorvane
