#pragma once
// WindowLayout: a family of windows placed in cascade under one saved
// frame. A window added where a family window already has its top-left
// corner moves 22 pixels right and down from a family window, kept inside
// that window's screen (back to its top when it would pass the bottom, to
// its left edge when it would pass the right). Qt's coordinates: y grows
// downward. The frame is saved under the autosave name when the last
// window leaves, and a window added later takes it.
//
// Main thread only; windows are not owned.

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class WindowLayout {
public:
    explicit WindowLayout(const QString& autoSaveName) : mAutoSaveName(autoSaveName) {}

    // A frame family member: its frame and its screen's available area.
    struct Placed {
        QRect frame;
        QRect screen;
    };
    // Where a window whose top-left corner is taken goes, or none when every
    // candidate is taken.
    static std::optional<QPoint> CascadePosition(const std::vector<Placed>& family);

    void AddWindow(QWidget* window);
    void RemoveWindow(QWidget* window);
    // The family window whose top-left corner is within 2 pixels.
    QWidget* FindWindowAtPosition(const QPoint& point) const;
    const QString& AutoSaveName() const { return mAutoSaveName; }
    // Closes the family's windows from the last to the first; a window whose
    // close is refused stays open.
    void PerformCloseAll();
    bool ClosingAll() const { return mClosingAll; }

private:
    std::vector<Placed> Family() const;

    QString mAutoSaveName;
    std::vector<QPointer<QWidget>> mWindows;
    bool mClosingAll = false;
};

// Keeps a single window's frame under the autosave name: a frame saved
// before is taken at once, and each move, resize or hide saves it again.
void AutoSaveFrame(QWidget* window, const QString& autoSaveName);

// A window that closes its whole family when closed with Option (Alt) held.
class ManagedWindow : public QWidget {
public:
    using QWidget::QWidget;
    void SetWindowLayout(WindowLayout* layout) { mWindowLayout = layout; }
    // The close button, with the Option state of the click.
    void CloseButton(bool optionHeld);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    WindowLayout* mWindowLayout = nullptr;
};
