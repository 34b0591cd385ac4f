// The one symbol the host looks up in the application code it loads from its data folder.
#include "app/app_entry.h"

#include "base/library_export.h"

extern "C" QUORVANE_EXPORT int quorvane_app_main(const QStringList* arguments, QWidget* window,
                                                 quorvane::HostChannel* channel)
{
    return quorvane::runApplication(*arguments, window, channel);
}
