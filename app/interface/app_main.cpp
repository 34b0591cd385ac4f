#include "app/interface/app_main.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace quorvane {

int startApplication(const QStringList& arguments, QWidget* window, HostChannel* channel)
{
    Q_UNUSED(arguments);
    Q_UNUSED(channel);
    if (!window)
        return 1;
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("Velmaris"), window));
    return 0;
}

}  // namespace quorvane
