// The one symbol the host looks up in data/app.so.
#include "app/app_entry.h"

extern "C" __attribute__((visibility("default"))) int quorvane_app_main(const QStringList* arguments, QWidget* window,
                                                                         quorvane::HostChannel* channel)
{
    return quorvane::runApplication(*arguments, window, channel);
}
