// The sharing pool page with 5,000 connections: UI-thread time of each
// keystroke while a search is typed and erased (the key event, the list's
// filtering and one synchronous repaint of the window), beside Qt's own
// filter proxy over the same 5,000 entries in a plain list view, typed and
// painted the same way. The budget is 30 ms of the thread's CPU time for the
// slowest keystroke; wall-clock figures, which include time the machine gave
// to other processes, are printed beside.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <vector>

#include "kavro_connections/connections_gateway.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/sharing/connections_screen.h"
#include "kavro_uploader/ui/theme.h"

namespace {

constexpr int kConnections = 5000;
const char* kQuery = "morgan 4217@";

QString nameOf(int i) {
    static const char* first[] = {"Riley", "Sam", "Alex", "Jordan", "Mia", "Noah", "Ava", "Liam"};
    static const char* last[] = {"Chen", "Patel", "Morgan", "Hartley", "Costa", "Lee", "Park", "Silva"};
    return QString::fromLatin1(first[i % 8]) + QLatin1Char(' ') + QString::fromLatin1(last[(i / 8) % 8]) +
           QLatin1Char(' ') + QString::number(i);
}

QString emailOf(int i) { return QStringLiteral("person.%1@studio%2.example.test").arg(i).arg(i % 37); }

kavro::Json connectionsReply() {
    kavro::Json list = kavro::Json::array();
    for (int i = 0; i < kConnections; ++i)
        list.push_back({{"id", "uid:u" + std::to_string(i)},
                        {"displayName", nameOf(i).toStdString()},
                        {"email", emailOf(i).toStdString()},
                        {"blockedByMe", i % 50 == 0}});
    return {{"connections", list}};
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Series {
    double worst = 0;
    double total = 0;
    void add(double ms) {
        worst = std::max(worst, ms);
        total += ms;
    }
};

struct Timings {
    Series cpu, wall;
    int keys = 0;
    double mean(const Series& s) const { return keys ? s.total / keys : 0; }
};

// Types the query and erases it again, `rounds` times; each keystroke is
// timed from the key event to a finished repaint of `window`.
Timings typeInto(QLineEdit* field, QWidget* window, int rounds) {
    Timings t;
    QElapsedTimer clock;
    const auto key = [&](auto press) {
        clock.start();
        const double cpu = threadCpuMs();
        press();
        QCoreApplication::processEvents();
        window->repaint();
        t.cpu.add(threadCpuMs() - cpu);
        t.wall.add(double(clock.nsecsElapsed()) / 1e6);
        ++t.keys;
    };
    for (int r = 0; r < rounds; ++r) {
        for (const char c : std::string(kQuery)) key([&] { QTest::keyClick(field, c); });
        while (!field->text().isEmpty()) key([&] { QTest::keyClick(field, Qt::Key_Backspace); });
    }
    return t;
}

// Lets the page finish what showing and loading it queued (layouts,
// deferred showing of widgets), as it has by the time a user types.
void settle() {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 300) QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kavro::ui::theme::applyTheme(app);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const kavro::Json reply = connectionsReply();

    // Ours: the real page over a gateway that answers with the 5,000 connections.
    kavro::ui::Navigator navigator;
    navigator.setFirst(new QWidget);
    navigator.resize(1100, 850);
    navigator.show();
    kavro::ConnectionsGateway gateway{[reply](const QString&, const kavro::Json&) -> QCoro::Task<kavro::Json> {
        return [](kavro::Json value) -> QCoro::Task<kavro::Json> { co_return value; }(reply);
    }};
    auto* screen = new kavro::ui::ConnectionsScreen(gateway, true, {}, {}, {});
    auto pushed = navigator.push(screen);
    while (screen->isLoading()) QCoreApplication::processEvents();
    auto* search = screen->findChild<QLineEdit*>(QStringLiteral("poolSearch"));
    search->setFocus();
    navigator.repaint();
    settle();
    const Timings ours = typeInto(search, &navigator, rounds);

    // Peer: Qt's filter proxy over the same entries, in a plain list view.
    QWidget peer;
    auto* layout = new QVBoxLayout(&peer);
    auto* field = new QLineEdit;
    auto* view = new QListView;
    QStandardItemModel source;
    for (int i = 0; i < kConnections; ++i) {
        auto* item = new QStandardItem(nameOf(i));
        item->setData(nameOf(i) + QLatin1Char(' ') + emailOf(i), Qt::UserRole);
        source.appendRow(item);
    }
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&source);
    proxy.setFilterRole(Qt::UserRole);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    QObject::connect(field, &QLineEdit::textChanged, &proxy, &QSortFilterProxyModel::setFilterFixedString);
    view->setModel(&proxy);
    view->setUniformItemSizes(true);
    layout->addWidget(field);
    layout->addWidget(view);
    peer.resize(1100, 850);
    peer.show();
    field->setFocus();
    peer.repaint();
    settle();
    const Timings qt = typeInto(field, &peer, rounds);

    std::printf("sharing pool search, %d connections, %d keystrokes (typing \"%s\" and erasing it, %d rounds)\n",
                kConnections, ours.keys, kQuery, rounds);
    std::printf("  UI-thread CPU time  pool page slowest %6.2f ms mean %5.2f ms   Qt filter proxy slowest %6.2f ms mean %5.2f ms\n",
                ours.cpu.worst, ours.mean(ours.cpu), qt.cpu.worst, qt.mean(qt.cpu));
    std::printf("  wall clock          pool page slowest %6.2f ms mean %5.2f ms   Qt filter proxy slowest %6.2f ms mean %5.2f ms\n",
                ours.wall.worst, ours.mean(ours.wall), qt.wall.worst, qt.mean(qt.wall));
    std::printf("  ratio (CPU, slowest) %.2f   ratio (CPU, mean) %.2f\n", ours.cpu.worst / qt.cpu.worst,
                ours.mean(ours.cpu) / qt.mean(qt.cpu));
    std::printf("  budget: 30 ms of UI-thread time per keystroke; %s\n", ours.cpu.worst <= 30.0 ? "met" : "NOT met");
    navigator.popToFirst();
    QCoreApplication::processEvents();
    return ours.cpu.worst <= 30.0 ? 0 : 1;
}
