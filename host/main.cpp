// Minimal launcher: opens the window and hands it to the application code in data/app.so.
#include <QApplication>
#include <QDir>
#include <QLibrary>
#include <QWidget>

#include <cstdio>

namespace quorvane {
class HostChannel;
}

using AppMain = int (*)(const QStringList*, QWidget*, quorvane::HostChannel*);

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Velmaris"));
    window.resize(1380, 880);

    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app.so"));
    QLibrary library(path);
    auto entry = reinterpret_cast<AppMain>(library.resolve("quorvane_app_main"));
    if (!entry) {
        std::fprintf(stderr, "Velmaris: the application code could not be loaded.\n");
        return 1;
    }
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (entry(&arguments, &window, nullptr) != 0)
        return 1;
    window.show();
    return application.exec();
}
