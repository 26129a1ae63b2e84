/*
 * Runs one sub-command and turns its result into the exit status of the process. Registration
 * objects in the command sources fill commands() during static initialization; main then builds
 * the configuration from the global options, makes it current and looks up the first remaining
 * argument by name. The match runs as a coroutine under the Qt event loop, which runCommand ends
 * with the status. A missing or unknown command prints the usage and gives 2.
 */
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <optional>

#include "kavro_common/coro.h"
#include "kavro_common/memory_release.h"
#include "tools/driver/driver.h"

namespace kavro::driver {

std::vector<Command>& commands() {
    // Local to the function, so the list is constructed on first use, whichever source file's
    // static Registration happens to run first.
    static std::vector<Command> list;
    return list;
}

void out(const QString& line) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Flushed per line so that a reader on a pipe sees progress while the command still runs.
    std::fflush(stdout);
}

namespace {

int usage() {
    std::fputs("usage: kavro_driver [--service URL] [--functions-url URL] [--identity-url URL] [--securetoken-url URL]\n"
               "                    COMMAND ARGS...\ncommands:\n", stderr);
    for (const auto& c : commands())
        std::fprintf(stderr, "  %s %s\n", qPrintable(c.name), qPrintable(c.usage));
    return 2;
}

// Catches here because nothing awaits this task: an exception that left it would reach no caller,
// and the event loop would go on without an exit. A std::exception becomes status 1, and the exit
// call comes after both outcomes.
QCoro::Task<void> runCommand(const Command* command, Context* context, QStringList args, int* status) {
    try {
        *status = co_await command->run(*context, std::move(args));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        *status = 1;
    }
    QCoreApplication::exit(*status);
}

}  // namespace
}  // namespace kavro::driver

int main(int argc, char** argv) {
    using namespace kavro::driver;
    // It loads workspaces as the app does, and holds its memory alike.
    kavro::configureAllocator();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    Context context;
    context.config = kavro::KavroConfig::compiledIn();
    // Global options, in any order. --service derives every address from one
    // stand-in base; the single-address options point the driver at any
    // backend that speaks the same protocols and win over --service.
    std::optional<QString> functionsUrl, identityUrl, secureTokenUrl;
    // An unknown option, or one without a value, ends the loop and is then looked up as a command
    // name, which leads to the usage text.
    while (args.size() >= 2 && args[0].startsWith(QStringLiteral("--"))) {
        if (args[0] == QStringLiteral("--service")) context.serviceBase = args[1];
        else if (args[0] == QStringLiteral("--functions-url")) functionsUrl = args[1];
        else if (args[0] == QStringLiteral("--identity-url")) identityUrl = args[1];
        else if (args[0] == QStringLiteral("--securetoken-url")) secureTokenUrl = args[1];
        else break;
        args = args.mid(2);
    }
    if (!context.serviceBase.isEmpty()) {
        context.config.functionsBaseUrl = context.serviceBase + QStringLiteral("/functions");
        context.config.identityBaseUrl = context.serviceBase + QStringLiteral("/identitytoolkit/v1");
        context.config.secureTokenBaseUrl = context.serviceBase + QStringLiteral("/securetoken/v1");
    }
    if (functionsUrl) context.config.functionsBaseUrl = *functionsUrl;
    if (identityUrl) context.config.identityBaseUrl = *identityUrl;
    if (secureTokenUrl) context.config.secureTokenBaseUrl = *secureTokenUrl;
    if (args.isEmpty()) return usage();
    kavro::KavroConfig::setCurrent(context.config);
    // runCommand gets a pointer into this list, so nothing may register a command once one is
    // running.
    for (const auto& command : commands()) {
        if (command.name != args[0]) continue;
        int status = 0;
        // Started from a timer because QCoreApplication::exit does nothing before exec() runs: a
        // command that finishes without suspending would otherwise leave the loop running forever.
        // The captured locals outlive the command, since main stays in exec() until it ends.
        QTimer::singleShot(0, &app, [&] { runCommand(&command, &context, args.mid(1), &status); });
        return app.exec();
    }
    return usage();
}
