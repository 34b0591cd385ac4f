// A later start on a data folder, for the single-instance tests: asks the running instance of the
// folder given as the argument to come forward. Exit code 0 when it answered, 1 when none did.
#include "app/interface/single_instance.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 2)
        return 2;
    return quorvane::SingleInstance::handOver(arguments.at(1)) ? 0 : 1;
}
