/*
 * Maps image names to drawing functions and wraps them in icons that draw themselves on demand.
 * Each function gets a painter and a side length s and places its shapes as fractions of s within
 * the square from (0, 0) to (s, s). DrawnIconEngine centres that square in the requested area,
 * whether it paints directly or into a pixmap. IconAtSize works the other way, turning an icon
 * into pixmaps of one fixed size.
 */
#include "app/widgets/projectimages.h"

#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>

namespace {

using Painter = std::function<void(QPainter&, double)>;

// A light of one colour, with a darker rim.
Painter Light(QColor colour, bool hollow = false)
{
    // Colour and flag are captured by value, because the function lives on in the table after
    // Light returns.
    return [colour, hollow](QPainter& p, double s) {
        const QRectF disc(s * 0.2, s * 0.2, s * 0.6, s * 0.6);
        // The rim is 2 pixels wide at side 32 and stays at 1 from side 16 down, so small icons
        // keep a visible outline.
        p.setPen(QPen(colour.darker(140), std::max(1.0, s / 16)));
        p.setBrush(hollow ? Qt::NoBrush : QBrush(colour));
        p.drawEllipse(disc);
    };
}

void Machine(QPainter& p, double s)
{
    const double line = std::max(1.0, s / 16);
    p.setPen(QPen(QColor(70, 78, 90), line));
    p.setBrush(QColor(120, 170, 220));
    p.drawRoundedRect(QRectF(s * 0.1, s * 0.14, s * 0.8, s * 0.54), s * 0.06, s * 0.06);
    // Stand and foot continue the screen without a gap: it ends at 0.68, the stand at 0.8 and the
    // foot at 0.88 of the side.
    p.setBrush(QColor(70, 78, 90));
    p.drawRect(QRectF(s * 0.44, s * 0.68, s * 0.12, s * 0.12));
    p.drawRoundedRect(QRectF(s * 0.26, s * 0.8, s * 0.48, s * 0.08), s * 0.03, s * 0.03);
}

void Index(QPainter& p, double s)
{
    const double line = std::max(1.0, s / 16);
    // A page with lines of text, a lens over its corner.
    p.setPen(QPen(QColor(90, 90, 90), line));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(s * 0.14, s * 0.08, s * 0.56, s * 0.76));
    p.setPen(QPen(QColor(150, 150, 150), line));
    for (int row = 0; row < 4; ++row) {
        // The lines lie at 0.24, 0.37, 0.50 and 0.63 of the side, inside the page that spans 0.08
        // to 0.84.
        const double y = s * (0.24 + row * 0.13);
        p.drawLine(QPointF(s * 0.24, y), QPointF(s * 0.6, y));
    }
    p.setPen(QPen(QColor(40, 90, 160), line * 2));
    // Drawn after the page and slightly transparent, so the text lines show through the lens.
    p.setBrush(QColor(200, 225, 250, 200));
    p.drawEllipse(QRectF(s * 0.44, s * 0.44, s * 0.32, s * 0.32));
    p.drawLine(QPointF(s * 0.72, s * 0.72), QPointF(s * 0.9, s * 0.9));
}

void Indexing(QPainter& p, double s)
{
    // Two arrows chasing each other round a circle.
    const double line = std::max(1.5, s / 9);
    const QRectF ring(s * 0.2, s * 0.2, s * 0.6, s * 0.6);
    p.setPen(QPen(QColor(40, 110, 200), line, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree, counterclockwise from the right. The arcs cover 20 to
    // 160 and 200 to 340 degrees, which leaves 40 degree gaps at the left and right for the
    // arrowheads.
    p.drawArc(ring, 20 * 16, 140 * 16);
    p.drawArc(ring, 200 * 16, 140 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 110, 200));
    QPainterPath head;
    head.moveTo(s * 0.08, s * 0.5);
    head.lineTo(s * 0.32, s * 0.5);
    head.lineTo(s * 0.2, s * 0.68);
    head.closeSubpath();
    p.drawPath(head);
    // The same head turned half round about the centre: its tip moves from (0.2, 0.68) to (0.8,
    // 0.32) of the side.
    p.drawPath(QTransform().translate(s, s).rotate(180).map(head));
}

void Sharing(QPainter& p, double s)
{
    const double line = std::max(1.0, s / 16);
    p.setPen(QPen(QColor(60, 120, 60), line));
    p.setBrush(QColor(130, 200, 130));
    // The two circles meet at the middle of the square.
    p.drawEllipse(QRectF(s * 0.1, s * 0.3, s * 0.4, s * 0.4));
    p.drawEllipse(QRectF(s * 0.5, s * 0.3, s * 0.4, s * 0.4));
}

void Application(QPainter& p, double s)
{
    // A rounded tile with a lens over lines of text.
    QLinearGradient fill(0, 0, 0, s);
    fill.setColorAt(0, QColor(70, 140, 215));
    fill.setColorAt(1, QColor(30, 85, 160));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.18, s * 0.18);
    p.setPen(QPen(QColor(255, 255, 255, 170), std::max(1.0, s / 20), Qt::SolidLine, Qt::RoundCap));
    for (int row = 0; row < 3; ++row) {
        const double y = s * (0.26 + row * 0.12);
        // The last line is shorter, like the end of a paragraph.
        p.drawLine(QPointF(s * 0.18, y), QPointF(s * (row == 2 ? 0.5 : 0.7), y));
    }
    p.setPen(QPen(Qt::white, std::max(1.5, s / 10), Qt::SolidLine, Qt::RoundCap));
    p.setBrush(QColor(255, 255, 255, 60));
    p.drawEllipse(QRectF(s * 0.36, s * 0.36, s * 0.34, s * 0.34));
    p.drawLine(QPointF(s * 0.66, s * 0.66), QPointF(s * 0.84, s * 0.84));
}

const QHash<QString, Painter>& Painters()
{
    // Built once on the first call. Names must match exactly, including case.
    static const QHash<QString, Painter> painters = {
        {"Wimbrel", Application},
        {"Machine", Machine},
        {"Index", Index},
        {"status-available", Light(QColor(60, 180, 75))},
        {"status-idle", Light(QColor(235, 180, 40))},
        {"status-away", Light(QColor(215, 60, 50))},
        {"status-nostatus", Light(QColor(150, 150, 150), true)},
        {"indexing1", Indexing},
        {"ActivitySharing", Sharing},
    };
    return painters;
}

// Draws the image anew at every size asked for.
class DrawnIconEngine : public QIconEngine {
public:
    explicit DrawnIconEngine(Painter painter) : mPainter(std::move(painter)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        // The shorter edge sets the side: an area of 40 by 24 draws a 24 pixel square moved 8
        // pixels to the right.
        const double side = std::min(rect.width(), rect.height());
        // The caller's painter gets its transform, opacity, pen and brush back at restore().
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2);
        if (mode == QIcon::Disabled)
            painter->setOpacity(0.4);
        mPainter(*painter, side);
        painter->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap image(size);
        // A new pixmap has undefined content, so it is cleared before anything is drawn on it.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return image;
    }
    // QIcon copies an engine through this when an icon has to detach from its copies.
    QIconEngine* clone() const override { return new DrawnIconEngine(mPainter); }

private:
    Painter mPainter;
};

} // namespace

QIcon ProjectImage(const QString& name)
{
    const auto found = Painters().find(name);
    // Both calls return the same static table, so the iterators can be compared.
    if (found == Painters().end())
        return QIcon();
    // The icon takes ownership of the engine.
    return QIcon(new DrawnIconEngine(found.value()));
}

QIcon IconAtSize(const QIcon& icon, QSize size)
{
    // A null icon stays null and does not turn into a blank image.
    if (icon.isNull())
        return icon;
    QIcon sized;
    // Only these two modes get a pixmap of their own; QIcon derives the others from them.
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
        // The largest image the icon has, down to the size.
        const QSize available = icon.actualSize(QSize(256, 256));
        const QPixmap source = icon.pixmap(available, mode);
        QPixmap image(size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The proportions are kept and the rest stays transparent: 64 by 32 fitted into 24 by 24
        // becomes 24 by 12, placed 6 pixels down.
        const QPixmap scaled = source.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawPixmap((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2, scaled);
        // Painting ends before the pixmap is handed to the icon.
        painter.end();
        sized.addPixmap(image, mode);
    }
    return sized;
}
