/*
 * Passes the host's arguments, window and channel unchanged to startApplication and returns its
 * result.
 */
#include "app/app_entry.h"

#include "app/interface/app_main.h"

namespace quorvane {

int runApplication(const QStringList& arguments, QWidget* window, HostChannel* channel)
{
    return startApplication(arguments, window, channel);
}

}  // namespace quorvane
