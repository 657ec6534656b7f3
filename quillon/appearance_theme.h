#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillon {

// One of the fixed colour palettes the owner can give the whole app.
struct AppearancePalette {
    QString id; // stored in appearance-v1.json
    QString name;
    QString description;
    QColor background;     // window background
    QColor panel;          // side panels, app bars, drawers
    QColor surface;        // cards, dialogs, input fields, message areas
    QColor textColor;      // main text and icons
    QColor mutedTextColor; // secondary text
    QColor lineColor;      // borders and dividers
    QColor accent;         // primary actions, cursor, selections
    QColor accentSoft;     // highlighted areas, the owner's messages
    bool dark = false;
};

// The 20 palettes in chooser order (10 light, then 10 dark).
const std::vector<AppearancePalette> &appearancePalettes();
// The palette with this id, or nullptr. The pointer stays valid for the process.
const AppearancePalette *appearancePaletteById(const QString &id);

// Colour roles of a Material 3 scheme, generated from one seed colour.
struct AppearanceColorScheme {
    bool dark = false;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, onSurfaceVariant;
    QColor outline, outlineVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor surfaceDim, surfaceBright;
    QColor inverseSurface, onInverseSurface, inversePrimary;
    QColor shadow, scrim;

    static AppearanceColorScheme fromSeed(const QColor &seed, bool dark);
    bool operator==(const AppearanceColorScheme &) const = default;
};

// The sizes and colours the app's style draws its skins with (see
// skin_style.h), filled from a theme: what the palette's roles do not name.
struct SkinLook {
    // Push buttons: the filled (default), tonal, outlined and text skins.
    QColor filled, onFilled, filledHover, filledPressed;
    QColor tonal, onTonal;
    QColor accentText; // outlined and text buttons
    QColor buttonOutline;
    QColor accentHover; // a tonal, outlined or text button under the pointer
    QColor disabledFill, disabledText;
    int buttonRadius = 20;
    QSize buttonPadding{20, 8};
    QSize textButtonPadding{12, 8};
    // Tool buttons; "segment" ones carry a border and a checked fill.
    QColor toolText, toolHover, toolChecked, onToolChecked;
    QColor segmentBorder, segmentChecked;
    int toolRadius = 8;
    int toolPadding = 4;
    QSize segmentPadding{10, 4};
    // Text fields, combo boxes and spin boxes.
    QColor field, fieldBorder, fieldFocus;
    int fieldRadius = 8;
    QSize fieldPadding{8, 4};
    // Containers.
    QColor card, cardText, cardBorder;
    int cardRadius = 12;
    QColor appBar, appBarText, drawer;
    QColor dialog;
    QColor menu, menuText, menuBorder, menuHover;
    QSize menuItemPadding{16, 6};
    QColor divider;
    QColor list; // the background of lists and tables
    // Tab bars and progress bars.
    QColor tabText, tabSelected, tabHover;
    QSize tabPadding{16, 8};
    QColor progressTrack, progressChunk, progressText;
    // Texts of their own: an error, a secondary line.
    QColor error, muted;

    bool operator==(const SkinLook &) const = default;
};

// A theme of one app root: the scheme plus the colours the widgets are drawn
// with. It becomes the root's QPalette, font and the look of its skins.
struct AppearanceTheme {
    QString fontFamily; // empty: the toolkit's font; a family this machine lacks falls back to sans
    AppearanceColorScheme scheme;
    QColor windowBackground;
    QColor canvas;
    QColor card;
    QColor divider;
    QColor bodyText;
    QColor displayText;
    QColor icon;
    QColor appBarBackground;
    QColor appBarForeground;
    QColor drawerBackground;
    QColor dialogBackground;
    QColor inputFill;
    QColor cursor;
    QColor selectionHandle;
    QColor selection;
    double bodyLineHeight = 0; // a multiple of the font size for rich text; 0: the font's own
    int filledButtonRadius = 20;
    // The palette this theme was made from (the applied appearance), or none.
    const AppearancePalette *applied = nullptr;

    // Every colour derived from the scheme as the toolkit does by default.
    bool operator==(const AppearanceTheme &) const = default;

    static AppearanceTheme fromScheme(const AppearanceColorScheme &scheme, const QString &fontFamily = {});
    static AppearanceTheme seeded(const QColor &seed, bool dark = false, const QString &fontFamily = {});

    // The font the root draws with, the family resolved to an installed one.
    QFont font() const;
    QPalette palette() const;
    // What the app's style draws the skins of the root's widgets with.
    // Widgets pick a variant with the dynamic property "skin": buttons
    // "tonal", "outlined", "text"; containers "appBar", "drawer", "card".
    SkinLook skin() const;
};

// The family a theme's font resolves to: the given one when installed, else
// the system sans font.
QString resolveFontFamily(const QString &family);

// Base themes that the app's roots pass in.
AppearanceTheme toolkitDefaultTheme();      // the toolkit's default theme
AppearanceTheme courseSansTheme();          // the default theme with the family "CourseSans"
AppearanceTheme consoleBaseTheme();         // seeded from the dark ink, "CourseSans"
AppearanceTheme studioBaseTheme();          // the studio's default look

// The base theme (or, without one, courseSansTheme()) recoloured to the palette.
AppearanceTheme appearanceTheme(const AppearancePalette &palette, const std::optional<AppearanceTheme> &base = {});

// Colours of the default look that skinColor maps.
namespace defaultLook {
inline constexpr QRgb darkInk = 0xFF183D3B;
inline constexpr QRgb orangeAccent = 0xFFE77C43;
inline constexpr QRgb warmBackground = 0xFFF5F3ED;
inline constexpr QRgb mutedText = 0xFF72817A;
inline constexpr QRgb paleGreen = 0xFFE9F1E9;
inline constexpr QRgb paleGreenStrong = 0xFFD9F1DF;
inline constexpr QRgb white = 0xFFFFFFFF;
inline constexpr QRgb paleWarm = 0xFFFFE9D9;
inline constexpr QRgb paleWarmLight = 0xFFFFF0E4;
} // namespace defaultLook

// The same mappings over a theme, for code that holds one.
QColor skinColor(const AppearanceTheme *theme, const QColor &color);
QColor skinOnAccent(const AppearanceTheme *theme, const QColor &color);
QColor skinAccentBackground(const AppearanceTheme *theme);

// Keeps the owner's palette choice in appearance-v1.json of the data folder.
class AppearanceController : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxFileBytes = 1024;

    // Bound to appearance-v1.json in the folder. Start-up makes one over the
    // data folder and calls load() before it builds the first root.
    explicit AppearanceController(const QString &folder, QObject *parent = nullptr);
    // Kept in memory only: apply changes the palette and writes nothing.
    static std::unique_ptr<AppearanceController> memory(QObject *parent = nullptr);
    ~AppearanceController() override;

    static QString fileName();
    QString filePath() const { return _file; } // empty for a memory-only controller

    // Reads the stored choice. Anything but a valid choice leaves the default
    // look, silently; nobody is notified.
    void load();
    // Stores the choice, then puts it in force and notifies. An unknown id
    // fails with a FormatError whose detail is "Неизвестная тема" and writes
    // nothing; a failed write keeps the palette in force. Calls are carried
    // out one after another, in the order they were made.
    QCoro::Task<> apply(QString id);

    QString theme() const { return _theme; } // empty: the default look
    const AppearancePalette *palette() const { return appearancePaletteById(_theme); }

    bool isDisposed() const { return _disposed; }
    void dispose();

Q_SIGNALS:
    void changed();

private:
    struct MemoryTag {};
    AppearanceController(MemoryTag, QObject *parent);
    void writeChoice(const QString &id) const;

    QString _file;
    QString _theme;
    bool _disposed = false;
};

// The root wrapper of every app screen: it holds the controller in use (the
// given one, else an own memory-only one), shows the home screen, and puts the
// theme in force on itself: appearanceTheme(palette, base) while the
// controller has a palette, else the base theme unchanged. It makes the app's
// style (SkinStyle) the process's, which draws every widget below a root from
// that root's skin look. It turns on
// Qt::AA_UseStyleSheetPropagationInWidgetStyles for the process, so that the
// palette and font reach the widgets below a widget's own style sheet (and
// that sheet's colour reaches its children), and limits the paint threads.
class AppearanceApp : public QWidget {
    Q_OBJECT
public:
    AppearanceApp(AppearanceController *controller, QWidget *home, const AppearanceTheme &baseTheme,
                  const QString &title, QWidget *parent = nullptr);
    ~AppearanceApp() override;

    // Rebuilt with another controller: drops an own memory-only controller and
    // takes the new one (or makes a new memory-only one when none is given).
    void setController(AppearanceController *controller);
    AppearanceController *controller() const;
    void setHome(QWidget *home); // the previous home screen is deleted
    QWidget *home() const { return _home; }
    void setBaseTheme(const AppearanceTheme &baseTheme);
    void setTitle(const QString &title);
    QString title() const { return _title; }

    const AppearanceTheme &theme() const { return _theme; }
    const SkinLook &skin() const { return _skin; }
    // Bumped whenever the theme changes; followers compare it to know they are current.
    quint64 generation() const { return _generation; }

Q_SIGNALS:
    void themeChanged();

protected:
    bool event(QEvent *event) override;

private:
    void rebuild();
    // Sets the theme on the root; false when it already held it.
    bool applyTheme();
    // Tells the widgets under scope (scope included) that the theme may have changed.
    void announce(QWidget *scope);
    void attach(AppearanceController *controller);

    QPointer<AppearanceController> _controller;
    std::unique_ptr<AppearanceController> _own;
    QPointer<QWidget> _home;
    AppearanceTheme _base;
    AppearanceTheme _theme;
    SkinLook _skin;
    QString _title;
    quint64 _generation = 0;
    bool _applied = false;
    QMetaObject::Connection _listening;
};

// Gives every screen below a root access to the root's controller.
class AppearanceScope {
public:
    // The controller of the nearest root above the widget, or nullptr.
    static AppearanceController *maybeOf(const QWidget *context);
};

// The nearest root above (or at) the widget, following dialog parents too.
AppearanceApp *appearanceRootOf(const QWidget *context);
// The theme in force at the widget, or nullptr outside every root.
const AppearanceTheme *appearanceThemeOf(const QWidget *context);

// The palette carried by the theme in force at the widget, or nullptr.
const AppearancePalette *appliedAppearance(const QWidget *context);
// A fixed colour of the default look mapped into the palette in force, or
// the colour unchanged when none is.
QColor skinColor(const QWidget *context, const QColor &color);
// The theme's colour on the primary colour when a palette is in force, else the given colour.
QColor skinOnAccent(const QWidget *context, const QColor &color);
// The palette's accent, or the default look's dark ink.
QColor skinAccentBackground(const QWidget *context);

// Sent to every widget of a root after its theme changed.
QEvent::Type appearanceChangeEventType();

// When a follower first restyles: at once, or only at the first change
// (for a widget whose owner draws it as soon as it is made).
enum class FirstRestyle { Now, AtChange };

// Calls restyle now and again whenever the theme in force at the widget
// changes: the root was rebuilt, or the widget came under another root.
// Screens that set their own colours (style sheets, painting) restyle here.
// Child windows (dialogs) should set Qt::WA_WindowPropagation so the root's
// palette and font reach them; the style sheet does anyway.
void followAppearance(QWidget *widget, std::function<void()> restyle, FirstRestyle first = FirstRestyle::Now);

// Gives a small dialog the minimum width at which the window system can show
// its whole title, the program's name after it included, and the dialog's
// usual margins. Call after the title is set.
void fitDialogToTitle(QWidget *dialog);

} // namespace quillon
