/*
 * Turns failures, byte counts and ISO dates into text for display. Both error entry points meet in
 * the reference overload, which sorts by dynamic type: sign-in errors, then service errors, then
 * anything else through errorSentence. The date label parses, shifts to UTC where a zone is given,
 * and formats, handing back its input when a check fails. No state is kept between calls beyond
 * constant tables and patterns built on first use.
 */
#include "kavro_uploader/screen_helpers.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>
#include <map>
#include <string>

#include "kavro_common/errors.h"

namespace kavro {
namespace {

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// Known codes win over the error's own message; an unlisted code shows that message trimmed, and a
// blank one falls back to a fixed sentence.
QString cleanSignInError(const IdentityAuthError& error) {
    static const std::map<std::string, const char*> sentences{
        {"network-request-failed", "The internet connection was interrupted while signing in."},
        {"keychain-error",
         "Kavro Haven could not securely save this computer login. Close any other running copy of the app and "
         "reopen it."},
        {"invalid-custom-token",
         "The secure connection code could not be verified. Generate a new QR code and try again."},
        {"custom-token-mismatch",
         "The secure connection code could not be verified. Generate a new QR code and try again."},
        {"user-disabled", "This Kavro Haven account is disabled. Contact support for help."},
    };
    auto it = sentences.find(error.code());
    if (it != sentences.end()) return QString::fromUtf8(it->second);
    const QString message = fromUtf8(error.message()).trimmed();
    return message.isEmpty() ? QStringLiteral("Kavro Haven could not complete the secure sign-in.") : message;
}

QString cleanServiceError(const IdentityServiceError& error) {
    if (error.code() == "network-request-failed" || error.code() == "unavailable")
        return QStringLiteral("The internet connection is unavailable. Check the connection and try again.");
    const QString message = fromUtf8(error.message()).trimmed();
    return message.isEmpty() ? QString::fromUtf8("The secure service could not complete this request.") : message;
}

// `sentence` is the failure without its one label (errorSentence).
QString cleanText(const std::string& sentence) {
    static const QRegularExpression pluginTag(QStringLiteral("^\\[firebase_[^\\]]+\\]"),
                                              QRegularExpression::CaseInsensitiveOption);
    // Trimmed before matching, because the pattern is anchored at the start and leading spaces
    // would hide the tag. A match replaces the whole text, not just the tag.
    const QString text = fromUtf8(sentence).trimmed();
    if (pluginTag.match(text).hasMatch())
        return QStringLiteral("Kavro Haven could not complete the secure sign-in. Please try again.");
    return text;
}

}  // namespace

QString _cleanError(const std::exception& error) {
    if (const auto* signIn = dynamic_cast<const IdentityAuthError*>(&error)) return cleanSignInError(*signIn);
    if (const auto* service = dynamic_cast<const IdentityServiceError*>(&error)) return cleanServiceError(*service);
    return cleanText(errorSentence(error));
}

// Rethrowing is the way to get at the object behind the pointer. Catching by reference keeps its
// dynamic type for the casts in the other overload. A null pointer gives an empty string.
QString _cleanError(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return _cleanError(e);
    } catch (...) {
        return cleanText(errorSentence(std::current_exception()));
    }
}

// Each limit is exclusive, so 1000 gives "1.0 KB" and 1000000 gives "1.0 MB". Negative counts take
// the first branch and print as plain bytes.
QString _formatBytes(qint64 bytes) {
    if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1000000) return QString::number(static_cast<double>(bytes) / 1e3, 'f', 1) + QStringLiteral(" KB");
    if (bytes < 1000000000) return QString::number(static_cast<double>(bytes) / 1e6, 'f', 1) + QStringLiteral(" MB");
    return QString::number(static_cast<double>(bytes) / 1e9, 'f', 2) + QStringLiteral(" GB");
}

QString _projectDateLabel(const QString& text) {
    // ISO-8601: a date, optionally a time ("T" or a space), optionally a zone.
    static const QRegularExpression iso(QStringLiteral(
        "^([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)"
        "(?:[T ](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
        "( ?[zZ]|[-+]\\d\\d(?::?\\d\\d)?)?)?$"));
    // Groups 1 to 3 are the date, 4 to 6 the time, 7 the fraction, which is not read, and 8 the
    // zone, which can only follow a time.
    const auto m = iso.match(text);
    if (!m.hasMatch()) return text;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // The pattern checks digits only; a day such as 2024-02-30 is caught here.
    if (!date.isValid()) return text;
    QDate shown = date;
    const QString zone = m.captured(8).trimmed();
    if (!m.captured(4).isEmpty()) {
        const int hour = m.captured(4).toInt();
        const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
        const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
        if (hour > 24 || minute > 59 || second > 59) return text;
        if (!zone.isEmpty()) {
            int offset = 0;  // seconds east of UTC
            if (zone.compare(QStringLiteral("z"), Qt::CaseInsensitive) != 0) {
                // Without the colon the minutes sit at a fixed place: "+05:30" becomes "+0530",
                // giving 5 hours, 30 minutes and an offset of 19800.
                const QString digits = QString(zone).remove(QLatin1Char(':'));
                const int hours = digits.mid(1, 2).toInt();
                const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
                offset = (hours * 3600 + minutes * 60) * (digits.startsWith(QLatin1Char('-')) ? -1 : 1);
            }
            // 24:00 is the end of the day: the next midnight.
            const QDateTime local(date, QTime(0, 0), Qt::UTC);
            // Local time minus offset is UTC. For 2024-03-05T01:30+05:30 that is 5400 - 19800 =
            // -14400 seconds from midnight, so the label reads "4 Mar 2024".
            const QDateTime utc = local.addSecs(hour * 3600 + minute * 60 + second - offset);
            shown = utc.date();
        } else if (hour == 24) {
            // Without a zone only 24:00 moves the day: 2024-12-31T24:00 shows as "1 Jan 2025".
            shown = date.addDays(1);
        }
    }
    // Fixed English names keep the label independent of the system locale.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QStringLiteral("%1 %2 %3")
        .arg(shown.day())
        .arg(QString::fromLatin1(months[shown.month() - 1]))
        .arg(shown.year());
}

}  // namespace kavro
