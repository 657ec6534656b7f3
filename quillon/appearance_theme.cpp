/*
 * Turns a palette or a seed colour into a theme, a Qt palette and a set of skin colours, remembers
 * the choice in a JSON file and spreads it through a widget tree. The controller writes the file,
 * then sets the theme and emits changed; the root widget answers by recomputing its theme and
 * sending a custom event to its descendants. Followers compare the root and its generation number
 * with what they last saw and restyle on a difference. Colour lookups climb from a widget to its
 * nearest registered root, and without one they give the default look.
 */
#include "appearance_theme.h"

#include "atomic_file.h"
#include "errors.h"
#include "json_types.h"
#include "paint_threads.h"
#include "skin_style.h"
#include "strict_json.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QToolTip>
#include <QVBoxLayout>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

namespace quillon {

namespace {

// The roots alive, newest last: a style asks for a widget's root on every
// drawing call, and comparing each ancestor with the one or two roots costs
// far less than asking each ancestor its class.
std::vector<AppearanceApp *> &liveRoots()
{
    // Holds plain pointers, which stay valid because the root's constructor adds itself and its
    // destructor removes itself. The list has no lock, so it belongs to the GUI thread.
    static std::vector<AppearanceApp *> roots;
    return roots;
}

} // namespace

// ---------------------------------------------------------------- palettes

namespace {

AppearancePalette makePalette(const char *id, const char *name, const char *description, QRgb background,
                              QRgb panel, QRgb surface, QRgb text, QRgb muted, QRgb line, QRgb accent,
                              QRgb accentSoft, bool dark)
{
    // Ids are plain Latin-1 keys, while names and descriptions hold Cyrillic and must be read as
    // UTF-8. The colours are given with their alpha byte, which fromRgba() keeps.
    return AppearancePalette{QString::fromLatin1(id), QString::fromUtf8(name), QString::fromUtf8(description),
                             QColor::fromRgba(background), QColor::fromRgba(panel), QColor::fromRgba(surface),
                             QColor::fromRgba(text), QColor::fromRgba(muted), QColor::fromRgba(line),
                             QColor::fromRgba(accent), QColor::fromRgba(accentSoft), dark};
}

} // namespace

const std::vector<AppearancePalette> &appearancePalettes()
{
    // Built once and not changed afterwards, so pointers and references to its entries stay valid
    // until the program ends; themes and gallery cards rely on that. The ids are what the settings
    // file stores: renaming one makes a saved choice unknown, and load() then keeps the default
    // look.
    static const std::vector<AppearancePalette> palettes = {
        makePalette("sage", "Шалфей", "Тёплый свет и мягкий зелёный", 0xFFF4F6F1, 0xFFEDF0E9, 0xFFFFFEFA,
                    0xFF293A31, 0xFF5E6F63, 0xFFDBE2D7, 0xFF42694F, 0xFFE6EDDE, false),
        makePalette("sand", "Песок", "Сливочный фон и песочные акценты", 0xFFF7F3EC, 0xFFEFE9DF, 0xFFFFFCF7,
                    0xFF44392F, 0xFF746557, 0xFFE3DACD, 0xFF896047, 0xFFF0E2D0, false),
        makePalette("mist", "Туман", "Воздушный серо-голубой", 0xFFF1F4F7, 0xFFE8EEF3, 0xFFFCFDFF, 0xFF2B3B4B,
                    0xFF596C7F, 0xFFD6DFE8, 0xFF436586, 0xFFDFEAF6, false),
        makePalette("pearl", "Жемчуг", "Чистый серый и мягкая бирюза", 0xFFF2F4F3, 0xFFE8EDEB, 0xFFFCFDFD,
                    0xFF2C3937, 0xFF586B67, 0xFFD5DFDC, 0xFF3B716B, 0xFFDFECE8, false),
        makePalette("linen", "Лён", "Молочный фон и спокойный оливковый", 0xFFF5F3EC, 0xFFEEEADE, 0xFFFFFDF6,
                    0xFF3B3D30, 0xFF676854, 0xFFDEDFCD, 0xFF6D7045, 0xFFE8EAD5, false),
        makePalette("lavender", "Лаванда", "Светлая лаванда и дымчатый фиолетовый", 0xFFF5F2F8, 0xFFECE7F1,
                    0xFFFEFCFF, 0xFF3E354B, 0xFF6D5F7B, 0xFFE0D8E8, 0xFF78618D, 0xFFECE1F3, false),
        makePalette("peach", "Персик", "Тёплый фарфор и приглушённый персик", 0xFFFAF3EE, 0xFFF3E9E0, 0xFFFFFCF8,
                    0xFF4B3931, 0xFF786257, 0xFFEAD9CE, 0xFF9B6248, 0xFFF6E3D6, false),
        makePalette("blue", "Синий", "Чистый синий и светлый голубой", 0xFFEEF4FC, 0xFFE2ECF9, 0xFFFCFDFF,
                    0xFF203B5B, 0xFF516883, 0xFFC6D6EC, 0xFF225FA8, 0xFFD4E5FB, false),
        makePalette("silver", "Серебро", "Серебристый фон и стальной акцент", 0xFFF0F2F5, 0xFFE3E7EC, 0xFFFCFDFF,
                    0xFF303B49, 0xFF596575, 0xFFCBD2DB, 0xFF596B84, 0xFFDEE5ED, false),
        makePalette("rosequartz", "Розовый кварц", "Мягкий розовый и спокойный ягодный", 0xFFFAF1F4, 0xFFF2E5EB,
                    0xFFFFFBFD, 0xFF513440, 0xFF755564, 0xFFE7CFDA, 0xFF965674, 0xFFF3DCE7, false),
        makePalette("graphite", "Графит", "Угольный фон и приглушённый зелёный", 0xFF202426, 0xFF1B1F21,
                    0xFF282E30, 0xFFE0E6E2, 0xFFA3B0A9, 0xFF3A4440, 0xFFA5C4AF, 0xFF34483B, true),
        makePalette("night", "Сумерки", "Глубокий спокойный сине-серый", 0xFF1C2431, 0xFF17202C, 0xFF263243,
                    0xFFE0E7F1, 0xFFA1B2C9, 0xFF3A4A61, 0xFFA9C3E5, 0xFF344A68, true),
        makePalette("plum", "Слива", "Дымчатая слива и пыльная роза", 0xFF29242B, 0xFF221E25, 0xFF342D37,
                    0xFFEAE1E9, 0xFFB9A9B7, 0xFF504151, 0xFFD4B5CC, 0xFF503B4A, true),
        makePalette("pine", "Хвоя", "Глубокий хвойный и мягкий мятный", 0xFF182522, 0xFF14201D, 0xFF20312B,
                    0xFFDCE9E2, 0xFF9FB7AB, 0xFF344E43, 0xFF98C2A8, 0xFF2C483B, true),
        makePalette("cocoa", "Какао", "Тёмный шоколад и матовый бежевый", 0xFF2A2420, 0xFF231E1B, 0xFF352D27,
                    0xFFEDE4D9, 0xFFBBA995, 0xFF514437, 0xFFD0B18A, 0xFF4E3C2D, true),
        makePalette("petrol", "Петроль", "Тёмная морская волна и пыльный голубой", 0xFF17292D, 0xFF122226,
                    0xFF1E343A, 0xFFE0EDF0, 0xFF9EB8BF, 0xFF31525B, 0xFF94C4CF, 0xFF294B55, true),
        makePalette("obsidian", "Обсидиан", "Нейтральный уголь и сдержанный янтарь", 0xFF222223, 0xFF1C1C1D,
                    0xFF2D2C2D, 0xFFE8E5DF, 0xFFB8B2A8, 0xFF46423D, 0xFFC8B58D, 0xFF453E31, true),
        makePalette("sapphire", "Сапфир", "Насыщенный синий без яркого свечения", 0xFF101E36, 0xFF0C172B,
                    0xFF192C4B, 0xFFE2ECFC, 0xFF9DB3D5, 0xFF2D4A74, 0xFF8BB8F5, 0xFF213F69, true),
        makePalette("titanium", "Титан", "Холодный металл и серебристый акцент", 0xFF232830, 0xFF1B2028,
                    0xFF2D3541, 0xFFE8EDF5, 0xFFAFBACA, 0xFF465264, 0xFFB2C2D8, 0xFF3C4A5E, true),
        makePalette("bordeaux", "Бордо", "Тёмный винный и приглушённый розовый", 0xFF2C1C23, 0xFF24161D,
                    0xFF3C2630, 0xFFF2E2E8, 0xFFC3A5B3, 0xFF61404F, 0xFFDDA7BC, 0xFF563344, true),
    };
    return palettes;
}

// Returns a pointer into the static list, or null for an empty or unknown id. load() and apply()
// use that null as their test of whether an id is acceptable.
const AppearancePalette *appearancePaletteById(const QString &id)
{
    if (id.isEmpty())
        return nullptr;
    for (const AppearancePalette &palette : appearancePalettes()) {
        if (palette.id == id)
            return &palette;
    }
    return nullptr;
}

// ------------------------------------------------------------ seed scheme

namespace {

// Tones are CIELAB lightness, the measure Material's tonal palettes use; a
// colour of a given hue and chroma is found at each tone, its chroma reduced
// until it fits the sRGB gamut.
struct Lab {
    double l, a, b;
};

// Undoes the sRGB transfer curve for one channel in the range 0 to 1, since the matrices below
// work on linear light. A channel of 0.5 becomes about 0.214.
double linearise(double channel)
{
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// The opposite direction, with the threshold expressed in linear light: 0.0031308 times 12.92 is
// about 0.04045, the threshold used above, so the two functions switch branches at the same
// colour.
double delinearise(double channel)
{
    return channel <= 0.0031308 ? channel * 12.92 : 1.055 * std::pow(channel, 1.0 / 2.4) - 0.055;
}

// XYZ of the reference white. The rows of the matrix in toLab() add up to these values, so pure
// white gives ratios of 1 and comes out as lightness 100 with a and b at practically zero.
constexpr double kWhiteX = 0.95047, kWhiteY = 1.0, kWhiteZ = 1.08883;
// The product of the two is exactly 8, so at the threshold the linear branch gives (8 + 16) / 116
// = 6/29, which is also the cube root of kEpsilon. The branches therefore meet without a jump.
constexpr double kEpsilon = 216.0 / 24389.0, kKappa = 24389.0 / 27.0;

double labF(double t) { return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16.0) / 116.0; }
double labFInverse(double f)
{
    // Tests the cube instead of f, so the same threshold serves both directions.
    const double cube = f * f * f;
    return cube > kEpsilon ? cube : (116.0 * f - 16.0) / kKappa;
}

// Goes from sRGB through linear light and XYZ to Lab. Alpha is ignored. Black gives 16/116 for
// each of the three terms and so a lightness of 0.
Lab toLab(const QColor &color)
{
    const double r = linearise(color.redF()), g = linearise(color.greenF()), b = linearise(color.blueF());
    const double x = 0.41233895 * r + 0.35762064 * g + 0.18051042 * b;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = 0.01932141 * r + 0.11916382 * g + 0.95034478 * b;
    const double fx = labF(x / kWhiteX), fy = labF(y / kWhiteY), fz = labF(z / kWhiteZ);
    return Lab{116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// The linear sRGB channels of a Lab colour; in gamut when all lie in [0, 1].
std::array<double, 3> linearRgb(const Lab &lab)
{
    // Reverses the last step of toLab() and then applies the inverse matrix. The result is
    // deliberately not clamped, because values outside the range are how tone() notices that a
    // chroma is too high.
    const double fy = (lab.l + 16.0) / 116.0;
    const double fx = fy + lab.a / 500.0, fz = fy - lab.b / 200.0;
    const double x = labFInverse(fx) * kWhiteX, y = labFInverse(fy) * kWhiteY, z = labFInverse(fz) * kWhiteZ;
    return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
            0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

bool inGamut(const std::array<double, 3> &rgb)
{
    // Allows for floating-point error, so that a colour exactly on the edge of the gamut is not
    // rejected.
    constexpr double slack = 1e-9;
    return std::all_of(rgb.begin(), rgb.end(), [](double c) { return c >= -slack && c <= 1.0 + slack; });
}

QColor fromLinear(const std::array<double, 3> &rgb)
{
    // The inner clamp removes the slack that inGamut() tolerates; the outer one keeps rounding in
    // the power function from handing fromRgbF() a value outside 0 to 1.
    auto channel = [](double c) { return std::clamp(delinearise(std::clamp(c, 0.0, 1.0)), 0.0, 1.0); };
    return QColor::fromRgbF(float(channel(rgb[0])), float(channel(rgb[1])), float(channel(rgb[2])));
}

struct TonalPalette {
    double hue;    // radians
    double chroma; // CIELAB chroma

    // Finds the colour at lightness t by keeping the hue and giving up chroma where needed. The
    // two ends return exact black and white, since no chroma fits there.
    QColor tone(double t) const
    {
        if (t <= 0.0)
            return QColor::fromRgb(0, 0, 0);
        if (t >= 100.0)
            return QColor::fromRgb(255, 255, 255);
        // The search keeps lo at a chroma that fits and hi at one that does not. Chroma 0 is a
        // grey, which is the starting point for lo.
        double lo = 0.0, hi = chroma;
        auto at = [&](double c) { return linearRgb(Lab{t, c * std::cos(hue), c * std::sin(hue)}); };
        if (inGamut(at(hi)))
            return fromLinear(at(hi));
        // Each pass halves the interval, so a chroma of 48 is narrowed to about 0.000003 after 24
        // passes. The conditional expression picks which bound receives the midpoint. The result
        // uses lo, the bound known to fit.
        for (int i = 0; i < 24; ++i) {
            const double mid = (lo + hi) / 2.0;
            (inGamut(at(mid)) ? lo : hi) = mid;
        }
        return fromLinear(at(lo));
    }
};

} // namespace

AppearanceColorScheme AppearanceColorScheme::fromSeed(const QColor &seed, bool dark)
{
    const Lab lab = toLab(seed);
    // Hue is the angle of the seed in the a-b plane and chroma its distance from grey. The seed's
    // own lightness is not used; each role below sets its tone.
    const double hue = std::atan2(lab.b, lab.a);
    const double chroma = std::hypot(lab.a, lab.b);
    // In radians, so the tertiary hue lies 60 degrees further round than the seed's.
    const double third = M_PI / 3.0;
    // Lifts a dull seed to a chroma of at least 48: 20 becomes 48, while 70 stays 70. The other
    // palettes have fixed chromas and take just the hue from the seed.
    const TonalPalette primaryTones{hue, std::max(chroma, 48.0)};
    const TonalPalette secondaryTones{hue, 16.0};
    const TonalPalette tertiaryTones{hue + third, 24.0};
    const TonalPalette neutral{hue, 4.0};
    const TonalPalette neutralVariant{hue, 8.0};

    AppearanceColorScheme s;
    s.dark = dark;
    // Takes the light tone first and the dark one second. Primary is tone 40 in a light scheme and
    // 80 in a dark one, and its text colour goes the other way, 100 and 20, which keeps the two
    // far apart in lightness.
    auto role = [dark](const TonalPalette &p, double light, double darkTone) { return p.tone(dark ? darkTone : light); };
    s.primary = role(primaryTones, 40, 80);
    s.onPrimary = role(primaryTones, 100, 20);
    s.primaryContainer = role(primaryTones, 90, 30);
    s.onPrimaryContainer = role(primaryTones, 10, 90);
    s.secondary = role(secondaryTones, 40, 80);
    s.onSecondary = role(secondaryTones, 100, 20);
    s.secondaryContainer = role(secondaryTones, 90, 30);
    s.onSecondaryContainer = role(secondaryTones, 10, 90);
    s.tertiary = role(tertiaryTones, 40, 80);
    s.onTertiary = role(tertiaryTones, 100, 20);
    s.tertiaryContainer = role(tertiaryTones, 90, 30);
    s.onTertiaryContainer = role(tertiaryTones, 10, 90);
    // Material's error tones do not follow the seed.
    s.error = QColor::fromRgba(dark ? 0xFFFFB4AB : 0xFFBA1A1A);
    s.onError = QColor::fromRgba(dark ? 0xFF690005 : 0xFFFFFFFF);
    s.errorContainer = QColor::fromRgba(dark ? 0xFF93000A : 0xFFFFDAD6);
    s.onErrorContainer = QColor::fromRgba(dark ? 0xFFFFDAD6 : 0xFF410002);
    s.surface = role(neutral, 98, 6);
    s.onSurface = role(neutral, 10, 90);
    s.onSurfaceVariant = role(neutralVariant, 30, 80);
    s.outline = role(neutralVariant, 50, 60);
    s.outlineVariant = role(neutralVariant, 80, 30);
    s.surfaceContainerLowest = role(neutral, 100, 4);
    s.surfaceContainerLow = role(neutral, 96, 10);
    s.surfaceContainer = role(neutral, 94, 12);
    s.surfaceContainerHigh = role(neutral, 92, 17);
    s.surfaceContainerHighest = role(neutral, 90, 22);
    s.surfaceDim = role(neutral, 87, 6);
    s.surfaceBright = role(neutral, 98, 24);
    // The inverse roles borrow from the opposite brightness: dark surfaces in a light scheme and
    // light ones in a dark scheme. inversePrimary accordingly swaps the two tones of primary.
    s.inverseSurface = role(neutral, 20, 90);
    s.onInverseSurface = role(neutral, 95, 20);
    s.inversePrimary = role(primaryTones, 80, 40);
    s.shadow = QColor::fromRgb(0, 0, 0);
    s.scrim = QColor::fromRgb(0, 0, 0);
    return s;
}

// ------------------------------------------------------------------ themes

namespace {

QColor withAlpha(const QColor &color, double opacity)
{
    QColor c = color;
    c.setAlphaF(float(opacity));
    return c;
}

// `over` laid on `under` at the given opacity, as an opaque colour.
QColor blend(const QColor &under, const QColor &over, double opacity)
{
    // Mixes the colour channels alone and ignores any alpha the two colours carry, so a
    // translucent colour needs its alpha passed as the opacity. Black over white at 0.38 gives
    // channels of 0.62.
    auto mix = [opacity](float a, float b) { return float(a + (b - a) * opacity); };
    return QColor::fromRgbF(mix(under.redF(), over.redF()), mix(under.greenF(), over.greenF()),
                            mix(under.blueF(), over.blueF()));
}

} // namespace

AppearanceTheme AppearanceTheme::fromScheme(const AppearanceColorScheme &scheme, const QString &fontFamily)
{
    // The colours are copied out of the scheme here. Changing the scheme in the finished theme
    // does not update them, so overrides meant to reach them must be made before this call.
    AppearanceTheme t;
    t.fontFamily = fontFamily;
    t.scheme = scheme;
    t.windowBackground = scheme.surface;
    t.canvas = scheme.surface;
    t.card = scheme.surfaceContainerLow;
    t.divider = scheme.outlineVariant;
    t.bodyText = scheme.onSurface;
    t.displayText = scheme.onSurface;
    t.icon = scheme.onSurfaceVariant;
    t.appBarBackground = scheme.surface;
    t.appBarForeground = scheme.onSurface;
    t.drawerBackground = scheme.surfaceContainerLow;
    t.dialogBackground = scheme.surfaceContainerHigh;
    t.inputFill = scheme.surfaceContainerHighest;
    t.cursor = scheme.primary;
    t.selectionHandle = scheme.primary;
    t.selection = withAlpha(scheme.primary, 0.4);
    return t;
}

AppearanceTheme AppearanceTheme::seeded(const QColor &seed, bool dark, const QString &fontFamily)
{
    return fromScheme(AppearanceColorScheme::fromSeed(seed, dark), fontFamily);
}

QString resolveFontFamily(const QString &family)
{
    // Matches without regard to case and returns the name as it was asked for. An empty or missing
    // family yields the system's general font.
    if (!family.isEmpty() && QFontDatabase::families().contains(family, Qt::CaseInsensitive))
        return family;
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

QFont AppearanceTheme::font() const
{
    // Starts from the application font, so size and weight carry over and only the family is
    // replaced. An empty family leaves the font as it is.
    QFont f = QApplication::font();
    if (!fontFamily.isEmpty()) {
        f.setFamily(resolveFontFamily(fontFamily));
    }
    return f;
}

QPalette AppearanceTheme::palette() const
{
    const AppearanceColorScheme &s = scheme;
    QPalette p;
    // Active and inactive windows get the same colours, so losing focus does not change the look.
    // The disabled group is filled too and has its text colours replaced after the loop.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, windowBackground);
        p.setColor(group, QPalette::WindowText, bodyText);
        p.setColor(group, QPalette::Base, inputFill);
        p.setColor(group, QPalette::AlternateBase, s.surfaceContainerLow);
        p.setColor(group, QPalette::Text, s.onSurface);
        p.setColor(group, QPalette::PlaceholderText, s.onSurfaceVariant);
        p.setColor(group, QPalette::Button, canvas);
        p.setColor(group, QPalette::ButtonText, bodyText);
        p.setColor(group, QPalette::BrightText, s.error);
        // The selection colour is translucent, and the palette needs an opaque one, so it is mixed
        // with the input background using its own alpha as the opacity.
        p.setColor(group, QPalette::Highlight, blend(inputFill, selection, selection.alphaF()));
        p.setColor(group, QPalette::HighlightedText, s.onSurface);
        p.setColor(group, QPalette::Link, s.primary);
        p.setColor(group, QPalette::LinkVisited, s.primary);
        p.setColor(group, QPalette::ToolTipBase, s.inverseSurface);
        p.setColor(group, QPalette::ToolTipText, s.onInverseSurface);
        p.setColor(group, QPalette::Light, s.surfaceContainerLowest);
        p.setColor(group, QPalette::Midlight, s.surfaceContainerLow);
        p.setColor(group, QPalette::Mid, s.outlineVariant);
        p.setColor(group, QPalette::Dark, s.outline);
        p.setColor(group, QPalette::Shadow, s.shadow);
    }
    // Must come after the loop, which also writes the disabled group and would overwrite these
    // dimmer text colours.
    const QColor disabledText = blend(windowBackground, s.onSurface, 0.38);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    return p;
}

SkinLook AppearanceTheme::skin() const
{
    const AppearanceColorScheme &s = scheme;
    // Translucent, so one value works over any surface beneath it. Filled buttons below use opaque
    // mixes instead: 8 percent of the text colour while hovered and 12 percent while pressed.
    const QColor hover = withAlpha(s.onSurface, 0.08);
    SkinLook k;
    k.filled = s.primary;
    k.onFilled = s.onPrimary;
    k.filledHover = blend(s.primary, s.onPrimary, 0.08);
    k.filledPressed = blend(s.primary, s.onPrimary, 0.12);
    k.tonal = s.secondaryContainer;
    k.onTonal = s.onSecondaryContainer;
    k.accentText = s.primary;
    k.buttonOutline = s.outline;
    k.accentHover = withAlpha(s.primary, 0.08);
    k.disabledFill = withAlpha(s.onSurface, 0.12);
    k.disabledText = withAlpha(s.onSurface, 0.38);
    k.buttonRadius = filledButtonRadius;
    k.toolText = icon;
    k.toolHover = hover;
    k.toolChecked = s.secondaryContainer;
    k.onToolChecked = s.onSecondaryContainer;
    // Passing this picks the overload that takes a theme: the palette's colour when one is
    // applied, otherwise the default constant unchanged. That works because applied is set before
    // skin() is called.
    k.segmentBorder = skinColor(this, QColor::fromRgba(defaultLook::mutedText));
    k.segmentChecked = skinColor(this, QColor::fromRgba(defaultLook::paleGreenStrong));
    k.field = inputFill;
    k.fieldBorder = s.outlineVariant;
    k.fieldFocus = s.primary;
    k.card = card;
    k.cardText = bodyText;
    k.cardBorder = s.outlineVariant;
    k.appBar = appBarBackground;
    k.appBarText = appBarForeground;
    k.drawer = drawerBackground;
    k.dialog = dialogBackground;
    k.menu = dialogBackground;
    k.menuText = s.onSurface;
    k.menuBorder = s.outlineVariant;
    k.menuHover = hover;
    k.divider = divider;
    k.list = canvas;
    k.tabText = s.onSurfaceVariant;
    k.tabSelected = s.primary;
    k.tabHover = hover;
    k.progressTrack = s.secondaryContainer;
    k.progressChunk = s.primary;
    k.progressText = s.onSecondaryContainer;
    k.error = s.error;
    k.muted = skinColor(this, QColor::fromRgba(defaultLook::mutedText));
    return k;
}

AppearanceTheme toolkitDefaultTheme()
{
    // The toolkit's own Material 3 baseline seed.
    return AppearanceTheme::seeded(QColor::fromRgba(0xFF6750A4));
}

AppearanceTheme courseSansTheme()
{
    // Changing the family afterwards is enough, because no colour depends on it.
    AppearanceTheme t = toolkitDefaultTheme();
    t.fontFamily = QStringLiteral("CourseSans");
    return t;
}

AppearanceTheme consoleBaseTheme()
{
    return AppearanceTheme::seeded(QColor::fromRgba(defaultLook::darkInk), false, QStringLiteral("CourseSans"));
}

AppearanceTheme studioBaseTheme()
{
    const QColor ink = QColor::fromRgba(defaultLook::darkInk);
    // Primary and surface are overridden in the scheme, so the cursor, canvas and app bar take the
    // new values, while the roles from the same tonal palettes, such as primaryContainer, stay as
    // the seed gave them.
    AppearanceColorScheme scheme = AppearanceColorScheme::fromSeed(ink, false);
    scheme.primary = ink;
    scheme.surface = QColor::fromRgba(defaultLook::white);
    // Colours the toolkit derives from the scheme follow the overrides.
    AppearanceTheme t = AppearanceTheme::fromScheme(scheme, QStringLiteral("CourseSans"));
    // Set after the theme is derived, so the window alone turns warm while the canvas and app bar
    // keep the white surface.
    t.windowBackground = QColor::fromRgba(defaultLook::warmBackground);
    t.bodyText = ink;
    t.bodyLineHeight = 1.5;
    t.filledButtonRadius = 12;
    return t;
}

AppearanceTheme appearanceTheme(const AppearancePalette &palette, const std::optional<AppearanceTheme> &base)
{
    // The base supplies what a palette does not decide: the font family, the body line height and
    // the button radius. Its colours are replaced below.
    AppearanceTheme t = base ? *base : courseSansTheme();
    // Dark palettes have light accents, so their dark background serves as the text colour on
    // them; light palettes have darker accents and use white.
    const QColor onAccent = palette.dark ? palette.background : QColor(Qt::white);

    // The seed fills the roles not assigned below: tertiary, inverse, shadow and scrim, together
    // with the fixed error colours. The rest come straight from the palette.
    AppearanceColorScheme s = AppearanceColorScheme::fromSeed(palette.accent, palette.dark);
    s.primary = palette.accent;
    s.secondary = palette.accent;
    s.onPrimary = onAccent;
    s.onSecondary = onAccent;
    s.primaryContainer = palette.accentSoft;
    s.secondaryContainer = palette.accentSoft;
    s.onPrimaryContainer = palette.textColor;
    s.onSecondaryContainer = palette.textColor;
    s.surface = palette.surface;
    s.onSurface = palette.textColor;
    s.onSurfaceVariant = palette.mutedTextColor;
    s.outline = palette.lineColor;
    s.outlineVariant = palette.lineColor;
    s.surfaceContainerLowest = palette.surface;
    s.surfaceContainerLow = palette.background;
    s.surfaceContainer = palette.panel;
    s.surfaceContainerHigh = palette.accentSoft;
    s.surfaceContainerHighest = palette.accentSoft;
    s.surfaceDim = palette.panel;
    s.surfaceBright = palette.surface;

    t.scheme = s;
    t.windowBackground = palette.background;
    t.canvas = palette.surface;
    t.card = palette.surface;
    t.divider = palette.lineColor;
    t.bodyText = palette.textColor;
    t.displayText = palette.textColor;
    t.icon = palette.textColor;
    t.appBarBackground = palette.panel;
    t.appBarForeground = palette.textColor;
    t.drawerBackground = palette.panel;
    t.dialogBackground = palette.surface;
    t.inputFill = palette.surface;
    t.cursor = palette.accent;
    t.selectionHandle = palette.accent;
    t.selection = withAlpha(palette.accent, 0.25);
    // Marks the theme as coming from a palette, which the skin functions below test. It keeps the
    // address, so the palette must come from the static list; a local copy would leave the pointer
    // dangling.
    t.applied = &palette;
    return t;
}

QColor skinColor(const AppearanceTheme *theme, const QColor &color)
{
    const AppearancePalette *palette = theme ? theme->applied : nullptr;
    if (!palette)
        return color;
    // Translates a default colour into its counterpart in the palette by exact match, alpha
    // included. A half-transparent version of a listed colour therefore passes through unchanged,
    // as does any colour not listed here.
    switch (color.rgba()) {
    case defaultLook::darkInk:
        return palette->textColor;
    case defaultLook::orangeAccent:
        return palette->accent;
    case defaultLook::warmBackground:
        return palette->background;
    case defaultLook::mutedText:
        return palette->mutedTextColor;
    case defaultLook::paleGreen:
    case defaultLook::paleGreenStrong:
        return palette->accentSoft;
    case defaultLook::white:
        return palette->surface;
    // A palette has no warning tint of its own, so these two use the scheme's error container, or
    // its error colour when no container is set.
    case defaultLook::paleWarm:
    case defaultLook::paleWarmLight:
        return theme->scheme.errorContainer.isValid() ? theme->scheme.errorContainer : theme->scheme.error;
    default:
        return color;
    }
}

QColor skinOnAccent(const AppearanceTheme *theme, const QColor &color)
{
    return theme && theme->applied ? theme->scheme.onPrimary : color;
}

QColor skinAccentBackground(const AppearanceTheme *theme)
{
    return theme && theme->applied ? theme->applied->accent : QColor::fromRgba(defaultLook::darkInk);
}

// -------------------------------------------------------------- controller

namespace {

QString microsSinceEpoch()
{
    using namespace std::chrono;
    return QString::number(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

} // namespace

AppearanceController::AppearanceController(const QString &folder, QObject *parent)
    : QObject(parent), _file(QDir(folder).filePath(fileName()))
{
}

// Leaves the file path empty, and that is what makes load() return at once and apply() skip the
// write, so the choice lasts only as long as the object.
AppearanceController::AppearanceController(MemoryTag, QObject *parent) : QObject(parent) {}

AppearanceController::~AppearanceController() = default;

std::unique_ptr<AppearanceController> AppearanceController::memory(QObject *parent)
{
    return std::unique_ptr<AppearanceController>(new AppearanceController(MemoryTag{}, parent));
}

QString AppearanceController::fileName() { return QStringLiteral("appearance-v1.json"); }

void AppearanceController::load()
{
    // The theme is set without emitting changed, so a root already attached would not restyle on
    // its own. Loading belongs before the root is built.
    if (_file.isEmpty())
        return;
    try {
        const std::optional<QByteArray> bytes = readFileNoLinks(_file, kMaxFileBytes);
        if (!bytes)
            return;
        const Json record = parseStrictJson(std::string_view(bytes->constData(), size_t(bytes->size())),
                                            size_t(kMaxFileBytes));
        // Only the schema and a known id matter: members a later version adds
        // must not cost the owner the palette.
        RecordReader reader(record);
        reader.integer("schema", 1, 1);
        const QString id = reader.text("theme", 64);
        // An unknown id is dropped without an error, and so is a missing or malformed file. The
        // previous theme stays, and the file itself is left untouched.
        if (appearancePaletteById(id))
            _theme = id;
    } catch (const std::exception &) {
        // Anything but a valid choice keeps the default look.
    }
}

// Throws when the write fails. apply() calls it before changing _theme, so a failed save leaves
// both the memory state and the look as they were.
void AppearanceController::writeChoice(const QString &id) const
{
    // A folder that cannot be made fails the write below with its own error.
    QDir().mkpath(QFileInfo(_file).absolutePath());
    const Json record = {{"schema", 1}, {"theme", id.toStdString()}};
    AtomicWriteOptions options;
    // Two processes sharing the data folder never write the same sibling.
    options.siblingSuffix = QStringLiteral(".%1.%2.tmp").arg(QString::number(::getpid()), microsSinceEpoch());
    writeFileAtomically(_file, QByteArray::fromStdString(record.dump()), options);
}

// The id is taken by value so that it lives in the coroutine frame, independent of the caller's
// string. As this is a coroutine, the exception for an unknown id reaches the caller at its
// co_await.
QCoro::Task<> AppearanceController::apply(QString id)
{
    if (!appearancePaletteById(id))
        throw FormatError(QStringLiteral("Неизвестная тема"));
    // The write is synchronous on the one loop, so calls are stored and put
    // in force in the order they were made; a failed one stops no later one.
    if (_disposed)
        co_return;
    if (!_file.isEmpty())
        writeChoice(id);
    if (_disposed)
        co_return;
    // Set before the signal, because receivers read the theme from the controller inside their
    // slots. Applying the current id again still writes the file and emits the signal.
    _theme = id;
    Q_EMIT changed();
}

void AppearanceController::dispose()
{
    // From here on apply() returns without writing or emitting, and current listeners are cut off.
    // An unknown id still throws, since that check comes first.
    _disposed = true;
    disconnect(this, &AppearanceController::changed, nullptr, nullptr);
}

// -------------------------------------------------------------- root

QEvent::Type appearanceChangeEventType()
{
    // Registered once and kept. A fresh registration on each call would return a new number, and
    // followers would not recognise the event that was sent.
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

AppearanceApp::AppearanceApp(AppearanceController *controller, QWidget *home, const AppearanceTheme &baseTheme,
                             const QString &title, QWidget *parent)
    : QWidget(parent), _base(baseTheme), _title(title)
{
    // Registration comes first because setHome() at the end already announces the theme, and
    // widgets inside the home look for this root while it does so.
    liveRoots().push_back(this);
    // Under a widget's own style sheet Qt stops handing the palette and font
    // down to its children unless told to; the root's must reach them all.
    QCoreApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles);
    SkinStyle::install();
    limitPaintThreads();
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The controller has to be attached before the home is set, since applying the theme reads the
    // chosen palette from it.
    attach(controller);
    setHome(home);
}

AppearanceApp::~AppearanceApp()
{
    // Child widgets are deleted later, in the QWidget destructor. With the root already off the
    // list, lookups they make on the way do not return a half-destroyed object.
    std::erase(liveRoots(), this);
    QObject::disconnect(_listening);
    // Only a controller created here is disposed of. One passed in belongs to the caller and keeps
    // working.
    if (_own)
        _own->dispose();
}

void AppearanceApp::attach(AppearanceController *controller)
{
    // Drops the link to the previous controller so that a later change there no longer restyles
    // this tree. Without a controller, a memory-only one takes its place, so controller() has one
    // to return.
    QObject::disconnect(_listening);
    if (!controller) {
        _own = AppearanceController::memory();
        controller = _own.get();
    }
    _controller = controller;
    _listening = connect(controller, &AppearanceController::changed, this, &AppearanceApp::rebuild);
}

void AppearanceApp::setController(AppearanceController *controller)
{
    // The same controller again changes nothing. Null does not stop here: it replaces the current
    // controller with a fresh one in memory, which has no chosen palette.
    if (controller && controller == _controller)
        return;
    // Moved out first because attach() may assign _own, which would destroy the old controller
    // while _controller still points at it. It stays alive until the replacement is in place.
    std::unique_ptr<AppearanceController> previous = std::move(_own);
    attach(controller);
    if (previous)
        previous->dispose();
    rebuild();
}

AppearanceController *AppearanceApp::controller() const { return _controller; }

void AppearanceApp::setHome(QWidget *home)
{
    // Also true when both are null, so a root built without a home still gets its theme applied
    // here.
    if (_home == home) {
        rebuild();
        return;
    }
    // The root owns its home and deletes the old one immediately, not later. Code running inside
    // the old home, such as a button's click handler, must therefore not call this directly.
    if (_home)
        delete _home.data();
    _home = home;
    if (home)
        layout()->addWidget(home);
    // A new home under an unchanged theme only needs to hear of it itself:
    // restyling the whole tree again costs more than building the screen.
    if (applyTheme() || !home)
        announce(this);
    else
        announce(home);
}

void AppearanceApp::setBaseTheme(const AppearanceTheme &baseTheme)
{
    _base = baseTheme;
    rebuild();
}

void AppearanceApp::setTitle(const QString &title)
{
    _title = title;
    rebuild();
}

void AppearanceApp::rebuild()
{
    // The announcement goes out even when the theme turned out equal. Followers that see an
    // unchanged generation skip their restyling, so in that case the tree is little more than
    // repainted.
    applyTheme();
    announce(this);
}

bool AppearanceApp::applyTheme()
{
    // Titles are set ahead of the comparison below, so a new title takes effect even when the
    // theme stays the same.
    setWindowTitle(_title);
    if (!isWindow() && window())
        window()->setWindowTitle(_title);
    const AppearancePalette *chosen = _controller ? _controller->palette() : nullptr;
    AppearanceTheme next = chosen ? appearanceTheme(*chosen, _base) : _base;
    // The flag makes the first call go through even if the result equals the initial member value;
    // otherwise the palette and font might not be installed at all.
    if (_applied && next == _theme)
        return false;
    _applied = true;
    _theme = std::move(next);
    // Followers compare this number to tell a real change from a repeated announcement, so it
    // moves only when the theme differs. Theme and skin are stored before setPalette() and
    // setFont(), whose change events reach widgets that may read them at once.
    ++_generation;
    _skin = _theme.skin();
    setPalette(_theme.palette());
    setFont(_theme.font());
    // Tool tips are windows of their own below no root.
    QPalette tips = QToolTip::palette();
    tips.setColor(QPalette::ToolTipBase, _theme.scheme.inverseSurface);
    tips.setColor(QPalette::ToolTipText, _theme.scheme.onInverseSurface);
    QToolTip::setPalette(tips);
    return true;
}

void AppearanceApp::announce(QWidget *scope)
{
    // Restyling may delete widgets on the way.
    QList<QPointer<QWidget>> widgets;
    // findChildren() returns descendants but not the widget itself, so a new home is added by
    // hand. The root is left out, as it has just been styled by applyTheme().
    if (scope != this)
        widgets << scope;
    for (QWidget *widget : scope->findChildren<QWidget *>())
        widgets << widget;
    for (const QPointer<QWidget> &widget : widgets) {
        if (!widget)
            continue;
        QEvent changeEvent(appearanceChangeEventType());
        QCoreApplication::sendEvent(widget, &changeEvent);
        // Checked again because the handler of the event may have deleted this very widget.
        if (widget)
            widget->update();
    }
    Q_EMIT themeChanged();
}

// Covers a root moved into another window after its title was set; until then applyTheme() had no
// outer window to name.
bool AppearanceApp::event(QEvent *event)
{
    // Embedded in the host's window, the title belongs to that window.
    if (event->type() == QEvent::ParentChange && !isWindow() && window())
        window()->setWindowTitle(_title);
    return QWidget::event(event);
}

AppearanceApp *appearanceRootOf(const QWidget *context)
{
    const std::vector<AppearanceApp *> &roots = liveRoots();
    if (roots.empty())
        return nullptr;
    // Begins with the widget itself and climbs, so the nearest of several nested roots wins. The
    // climb crosses window borders, so a dialog with a parent inside the tree finds the root too.
    // A null context gives null.
    for (const QWidget *w = context; w; w = w->parentWidget()) {
        for (AppearanceApp *root : roots) {
            if (root == w)
                return root;
        }
    }
    return nullptr;
}

AppearanceController *AppearanceScope::maybeOf(const QWidget *context)
{
    AppearanceApp *root = appearanceRootOf(context);
    return root ? root->controller() : nullptr;
}

const AppearanceTheme *appearanceThemeOf(const QWidget *context)
{
    // Points into the root, so the contents change in place when another theme is applied, and the
    // pointer must not be kept beyond the root's life.
    AppearanceApp *root = appearanceRootOf(context);
    return root ? &root->theme() : nullptr;
}

const AppearancePalette *appliedAppearance(const QWidget *context)
{
    const AppearanceTheme *theme = appearanceThemeOf(context);
    return theme ? theme->applied : nullptr;
}

// Climbs the parents on each call. Code needing several colours can fetch the theme once and use
// the overload that takes it.
QColor skinColor(const QWidget *context, const QColor &color) { return skinColor(appearanceThemeOf(context), color); }

QColor skinOnAccent(const QWidget *context, const QColor &color)
{
    return skinOnAccent(appearanceThemeOf(context), color);
}

QColor skinAccentBackground(const QWidget *context) { return skinAccentBackground(appearanceThemeOf(context)); }

// -------------------------------------------------------------- followers

namespace {

class AppearanceFollower : public QObject {
public:
    AppearanceFollower(QWidget *widget, std::function<void()> restyle, FirstRestyle first)
        : QObject(widget), _widget(widget), _restyle(std::move(restyle))
    {
        // The widget is also the parent of this object, so the filter and its callback go away
        // together with it.
        widget->installEventFilter(this);
        // Records the current root and generation even when no first restyle is asked for, so the
        // next event carrying the same theme does not trigger one.
        takeTheme();
        if (first == FirstRestyle::Now)
            _restyle();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == _widget) {
            const QEvent::Type type = event->type();
            // A parent change is sent just to the widget that was moved, not to its descendants.
            // The show event covers those, as well as widgets built before they had a root.
            if (type == appearanceChangeEventType() || type == QEvent::ParentChange || type == QEvent::Show) {
                if (takeTheme())
                    _restyle();
            }
        }
        // The event is observed and not consumed, so the widget still handles it normally.
        return false;
    }

private:
    // Notes the root and its theme generation now in force; true when either changed.
    bool takeTheme()
    {
        // Two roots can have the same generation number, so both values are compared. Having no
        // root counts as generation 0.
        AppearanceApp *root = appearanceRootOf(_widget);
        const quint64 generation = root ? root->generation() : 0;
        if (root == _root && generation == _generation)
            return false;
        _root = root;
        _generation = generation;
        return true;
    }

    QWidget *_widget;
    std::function<void()> _restyle;
    QPointer<AppearanceApp> _root;
    quint64 _generation = 0;
};

} // namespace

void followAppearance(QWidget *widget, std::function<void()> restyle, FirstRestyle first)
{
    // Not stored, because the widget owns the follower. Whatever the callback captures must live
    // as long as the widget does.
    new AppearanceFollower(widget, std::move(restyle), first);
}

void fitDialogToTitle(QWidget *dialog)
{
    // Room for the frame's buttons and padding around the title text.
    constexpr int kFrameAllowance = 160;
    constexpr int kNarrowest = 420;
    constexpr int kMargin = 20;
    QString shown = dialog->windowTitle();
    const QString program = QGuiApplication::applicationDisplayName();
    // Some platforms append the program's display name to window titles, so its width is counted
    // unless the title already contains it.
    if (!program.isEmpty() && !shown.contains(program))
        shown += QStringLiteral(" \u2014 ") + program;
    QFont bold = dialog->font();
    bold.setBold(true);
    // Measured in bold so that a title bar using a heavier font still has enough room.
    const int titleWidth = QFontMetrics(bold).horizontalAdvance(shown) + kFrameAllowance;
    const QScreen *screen = dialog->screen();
    const int widest = screen ? screen->availableGeometry().width() - 2 * kMargin : titleWidth;
    // A title 300 wide needs 460 and gets it on an ordinary screen. One 800 wide needs 960, but a
    // screen 600 wide limits it to 560. On a screen 400 wide the lower bound of 420 still holds.
    dialog->setMinimumWidth(std::min(std::max(kNarrowest, titleWidth), std::max(kNarrowest, widest)));
    // Affects only a layout that is already installed, so the dialog should have its layout before
    // this is called.
    if (QLayout *layout = dialog->layout()) {
        layout->setContentsMargins(kMargin, 16, kMargin, 16);
        layout->setSpacing(10);
    }
}

} // namespace quillon
