/*
 * Builds two top-level windows around a PreviewController's container view. The panel works
 * without a tab, so its controller gets null for tab and defaults and is fed file paths or URLs.
 * ShowURLs fills the shared instance, and showing an item, whether the first or one reached by the
 * arrow buttons, runs through ShowIndex. The detached window loads one row of its tab in the
 * constructor and depends on that tab until Detach is called.
 */
#include "app/searchwindow/resultactionsquicklook.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/preview/previewcontroller.h"
#include "app/searchwindow/searchtabcontroller.h"

namespace {

constexpr int kPanelWidth = 640;
constexpr int kPanelHeight = 520;

// The key is the English text itself: translate returns it unchanged when no translation is found.
QString Text(const char* key)
{
    return QCoreApplication::translate("QuickLook", key);
}

} // namespace

QuickLookPanel* QuickLookPanel::sPanel = nullptr;

QuickLookPanel::QuickLookPanel()
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint),
      mPreview(std::make_unique<PreviewController>(nullptr, nullptr))
{
    setObjectName(QStringLiteral("QuickLookPanel"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(6, 4, 6, 0);
    mPrevious = new QToolButton(this);
    mPrevious->setObjectName(QStringLiteral("previous"));
    mPrevious->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    mPrevious->setToolTip(Text("Previous"));
    mNext = new QToolButton(this);
    mNext->setObjectName(QStringLiteral("next"));
    mNext->setIcon(style()->standardIcon(QStyle::SP_ArrowForward));
    mNext->setToolTip(Text("Next"));
    mTitle = new QLabel(this);
    mTitle->setObjectName(QStringLiteral("title"));
    mTitle->setAlignment(Qt::AlignCenter);
    bar->addWidget(mPrevious);
    bar->addWidget(mTitle, 1);
    bar->addWidget(mNext);
    layout->addLayout(bar);
    layout->addWidget(mPreview->GetContainerView(), 1);
    // mIndex is read at the click, so the connection stays right for lists shown later.
    connect(mPrevious, &QToolButton::clicked, this, [this] { ShowIndex(mIndex - 1); });
    connect(mNext, &QToolButton::clicked, this, [this] { ShowIndex(mIndex + 1); });
    // Esc, Close and Space (as in the result list) put the panel away,
    // wherever its focus is.
    for (const QKeySequence& key :
         {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close), QKeySequence(Qt::Key_Space)}) {
        auto* shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
    resize(kPanelWidth, kPanelHeight);
}

QuickLookPanel::~QuickLookPanel()
{
    // sPanel may already point to a newer panel, opened between this one's close and its deletion,
    // so it is cleared only on a match.
    if (sPanel == this)
        sPanel = nullptr;
    // The layout made the container view a child of this widget, so the controller is released
    // while the widget tree still stands; ~QWidget deletes the remaining children afterwards.
    mPreview.reset();
}

QuickLookPanel* QuickLookPanel::ShowURLs(const QList<QUrl>& urls)
{
    if (!sPanel)
        sPanel = new QuickLookPanel;
    sPanel->mURLs = urls;
    // With an empty list ShowIndex(0) returns before storing an index, so CurrentIndex then
    // reports this -1.
    sPanel->mIndex = -1;
    sPanel->ShowIndex(0);
    sPanel->show();
    return sPanel;
}

void QuickLookPanel::ClosePanel()
{
    if (sPanel)
        sPanel->close();
}

void QuickLookPanel::closeEvent(QCloseEvent* event)
{
    if (sPanel == this)
        sPanel = nullptr;
    QWidget::closeEvent(event);
}

void QuickLookPanel::ShowIndex(int index)
{
    const int count = static_cast<int>(mURLs.size());
    // With three files, index 0 enables only the next button and index 2 only the previous one; an
    // empty list disables both.
    mPrevious->setEnabled(index > 0);
    mNext->setEnabled(index + 1 < count);
    if (index < 0 || index >= count) {
        mTitle->setText(count == 0 ? Text("No item") : mTitle->text());
        return;
    }
    mIndex = index;
    const QUrl& url = mURLs[index];
    const QString name = url.isLocalFile() ? QFileInfo(url.toLocalFile()).fileName() : url.toString();
    // The second of three files reads "notes.txt (2/3)"; a single file shows its bare name.
    mTitle->setText(count > 1 ? QStringLiteral("%1 (%2/%3)").arg(name).arg(index + 1).arg(count) : name);
    setWindowTitle(name);
    if (url.isLocalFile())
        mPreview->UpdatePreviewWithFile(url.toLocalFile(), -1);
    else
        mPreview->UpdatePreviewWithURL(url);
}

DetachedPreviewWindow::DetachedPreviewWindow(SearchTabController& tab, UserDefaults& defaults, int row,
                                             const QString& highlight)
    : QWidget(nullptr, Qt::Window), mPreview(std::make_unique<PreviewController>(&tab, &defaults))
{
    setObjectName(QStringLiteral("DetachedPreviewWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mPreview->GetContainerView());
    resize(kPanelWidth, kPanelHeight + 100);
    mPreview->SetSearchString(highlight);
    mPreview->UpdatePreviewWithContents(nullptr, row);
    // The path is asked for after the row was loaded; an empty one gives the fallback title.
    const QString path = mPreview->FilePath();
    setWindowTitle(path.isEmpty() ? QCoreApplication::translate("Localizable", "Seeker") : path);
}

DetachedPreviewWindow::~DetachedPreviewWindow()
{
    mPreview.reset();
}

void DetachedPreviewWindow::Detach()
{
    if (mPreview)
        mPreview->DetachFromSearchTabController();
}
