/*
 * Paints line icons chosen by name on a 24 by 24 grid and hands them out as QIcons in the
 * requested colour and size. A request enters through homeIcon, or through materialIcon, which
 * first translates the name; homeIcon answers from a static cache or has gridIcon wrap a drawing
 * function in a GridIconEngine. That function runs drawIcon, a chain of name comparisons that
 * turns to drawMaterialIcon late in the chain. The drawing code sets neither pen nor scale, so it
 * relies on a painter prepared for the grid. The cache has no lock, so requests have to come from
 * one thread.
 */
#include "home_icons.h"

#include "grid_icon_engine.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace quillon {

namespace {

// The folder's outline, shared by "folder" and "create_new_folder".
void drawFolder(QPainter &p)
{
    // The tab's top runs from x 3 to 9 at y 7 and slopes down to the body's top at y 9; closing
    // the path supplies the left edge from (3, 19) back to (3, 7).
    drawPolyline(p, {{3, 7}, {9, 7}, {11, 9}, {21, 9}, {21, 19}, {3, 19}}, true);
}

// The check of "task_alt" and "check_circle_filled", inside their circle.
void drawCircledCheck(QPainter &p)
{
    // The three points stay within 5.5 units of the centre (12, 12), so the check fits inside both
    // the 8.5 outline and the filled disc of radius 9.
    p.drawLine(QPointF(8, 12), QPointF(11, 15));
    p.drawLine(QPointF(11, 15), QPointF(16.5, 9));
}

// A shaft from `from` with its head at `to`.
void drawArrow(QPainter &p, QPointF from, QPointF to)
{
    p.drawLine(from, to);
    // Unit vector along the shaft. The distance is the divisor, so `from` and `to` must differ.
    const QPointF d = (to - from) / std::hypot(to.x() - from.x(), to.y() - from.y());
    // The shaft's direction turned by a right angle; it spreads the two barbs to either side.
    const QPointF n(-d.y(), d.x());
    // Each barb goes 5 back and 5 sideways, which gives 45 degrees to the shaft. From (4, 12) to
    // (20, 12), d is (1, 0) and n is (0, 1), so the barbs end at (15, 17) and (15, 7).
    p.drawLine(to, to - d * 5 + n * 5);
    p.drawLine(to, to - d * 5 - n * 5);
}

// The Material icon names the practice course uses that the home screen has
// no drawing for; true when the name was one of them.
bool drawMaterialIcon(QPainter &p, const QString &name)
{
    if (name == QLatin1String("rocket_launch")) {
        // The second curve returns to the starting point (19, 5), so the outline is complete
        // without closing the subpath.
        QPainterPath body;
        body.moveTo(19, 5);
        body.cubicTo(13, 5, 9, 10, 8, 14);
        body.lineTo(10, 16);
        body.cubicTo(14, 15, 19, 11, 19, 5);
        p.drawPath(body);
        p.drawEllipse(QPointF(14.5, 9.5), 1.3, 1.3);
        p.drawLine(QPointF(8, 14), QPointF(5, 13));
        p.drawLine(QPointF(10, 16), QPointF(11, 19));
        p.drawLine(QPointF(7, 17), QPointF(4, 20));
    } else if (name == QLatin1String("view_agenda")) {
        p.drawRoundedRect(QRectF(4, 4, 16, 7), 1.5, 1.5);
        p.drawRoundedRect(QRectF(4, 13, 16, 7), 1.5, 1.5);
    } else if (name == QLatin1String("extension")) {
        QPainterPath piece;
        piece.moveTo(5, 8);
        piece.lineTo(9, 8);
        // A start of 180 with a sweep of -180 runs clockwise over the top, from (9, 6) through
        // (11, 4) to (13, 6). arcTo joins the current point to the arc's start with a line, here
        // from (9, 8) up to (9, 6), and the next lineTo continues from (13, 6).
        piece.arcTo(QRectF(9, 4, 4, 4), 180, -180);
        piece.lineTo(17, 8);
        piece.lineTo(17, 12);
        // The same knob turned to the right side: from (19, 12) through (21, 14) to (19, 16).
        piece.arcTo(QRectF(17, 12, 4, 4), 90, -180);
        piece.lineTo(17, 20);
        piece.lineTo(5, 20);
        piece.closeSubpath();
        p.drawPath(piece);
    } else if (name == QLatin1String("storage")) {
        // Rows are 5 high and start 6 apart, leaving a gap of 1; the last one ends at y 21. The
        // point sits at half the row's height.
        for (double y : {4.0, 10.0, 16.0}) {
            p.drawRoundedRect(QRectF(4, y, 16, 5), 1, 1);
            p.drawPoint(QPointF(7, y + 2.5));
        }
    } else if (name == QLatin1String("bug_report")) {
        p.drawRoundedRect(QRectF(8, 8, 8, 12), 4, 4);
        // drawArc counts angles in sixteenths of a degree, hence the factor 16, while
        // QPainterPath::arcTo takes whole degrees. In both, 0 is at three o'clock and positive
        // sweeps run counterclockwise.
        p.drawArc(QRectF(9, 4, 6, 6), 0, 180 * 16);
        for (double y : {10.0, 14.0, 18.0}) {
            p.drawLine(QPointF(4, y), QPointF(8, y));
            p.drawLine(QPointF(16, y), QPointF(20, y));
        }
    } else if (name == QLatin1String("public")) {
        p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        // Half an ellipse: from the top (12, 3.5) through (8, 12) on the left to the bottom (12,
        // 20.5).
        p.drawArc(QRectF(8, 3.5, 8, 17), 90 * 16, 180 * 16);
        p.drawLine(QPointF(4, 9), QPointF(20, 9));
        p.drawLine(QPointF(4, 15), QPointF(20, 15));
    } else if (name == QLatin1String("dashboard")) {
        // Both columns span y 4 to 20 with a gap of 2, but the tall and short tiles swap places: 9
        // then 5 on the left, 5 then 9 on the right.
        p.drawRect(QRectF(4, 4, 7, 9));
        p.drawRect(QRectF(13, 4, 7, 5));
        p.drawRect(QRectF(4, 15, 7, 5));
        p.drawRect(QRectF(13, 11, 7, 9));
    } else if (name == QLatin1String("menu_book")) {
        p.drawLine(QPointF(12, 6), QPointF(12, 20));
        QPainterPath pages;
        // The path goes around both pages and ends where it began, at the top of the spine,
        // passing the spine's foot (12, 20) halfway.
        pages.moveTo(12, 6);
        pages.cubicTo(9, 4, 6, 4, 3, 5);
        pages.lineTo(3, 18);
        pages.cubicTo(6, 17, 9, 17, 12, 20);
        pages.cubicTo(15, 17, 18, 17, 21, 18);
        pages.lineTo(21, 5);
        pages.cubicTo(18, 4, 15, 4, 12, 6);
        p.drawPath(pages);
    } else if (name == QLatin1String("lightbulb")) {
        // Sweeping 260 degrees from -40 ends at 220, which leaves a 100 degree opening centred on
        // the bottom, above the bulb's neck.
        p.drawArc(QRectF(6, 3, 12, 12), -40 * 16, 260 * 16);
        p.drawLine(QPointF(9.5, 14), QPointF(9.5, 17));
        p.drawLine(QPointF(14.5, 14), QPointF(14.5, 17));
        p.drawLine(QPointF(9.5, 17), QPointF(14.5, 17));
        p.drawLine(QPointF(10, 20), QPointF(14, 20));
    } else if (name == QLatin1String("touch_app")) {
        p.drawArc(QRectF(6, 2, 8, 8), 0, 180 * 16);
        p.drawLine(QPointF(10, 6), QPointF(10, 16));
        QPainterPath hand;
        hand.moveTo(10, 16);
        hand.lineTo(8, 14);
        // A second moveTo starts a separate subpath, so no line joins the short stroke ending at
        // (8, 14) to the rest of the hand.
        hand.moveTo(10, 11);
        hand.lineTo(17, 12);
        hand.lineTo(17, 18);
        hand.lineTo(14, 21);
        hand.lineTo(10, 21);
        hand.lineTo(7, 17);
        p.drawPath(hand);
    } else if (name == QLatin1String("task_alt") || name == QLatin1String("check_circle")) {
        p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        drawCircledCheck(p);
    } else if (name == QLatin1String("check_circle_filled")) {
        // Filling with the pen's colour makes the disc follow the icon's colour. The brush and the
        // Clear mode set below are not reset here, so a shape added after the check would erase
        // instead of paint.
        p.setBrush(p.pen().color());
        p.drawEllipse(QPointF(12, 12), 9, 9);
        // The check is cut out of the disc, so it shows what lies beneath.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        drawCircledCheck(p);
    } else if (name == QLatin1String("radio_button_unchecked")) {
        p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
    } else if (name == QLatin1String("arrow_forward")) {
        drawArrow(p, QPointF(4, 12), QPointF(20, 12));
    } else if (name == QLatin1String("arrow_back")) {
        drawArrow(p, QPointF(20, 12), QPointF(4, 12));
    } else if (name == QLatin1String("arrow_upward")) {
        drawArrow(p, QPointF(12, 20), QPointF(12, 4));
    } else if (name == QLatin1String("arrow_downward")) {
        drawArrow(p, QPointF(12, 4), QPointF(12, 20));
    } else if (name == QLatin1String("replay")) {
        // Three quarters of a circle, counterclockwise from the top (12, 6) to the right side (19,
        // 13). The two lines below put an arrowhead on the starting end, pointing right into the
        // open quarter.
        p.drawArc(QRectF(5, 6, 14, 14), 90 * 16, 270 * 16);
        p.drawLine(QPointF(12, 6), QPointF(9, 3.5));
        p.drawLine(QPointF(12, 6), QPointF(9, 8.5));
    } else if (name == QLatin1String("create_new_folder")) {
        drawFolder(p);
        // The plus is centred on (12, 14), the middle of the folder's body between y 9 and 19,
        // rather than on the grid's centre.
        p.drawLine(QPointF(12, 11.5), QPointF(12, 16.5));
        p.drawLine(QPointF(9.5, 14), QPointF(14.5, 14));
    } else if (name == QLatin1String("play_arrow")) {
        drawPolyline(p, {{8, 5}, {19, 12}, {8, 19}}, true);
    } else if (name == QLatin1String("open_in_browser")) {
        p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
        p.drawLine(QPointF(3, 8), QPointF(21, 8));
        drawArrow(p, QPointF(12, 18), QPointF(12, 11));
    } else if (name == QLatin1String("drag_indicator")) {
        for (double x : {9.0, 15.0}) {
            for (double y : {6.0, 12.0, 18.0})
                p.drawEllipse(QPointF(x, y), 1.2, 1.2);
        }
    } else if (name == QLatin1String("code")) {
        p.drawLine(QPointF(8, 7), QPointF(3, 12));
        p.drawLine(QPointF(3, 12), QPointF(8, 17));
        p.drawLine(QPointF(16, 7), QPointF(21, 12));
        p.drawLine(QPointF(21, 12), QPointF(16, 17));
    } else if (name == QLatin1String("error")) {
        p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        p.drawLine(QPointF(12, 7.5), QPointF(12, 13));
        p.drawPoint(QPointF(12, 16.5));
    } else if (name == QLatin1String("delete")) {
        p.drawLine(QPointF(4, 6), QPointF(20, 6));
        p.drawLine(QPointF(9, 6), QPointF(10, 3.5));
        p.drawLine(QPointF(10, 3.5), QPointF(14, 3.5));
        p.drawLine(QPointF(14, 3.5), QPointF(15, 6));
        p.drawRoundedRect(QRectF(6, 6, 12, 15), 1.5, 1.5);
    } else if (name == QLatin1String("menu")) {
        for (double y : {6.0, 12.0, 18.0})
            p.drawLine(QPointF(4, y), QPointF(20, y));
    } else if (name == QLatin1String("more_vert")) {
        for (double y : {6.0, 12.0, 18.0})
            p.drawEllipse(QPointF(12, y), 1.2, 1.2);
    } else {
        // Nothing has been painted at this point, so the caller can go on to compare the names it
        // has left.
        return false;
    }
    return true;
}

// The first matching branch wins, so a name also known to drawMaterialIcon would take its drawing
// from here if its branch stands before that call. A name that no branch knows paints nothing, and
// the icon stays blank without an error.
void drawIcon(QPainter &p, const QString &name)
{
    // Drawn on a 24 by 24 grid.
    if (name == QLatin1String("person")) {
        p.drawEllipse(QPointF(12, 8), 4, 4);
        // The rectangle reaches down to y 26, beyond the grid, but the upper half alone is drawn,
        // so the shoulders end at y 20.
        p.drawArc(QRectF(5, 14, 14, 12), 0, 180 * 16);
    } else if (name == QLatin1String("dots")) {
        for (int x : {6, 12, 18})
            p.drawEllipse(QPointF(x, 12), 1.2, 1.2);
    } else if (name == QLatin1String("bubble")) {
        QPainterPath path;
        path.addRoundedRect(QRectF(4, 5, 16, 11), 3, 3);
        p.drawPath(path);
        p.drawLine(QPointF(8, 16), QPointF(7, 20));
        p.drawLine(QPointF(7, 20), QPointF(12, 16));
    } else if (name == QLatin1String("flag")) {
        p.drawLine(QPointF(6, 4), QPointF(6, 21));
        // Both ends of the line lie on the pole at x 6, which forms the cloth's remaining side.
        drawPolyline(p, {{6, 5}, {18, 5}, {15, 9}, {18, 13}, {6, 13}});
    } else if (name == QLatin1String("lock") || name == QLatin1String("lock-open")) {
        p.drawRoundedRect(QRectF(6, 11, 12, 9), 1.5, 1.5);
        // The closed shackle ends at (8, 11) and (16, 11), exactly on the body's top edge. The
        // open one is moved 4 right and 2 up, so its ends at y 9 hang clear of the body.
        if (name == QLatin1String("lock"))
            p.drawArc(QRectF(8, 5, 8, 12), 0, 180 * 16);
        else
            p.drawArc(QRectF(12, 3, 8, 12), 0, 180 * 16);
    } else if (name == QLatin1String("clip")) {
        QPainterPath path;
        path.moveTo(15, 7);
        path.lineTo(15, 16);
        // Both arcs start exactly where the preceding line stops, so arcTo adds no connecting
        // stroke: this one turns under the bottom from (15, 16) to (9, 16), the next one over the
        // top from (9, 6) to (17, 6).
        path.arcTo(QRectF(9, 13, 6, 6), 0, -180);
        path.lineTo(9, 6);
        path.arcTo(QRectF(9, 3, 8, 6), 180, -180);
        path.lineTo(17, 15);
        p.drawPath(path);
    } else if (name == QLatin1String("file")) {
        drawPolyline(p, {{6, 3}, {14, 3}, {18, 7}, {18, 21}, {6, 21}}, true);
        p.drawLine(QPointF(14, 3), QPointF(14, 7));
        p.drawLine(QPointF(14, 7), QPointF(18, 7));
    } else if (name == QLatin1String("mic")) {
        p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        // The lower half of the ellipse, whose lowest point (12, 17) is where the stem begins.
        p.drawArc(QRectF(6, 6, 12, 11), 180 * 16, 180 * 16);
        p.drawLine(QPointF(12, 17), QPointF(12, 21));
    } else if (name == QLatin1String("arrow-up")) {
        p.drawLine(QPointF(12, 20), QPointF(12, 5));
        p.drawLine(QPointF(6, 11), QPointF(12, 5));
        p.drawLine(QPointF(18, 11), QPointF(12, 5));
    } else if (name == QLatin1String("sidebar")) {
        p.drawRect(QRectF(4, 5, 16, 14));
        p.drawLine(QPointF(9, 5), QPointF(9, 19));
    } else if (name == QLatin1String("info") || name == QLatin1String("question")) {
        p.drawEllipse(QPointF(12, 12), 8, 8);
        if (name == QLatin1String("info")) {
            p.drawLine(QPointF(12, 11), QPointF(12, 16));
            p.drawPoint(QPointF(12, 8));
        } else {
            // From 160 degrees clockwise by 250 ends at -90, the bottom of the circle at (12, 12),
            // where the straight stroke below takes over.
            p.drawArc(QRectF(9.5, 7, 5, 5), 160 * 16, -250 * 16);
            p.drawLine(QPointF(12, 12), QPointF(12, 14));
            p.drawPoint(QPointF(12, 16.5));
        }
    } else if (name == QLatin1String("expand") || name == QLatin1String("collapse")) {
        const bool down = name == QLatin1String("expand");
        p.drawLine(QPointF(7, down ? 10 : 14), QPointF(12, down ? 15 : 9));
        p.drawLine(QPointF(17, down ? 10 : 14), QPointF(12, down ? 15 : 9));
    } else if (name == QLatin1String("fullscreen") || name == QLatin1String("fullscreen-exit")) {
        const bool out = name == QLatin1String("fullscreen");
        // One bracket per corner, with sx and sy pointing from the corner towards the centre. For
        // (5, 5) both are 1: "fullscreen" keeps the vertex there with arms to (9, 5) and (5, 9).
        // "fullscreen-exit" moves the vertex to (9, 9) and flips the arms, which then end at (5,
        // 9) and (9, 5).
        for (const QPointF corner : {QPointF(5, 5), QPointF(19, 5), QPointF(5, 19), QPointF(19, 19)}) {
            const double sx = corner.x() < 12 ? 1 : -1;
            const double sy = corner.y() < 12 ? 1 : -1;
            const QPointF c = out ? corner : corner + QPointF(sx * 4, sy * 4);
            const double dx = out ? sx : -sx;
            const double dy = out ? sy : -sy;
            p.drawLine(c, c + QPointF(dx * 4, 0));
            p.drawLine(c, c + QPointF(0, dy * 4));
        }
    } else if (name == QLatin1String("left") || name == QLatin1String("right")) {
        // The sign mirrors the chevron about x 12: "left" has its tip at x 9 and its ends at 15,
        // "right" the reverse.
        const double s = name == QLatin1String("left") ? 1 : -1;
        p.drawLine(QPointF(12 + 3 * s, 6), QPointF(12 - 3 * s, 12));
        p.drawLine(QPointF(12 - 3 * s, 12), QPointF(12 + 3 * s, 18));
    } else if (name == QLatin1String("copy")) {
        p.drawRoundedRect(QRectF(8, 8, 11, 12), 1.5, 1.5);
        p.drawLine(QPointF(5, 16), QPointF(5, 5));
        p.drawLine(QPointF(5, 5), QPointF(15, 5));
    } else if (name == QLatin1String("read")) {
        p.drawRect(QRectF(5, 4, 14, 16));
        for (double y : {8.0, 12.0, 16.0})
            p.drawLine(QPointF(8, y), QPointF(16, y));
    } else if (name == QLatin1String("plus")) {
        p.drawLine(QPointF(12, 5), QPointF(12, 19));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
    } else if (name == QLatin1String("folder")) {
        drawFolder(p);
    } else if (name == QLatin1String("link") || name == QLatin1String("link-off")) {
        p.drawRoundedRect(QRectF(3, 9, 9, 6), 3, 3);
        p.drawRoundedRect(QRectF(12, 9, 9, 6), 3, 3);
        if (name == QLatin1String("link-off"))
            p.drawLine(QPointF(5, 4), QPointF(19, 20));
        else
            p.drawLine(QPointF(8, 12), QPointF(16, 12));
    } else if (name == QLatin1String("check")) {
        p.drawLine(QPointF(5, 12), QPointF(10, 17));
        p.drawLine(QPointF(10, 17), QPointF(19, 7));
    } else if (name == QLatin1String("refresh") || name == QLatin1String("history")) {
        // Counterclockwise from the top by 290 degrees, ending 20 degrees above three o'clock. The
        // "refresh" arrowhead sits on the starting end and points left, along the arc.
        p.drawArc(QRectF(5, 5, 14, 14), 90 * 16, 290 * 16);
        if (name == QLatin1String("refresh")) {
            p.drawLine(QPointF(12, 5), QPointF(15, 2.5));
            p.drawLine(QPointF(12, 5), QPointF(15, 7.5));
        } else {
            p.drawLine(QPointF(12, 8), QPointF(12, 12));
            p.drawLine(QPointF(12, 12), QPointF(15, 14));
        }
    } else if (name == QLatin1String("stop-circle")) {
        p.drawEllipse(QPointF(12, 12), 8, 8);
        p.drawRect(QRectF(9, 9, 6, 6));
    } else if (name == QLatin1String("hourglass")) {
        p.drawLine(QPointF(7, 4), QPointF(17, 4));
        p.drawLine(QPointF(7, 20), QPointF(17, 20));
        p.drawLine(QPointF(8, 4), QPointF(16, 20));
        p.drawLine(QPointF(16, 4), QPointF(8, 20));
    } else if (name == QLatin1String("settings")) {
        p.drawEllipse(QPointF(12, 12), 3, 3);
        // Eight teeth, 45 degrees apart, from radius 6 to 8.5; the first runs from (18, 12) to
        // (20.5, 12). They start on the ring of radius 6 drawn after the loop.
        for (int i = 0; i < 8; ++i) {
            const double angle = i * 3.14159265 / 4;
            p.drawLine(QPointF(12 + 6 * std::cos(angle), 12 + 6 * std::sin(angle)),
                       QPointF(12 + 8.5 * std::cos(angle), 12 + 8.5 * std::sin(angle)));
        }
        p.drawEllipse(QPointF(12, 12), 6, 6);
    } else if (name == QLatin1String("close")) {
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
    } else if (name == QLatin1String("web")) {
        p.drawEllipse(QPointF(12, 12), 8, 8);
        p.drawEllipse(QPointF(12, 12), 3.5, 8);
        p.drawLine(QPointF(4, 12), QPointF(20, 12));
    } else if (name == QLatin1String("build")) {
        p.drawLine(QPointF(5, 19), QPointF(13, 11));
        p.drawArc(QRectF(11, 4, 9, 9), -45 * 16, 270 * 16);
    } else if (name == QLatin1String("checklist")) {
        // For y 7 the tick runs (4, 7), (6, 9), (9, 6), and the text line lies at y 7.5, the
        // middle of the tick's height.
        for (double y : {7.0, 12.0, 17.0}) {
            p.drawLine(QPointF(4, y), QPointF(6, y + 2));
            p.drawLine(QPointF(6, y + 2), QPointF(9, y - 1));
            p.drawLine(QPointF(11, y + 0.5), QPointF(20, y + 0.5));
        }
    } else if (name == QLatin1String("bookmark")) {
        drawPolyline(p, {{7, 4}, {17, 4}, {17, 20}, {12, 16}, {7, 20}}, true);
    } else if (name == QLatin1String("hand")) {
        p.drawLine(QPointF(4, 12), QPointF(15, 12));
        p.drawLine(QPointF(11, 8), QPointF(15, 12));
        p.drawLine(QPointF(11, 16), QPointF(15, 12));
        p.drawRoundedRect(QRectF(15, 9, 5, 6), 2, 2);
    } else if (name == QLatin1String("terminal")) {
        p.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
        p.drawLine(QPointF(7, 10), QPointF(10, 12.5));
        p.drawLine(QPointF(10, 12.5), QPointF(7, 15));
        p.drawLine(QPointF(12, 15), QPointF(16, 15));
    } else if (name == QLatin1String("analytics")) {
        p.drawLine(QPointF(4, 20), QPointF(20, 20));
        // In each bar, top plus height gives 18, so the bars share a foot 2 above the base line.
        p.drawRect(QRectF(6, 12, 3, 6));
        p.drawRect(QRectF(10.5, 6, 3, 12));
        p.drawRect(QRectF(15, 9, 3, 9));
    } else if (name == QLatin1String("clock")) {
        p.drawEllipse(QPointF(12, 12), 8, 8);
        p.drawLine(QPointF(12, 7), QPointF(12, 12));
        p.drawLine(QPointF(12, 12), QPointF(15.5, 14));
    } else if (name == QLatin1String("computer")) {
        p.drawRoundedRect(QRectF(3, 5, 18, 12), 1.5, 1.5);
        p.drawLine(QPointF(9, 20), QPointF(15, 20));
        p.drawLine(QPointF(12, 17), QPointF(12, 20));
    } else if (name == QLatin1String("power")) {
        // From 120 degrees a sweep of 300 ends at 60, leaving a gap centred on the top for the
        // vertical stroke.
        p.drawArc(QRectF(5, 5, 14, 14), 120 * 16, 300 * 16);
        p.drawLine(QPointF(12, 3), QPointF(12, 11));
    } else if (name == QLatin1String("phone")) {
        p.drawRoundedRect(QRectF(7, 3, 10, 18), 2, 2);
        p.drawLine(QPointF(11, 18), QPointF(13, 18));
    } else if (drawMaterialIcon(p, name)) {
        // One of the course's Material names.
    } else if (name == QLatin1String("file-edit")) {
        // The points stop at (18, 11), short of the sheet's lower right corner, where the two
        // lines below draw the pencil.
        drawPolyline(p, {{12, 21}, {6, 21}, {6, 3}, {14, 3}, {18, 7}, {18, 11}});
        p.drawLine(QPointF(20, 13), QPointF(14, 19));
        p.drawLine(QPointF(14, 19), QPointF(13, 21));
    }
}

} // namespace

QIcon homeIcon(const QString &name, const QColor &color, int size)
{
    // Lists draw the same few icons on every row: paint each one once.
    static QHash<QString, QIcon> painted;
    // rgba keeps the alpha, so colours differing in opacity alone get separate entries. Opaque red
    // "flag" at 24 gives "flag|ffff0000|24".
    const QString key = name + QLatin1Char('|') + QString::number(color.rgba(), 16) + QLatin1Char('|')
                        + QString::number(size);
    if (const auto found = painted.constFind(key); found != painted.constEnd())
        return *found;
    // Clearing before the insert keeps the cache at 512 entries or fewer. Icons already handed out
    // survive it, because QIcon copies share their data by reference count.
    if (painted.size() >= 512)
        painted.clear();
    // The lambda holds its own copy of the name, since the drawing function is handed to an engine
    // that outlives this call.
    return *painted.insert(key, gridIcon(size, color, 1.8, [name](QPainter &p) { drawIcon(p, name); }));
}

QIcon gridIcon(int size, const QColor &color, qreal width, std::function<void(QPainter &)> draw)
{
    // The QIcon takes ownership of the engine. Nothing is cached here, so each call builds a new
    // engine; homeIcon adds the reuse.
    return QIcon(new GridIconEngine(size, color, width, std::move(draw)));
}

void drawPolyline(QPainter &p, std::initializer_list<QPointF> points, bool closed)
{
    QPainterPath path;
    for (const QPointF &point : points) {
        // The path has no elements until the first point is added, so that point opens the subpath
        // and later ones extend it. An empty list leaves the path empty and draws nothing.
        if (path.elementCount() == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    if (closed)
        path.closeSubpath();
    // Stroking one path lets the pen join the corners, which separate drawLine calls would not do.
    p.drawPath(path);
}

QIcon materialIcon(const QString &name, const QColor &color, int size)
{
    // Material names with a drawing of the home screen's own.
    static const QHash<QString, QString> same{
        {QStringLiteral("history"), QStringLiteral("history")},
        {QStringLiteral("flag"), QStringLiteral("flag")},
        {QStringLiteral("folder"), QStringLiteral("folder")},
        {QStringLiteral("terminal"), QStringLiteral("terminal")},
        {QStringLiteral("web"), QStringLiteral("web")},
        {QStringLiteral("content_copy"), QStringLiteral("copy")},
        {QStringLiteral("check"), QStringLiteral("check")},
        {QStringLiteral("refresh"), QStringLiteral("refresh")},
        {QStringLiteral("close"), QStringLiteral("close")},
    };
    // A name outside the table passes through unchanged and is looked up as it stands. Since
    // "content_copy" becomes "copy" before homeIcon builds its key, both names share one cache
    // entry.
    return homeIcon(same.value(name, name), color, size);
}

} // namespace quillon
