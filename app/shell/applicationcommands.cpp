/*
 * Holds helpers behind the application's commands and the filter that rewrites input events. The
 * text helpers are free functions without state: their results depend on their arguments, and the
 * support code's randomness comes from the caller's draw function. The event filter replaces a
 * matching event by a changed copy, sends that to the same receiver and swallows the original;
 * other events pass on untouched.
 */
#include "app/shell/applicationcommands.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include "app/shell/userdefaults.h"

namespace {

bool IsBreak(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar(0x85) || c == QChar(0x2028);
}

bool IsBlank(QChar c)
{
    return c == u'\t' || c == u' ' || c == QChar(0xA0);
}

}  // namespace

// Works in three passes: CR LF pairs shrink to one break, blanks before breaks are dropped, then
// single breaks between text become spaces. "a \r\nb" turns into "a\rb" and then "a b", while
// "a\n\nb" stays as it is.
QString TextWithoutLineBreaks(const QString& text, bool* changed)
{
    *changed = false;
    QString s = text;
    // Left as two characters, a CR LF would look like two breaks in a row, which means a paragraph
    // break, and would not be joined.
    s.replace("\r\n", "\r");
    // Blanks before each break go.
    QString trimmed;
    trimmed.reserve(s.size());
    for (QChar c : s) {
        if (IsBreak(c)) {
            while (!trimmed.isEmpty() && IsBlank(trimmed.back()))
                trimmed.chop(1);
        }
        trimmed.append(c);
    }
    s = trimmed;
    for (qsizetype i = 0; i < s.size(); ++i) {
        // A break at the very end has no following line to join, and this test also keeps the s[i
        // + 1] reads below in range.
        if (!IsBreak(s[i]) || i + 1 == s.size())
            continue;
        if (IsBlank(s[i + 1]) || IsBreak(s[i + 1])) {
            // The whole run of breaks and blanks is skipped. Otherwise the second break in
            // "a\n\nb" would be judged alone, found to precede text, and joined.
            while (i + 1 < s.size() && (IsBlank(s[i + 1]) || IsBreak(s[i + 1])))
                ++i;
            continue;
        }
        s[i] = u' ';
        *changed = true;
    }
    // When nothing was joined the caller gets the original text back, without the trimming and the
    // CR LF change made on the way.
    return *changed ? s : text;
}

QString SupportCaseCode(const std::function<unsigned()>& draw)
{
    static const char kConsonants[] = "BCDFGHJKLMNPQRSTVWXZ";
    static const char kVowels[] = "AEIOUY";
    QString code;
    // Even positions take consonants and odd ones vowels. The remainders match the table lengths,
    // 20 and 6, so the index stays in range for any draw: 0, 0, 1, 1, 2, 2 gives "BACEDI", and a
    // 25 in an even position gives "H".
    for (int i = 0; i < 6; ++i)
        code += i % 2 == 0 ? QChar(kConsonants[draw() % 20]) : QChar(kVowels[draw() % 6]);
    return code;
}

QUrl SupportMailUrl(const QString& address, const QString& subject, const QString& body)
{
    // Encoding each part separately keeps its characters from being read as URL syntax: "A&B" in
    // the subject becomes "A%26B" and does not begin a new field. The "@" of the address is left
    // as it is.
    const QByteArray encoded = "mailto:" + QUrl::toPercentEncoding(address, "@") +
                               "?subject=" + QUrl::toPercentEncoding(subject) +
                               "&body=" + QUrl::toPercentEncoding(body);
    // The text is already encoded, so it is parsed as such; encoding it again would turn "%26"
    // into "%2526".
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

QString ExceptionAlertMessage(const QString& name, const QString& reason, const QString& stack)
{
    return "Uncaught exception:" + name + "\n" + reason + "\n\n" + stack +
           "\n\nPlease report this bug (you can copy & paste the text).";
}

EventRewriter::EventRewriter(UserDefaults& defaults, QObject* parent) : QObject(parent), mDefaults(defaults) {}

bool EventRewriter::eventFilter(QObject* watched, QEvent* event)
{
    constexpr Qt::KeyboardModifiers kCommandOrControl = Qt::ControlModifier | Qt::MetaModifier;
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && (mouse->modifiers() & Qt::MetaModifier) &&
            mDefaults.GetBool("OpenDocumentsInTabsReverseOnControlKey")) {
            QMouseEvent plain(mouse->type(), mouse->position(), mouse->scenePosition(), mouse->globalPosition(),
                              mouse->button(), mouse->buttons(), mouse->modifiers() & ~Qt::MetaModifier,
                              mouse->pointingDevice());
            plain.setTimestamp(mouse->timestamp());
            // The copy passes through this filter again, but it no longer has the Meta modifier,
            // so it is let through and there is no endless loop. sendEvent delivers at once, which
            // is why a copy on the stack is enough.
            QApplication::sendEvent(watched, &plain);
            return true;
        }
    } else if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & kCommandOrControl)) {
            // Ctrl and Meta are removed and other modifiers stay, so Ctrl+Shift+Return arrives as
            // Shift+Return. Without the removal the resent copy would match this branch again.
            QKeyEvent plain(key->type(), key->key(), key->modifiers() & ~kCommandOrControl, key->nativeScanCode(),
                            key->nativeVirtualKey(), key->nativeModifiers(), key->text(), key->isAutoRepeat(),
                            key->count());
            QApplication::sendEvent(watched, &plain);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
