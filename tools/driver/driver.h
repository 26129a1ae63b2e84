#pragma once
// Sub-command registry of kavro_driver.
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "kavro_common/config.h"

namespace kavro::driver {

struct Context {
    KavroConfig config;  // compiled-in, with --service applied
    QString serviceBase; // --service URL, empty when not given
};

struct Command {
    QString name;
    QString usage;  // arguments, e.g. "FILE CATEGORY"
    std::function<QCoro::Task<int>(Context&, QStringList)> run;
};

std::vector<Command>& commands();

struct Registration {
    explicit Registration(Command command) { commands().push_back(std::move(command)); }
};

// Writes one line to standard output.
void out(const QString& line);

}  // namespace kavro::driver
