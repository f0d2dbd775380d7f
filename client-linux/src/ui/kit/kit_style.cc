/*
 * Turns one theme into a GTK style sheet held in a single string. Small helpers convert packed
 * colours to CSS text, and the builder appends rule after rule, choosing some opacities and
 * colours by brightness. Nothing is kept between calls, so a changed theme needs a fresh string.
 * The order of the rules matters: where two selectors weigh the same, the later one wins, and
 * several hover, pressed, selected and disabled looks rest on that. Other rules win by carrying
 * more classes or elements than the broad label rules.
 */
#include "ui/kit/kit_style.h"

#include <cstdio>

namespace tovira {

namespace {

using theme::Argb;

// Splits the packed value by shifts: 0xFFEF4444 gives red 239, green 68 and blue 68. The top byte
// is not read, so opacity comes from `alpha` alone, and a colour meant to be translucent must pass
// it.
std::string rgba(Argb color, double alpha = 1.0) {
  char text[48];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.3f)", (color >> 16) & 0xFFu,
                (color >> 8) & 0xFFu, color & 0xFFu, alpha);
  return text;
}

// A gradient between two equal colours is a flat tint. It is written as an image because CSS
// paints background images over the background colour, so a state can tint a control without
// restating its base colour.
std::string layer(Argb color, double alpha) {
  const std::string c = rgba(color, alpha);
  return "linear-gradient(" + c + "," + c + ")";
}

// Each field holds finished CSS text rather than a colour value. `hovered` and `pressed` must
// match `over`: a layer is valid only as a background image, a plain colour only as a background
// colour.
struct ToneColors {
  std::string text;
  std::string background;
  std::string hovered; // a layer over the background, or a replacing colour
  std::string pressed;
  bool over;            // whether hovered/pressed are layers over the background
  std::string disabled; // the background with its opacity set to 0.42
};

} // namespace

std::string kitCss(const TOVIRATheme& theme) {
  const ColorScheme& s = theme.scheme;
  const bool dark = theme.brightness == Brightness::dark;
  // The dark value comes first and the light one second at each call; swapping them still compiles
  // and only shows up as wrong opacities.
  auto pick = [dark](double darkValue, double lightValue) { return dark ? darkValue : lightValue; };
  const Argb muted = s.onSurfaceVariant;
  const std::string primary = rgba(s.primary);
  std::string css;
  // Appends to `css` through a reference, so the order of the calls below is the order of the
  // cascade.
  auto add = [&css](const std::string& text) { css += text + "\n"; };

  // Shared resets: the kit's controls draw their own look, not the desktop theme's.
  add(".mono-control, .mono-control:hover, .mono-control:active, .mono-control:focus {"
      " background-image: none; box-shadow: none; text-shadow: none; -gtk-icon-shadow: none;"
      " transition: none;"
      " border-style: solid; }");
  // The reset above removes shadows, so focus needs a mark of its own. An outline takes no room in
  // the layout, so gaining focus does not resize the control.
  add(".mono-control:focus { outline: 2px solid " + rgba(s.primary, 0.75) +
      "; outline-offset: 1px; }");

  // MonoActionButton by tone.
  add("button.mono-action { min-height: 30px; min-width: 0; padding: 5px 10px;"
      " border-radius: 8px; border: none; font-size: 12px; font-weight: 800; }");
  add("button.mono-action image { }");
  // The entries pair with `toneNames` by index. Neutral and primary keep their background and lay
  // a tint over it. Danger and warning already are thin tints, so their states raise the opacity
  // of the same colour instead: danger in the dark theme goes from 0.16 to 0.24 on hover and 0.3
  // when pressed.
  const ToneColors tones[] = {
      {rgba(muted), rgba(s.surfaceContainerHighest, pick(0.72, 0.92)),
       layer(s.onSurface, pick(0.08, 0.06)), layer(s.onSurface, pick(0.12, 0.09)), true,
       rgba(s.surfaceContainerHighest, 0.42)},
      {rgba(s.onPrimary), rgba(s.primary), layer(s.onPrimary, 0.1), layer(s.onPrimary, 0.18), true,
       rgba(s.primary, 0.42)},
      {rgba(kDangerColor), rgba(kDangerColor, pick(0.16, 0.08)),
       rgba(kDangerColor, pick(0.24, 0.14)), rgba(kDangerColor, pick(0.3, 0.18)), false,
       rgba(kDangerColor, 0.42)},
      {rgba(kWarningColor), rgba(kWarningColor, pick(0.16, 0.10)),
       rgba(kWarningColor, pick(0.24, 0.16)), rgba(kWarningColor, pick(0.3, 0.2)), false,
       rgba(kWarningColor, 0.42)},
  };
  // Each name becomes the end of a `tone-` class, so it must match the class the button is given.
  // A new tone needs an entry here, one at the same place in `tones`, and a larger loop bound.
  const char* toneNames[] = {"neutral", "primary", "danger", "warning"};
  for (int i = 0; i < 4; ++i) {
    const ToneColors& t = tones[i];
    const std::string sel = std::string("button.mono-action.tone-") + toneNames[i];
    add(sel + " { background-color: " + t.background + "; color: " + t.text + "; }");
    // Labels and images are coloured directly because a colour inherited from the button would
    // lose to any rule that matches the label itself, such as `.mono-page label` below.
    add(sel + " label, " + sel + " image { color: " + t.text + "; }");
    // A layer goes into `background-image` and leaves the resting colour showing through it; a
    // replacing colour must overwrite `background-color`, or the two tints would add up.
    const std::string property = t.over ? "background-image" : "background-color";
    add(sel + ":hover, " + sel + ":focus { " + property + ": " + t.hovered + "; }");
    // Weighs the same as the hover and focus rule, so it must follow it: a button pressed under
    // the pointer matches both and should look pressed.
    add(sel + ":active, " + sel + ":checked { " + property + ": " + t.pressed + "; }");
    // Comes after the state rules so that it wins at equal weight. Clearing the image matters for
    // a button that is both checked and disabled, which would otherwise keep its pressed layer.
    // The 0.42 replaces the tone's own opacity and is not multiplied with it.
    add(sel + ":disabled { background-image: none; background-color: " + t.disabled + "; }");
    // The `:disabled` part makes this heavier than the tone's plain label rule, so the greyed text
    // wins in each tone.
    add(sel + ":disabled label, " + sel + ":disabled image { color: " + rgba(muted, 0.45) + "; }");
  }

  // MonoIconButton and the head's square buttons.
  add("button.mono-icon-button { min-width: 36px; min-height: 36px; padding: 0;"
      " border-radius: 9px; border: 1px solid " +
      rgba(s.outline) + "; background-color: " + rgba(s.surface) + "; }");
  // Tints over the surface colour set in the rule above, which stays in force because only the
  // image changes.
  add("button.mono-icon-button:hover { background-image: " + layer(s.onSurface, 0.04) + "; }");
  add("button.mono-icon-button image { color: " + rgba(s.onSurface) + "; }");

  // MonoTag, MonoProgressBar, MonoKpiCard.
  add(".mono-tag { border-radius: 999px; padding: 3px 7px; font-size: 11px; font-weight: 900; }");
  add(".mono-progress-track { border-radius: 999px; padding: 1px; border: 1px solid " +
      rgba(s.outline, pick(0.72, 0.58)) + "; background-color: " + rgba(s.surfaceContainerHighest) +
      "; background-image: " + layer(s.onSurface, pick(0.08, 0.035)) + "; }");
  add(".mono-kpi { padding: 18px; border-radius: 10px; border: 1px solid " + rgba(s.outline) +
      "; background-color: " + rgba(s.surface) + "; }");
  // The tint lies over the surface colour from the base rule. The shadow has no offset or blur and
  // a 1px spread, so it draws a second, fainter ring outside the border without changing the
  // card's size.
  add(".mono-kpi.warning { border-color: " + rgba(kWarningColor) + "; background-image: " +
      layer(kWarningColor, 0.08) + "; box-shadow: 0 0 0 1px " + rgba(kWarningColor, 0.24) + "; }");
  // Two classes outweigh the one class and one element of `.mono-page label`, so these text
  // colours hold inside a page although that rule comes later.
  add(".mono-kpi .kpi-label { font-size: 13px; font-weight: 800; color: " + rgba(muted) + "; }");
  add(".mono-kpi .kpi-value { font-size: 28px; font-weight: 900; color: " + rgba(s.onSurface) +
      "; }");
  // The third class outweighs the plain value rule. The figure takes the danger colour while the
  // card's border and tint keep the warning colour.
  add(".mono-kpi.warning .kpi-value { color: " + rgba(kDangerColor) + "; }");
  add(".mono-kpi .kpi-caption { font-size: 12px; font-weight: 700; color: " + rgba(muted) + "; }");

  // StatusBadge.
  add("button.mono-status-badge { border-radius: 999px; padding: 5px 12px; font-size: 13px;"
      " font-weight: 800; border: 1px solid " +
      rgba(s.outline) + "; background-color: " + rgba(s.surfaceContainerHighest) + "; }");
  add("button.mono-status-badge label, button.mono-status-badge image { color: " + rgba(muted) +
      "; }");
  // The pale green chip is for light surfaces; on a dark bar it would glare as the one light
  // patch, so there the same green is laid thinly over the bar instead.
  add("button.mono-status-badge.connected { background-color: " +
      (dark ? rgba(0xFF34C759, 0.14) : rgba(0xFFE3F8EA)) +
      "; border-color: " + (dark ? rgba(0xFF34C759, 0.32) : rgba(0xFFBFEFCF)) + "; }");
  // The extra class beats the muted label rule above. The green is the same in both themes; only
  // the chip behind it changes.
  add("button.mono-status-badge.connected label, button.mono-status-badge.connected image {"
      " color: " +
      rgba(0xFF34C759) + "; }");

  // CardPanel and the page frame.
  add("window.mono-window { background-color: " + rgba(theme.palette.pageBackground) + "; }");
  add(".mono-page { background-color: " + rgba(theme.palette.pageBackground) + "; }");
  add(".mono-card { background-color: " + rgba(s.surface) + "; border: 1px solid " +
      rgba(s.outline) + "; border-radius: 10px; padding: 20px; }");
  add(".mono-card .card-title { font-size: 16px; font-weight: 800; color: " + rgba(s.onSurface) +
      "; }");
  // The default for labels at any depth inside a page. A more specific look needs a heavier
  // selector, which is why many rules below name a parent or repeat `.mono-page label` before
  // their own class.
  add(".mono-page label { color: " + rgba(s.onSurface) + "; }");
  add(".mono-page label.muted, .mono-head label.muted { color: " + rgba(muted) + "; }");
  add("button.mono-refresh { min-width: 24px; min-height: 24px; padding: 0; border: none;"
      " border-radius: 6px; background-color: transparent; }");
  add("button.mono-refresh image { color: " + rgba(muted) + "; }");
  add("button.mono-refresh:hover, button.mono-refresh:focus { background-color: " +
      rgba(s.primary, 0.08) + "; }");
  // The `refreshing` class keeps the icon in the primary colour while it is set, even with the
  // pointer and focus elsewhere.
  add("button.mono-refresh:hover image, button.mono-refresh:focus image,"
      " button.mono-refresh.refreshing image { color: " +
      primary + "; }");

  // MonoSegmented.
  add(".mono-segmented { padding: 3px; border-radius: 10px; background-color: " +
      rgba(s.surfaceContainerHighest) + "; }");
  // The dense track uses fixed greys picked by brightness, so it does not follow the scheme's
  // container colour as the normal track does.
  add(".mono-segmented.dense { background-color: " + rgba(dark ? 0xFF1C1C20 : 0xFFF0F0F2) + "; }");
  // The transparent border holds its 1px from the start, so a border colour could change without
  // moving the label.
  add("button.mono-segment { padding: 7px 14px; border-radius: 999px; border: 1px solid"
      " transparent; background-color: transparent; font-size: 13px; font-weight: 800; }");
  add(".mono-segmented button.mono-segment.narrow { padding-left: 8px; padding-right: 8px; }");
  add("button.mono-segment label { color: " + rgba(s.onSurface) + "; }");
  add(".mono-segmented.dense button.mono-segment { padding: 5px 14px; border-radius: 7px;"
      " font-size: 12px; font-weight: 600; }");
  // Carries the `dense` scope and so outweighs the plain segment label rule. The hover and
  // selected rules below need that scope too, or dense labels would stay muted.
  add(".mono-segmented.dense button.mono-segment label { color: " + rgba(muted) + "; }");
  add(".mono-segmented.dense button.mono-segment:hover, .mono-segmented.dense"
      " button.mono-segment:focus { background-color: " +
      rgba(s.surface, 0.76) + "; }");
  add(".mono-segmented.dense button.mono-segment:hover label, .mono-segmented.dense"
      " button.mono-segment:focus label { color: " +
      rgba(s.onSurface) + "; }");
  // The second selector weighs the same as the dense hover and focus rule and wins by coming
  // later, so a selected segment keeps its full surface colour under the pointer. Moving this
  // block above the hover rules would break that.
  add("button.mono-segment.selected, .mono-segmented.dense button.mono-segment.selected {"
      " background-color: " +
      rgba(s.surface) + "; box-shadow: 0 4px 6px rgba(0,0,0,0.08); }");
  // Needs its dense form for the same reason: without it the dense muted and hover label colours
  // would win over the primary one.
  add("button.mono-segment.selected label, .mono-segmented.dense button.mono-segment.selected"
      " label { color: " +
      primary + "; }");

  // Settings rows.
  add(".mono-settings-line { padding: 16px 0; border-bottom: 1px solid " + rgba(s.outline) + "; }");
  add(".mono-settings-line .line-title { font-weight: 800; color: " + rgba(s.onSurface) + "; }");
  add(".mono-settings-line .line-description { font-size: 12px; font-weight: 600; color: " +
      rgba(muted) + "; }");
  // The added class outweighs the muted description colour, so switching `error` on or off is
  // enough to recolour the line.
  add(".mono-settings-line .line-description.error { color: " + rgba(kDangerColor) + "; }");
  add("button.mono-setting-value { min-height: 40px; padding: 0 8px; border: none;"
      " background-color: transparent; }");
  add("button.mono-setting-value label, button.mono-setting-value image { color: " + primary +
      "; }");
  add("button.mono-setting-value:hover { background-color: " + rgba(s.primary, 0.06) + "; }");

  // The background image and shadow are cleared because a desktop theme may draw the entry with
  // them, which would cover the surface colour or add a second edge.
  add("entry.mono-field { background-color: " + rgba(s.surface) +
      "; background-image: none;"
      " color: " +
      rgba(s.onSurface) + "; padding: 6px 10px; border: 1px solid " + rgba(s.outline) +
      "; border-radius: 8px; box-shadow: none; }");
  // Only the colour changes; the border stays 1px wide, so focusing a field does not shift its
  // text.
  add("entry.mono-field:focus { border-color: " + primary + "; }");

  // The head: navigation bar and page bar.
  add(".mono-head { background-color: " + rgba(s.surface) + "; border-bottom: 1px solid " +
      rgba(s.outline) + "; }");
  add(".mono-top-nav { min-height: 68px; padding: 0 20px; }");
  add(".mono-top-bar { min-height: 64px; padding: 0 24px; }");
  add(".mono-brand-word { font-size: 16px; font-weight: 800; color: " + rgba(s.onSurface) + "; }");
  // The minimum height equals that of `.mono-top-nav`, so the button fills the bar from top to
  // bottom. Change the two together.
  add("button.mono-nav-button { min-height: 68px; padding: 0 10px; border-radius: 8px;"
      " border: none; background-color: transparent; }");
  add("button.mono-nav-button .nav-label { font-size: 17px; font-weight: 800; color: " +
      rgba(muted) + "; }");
  add("button.mono-nav-button image { color: " + rgba(muted) + "; }");
  add("button.mono-nav-button:hover, button.mono-nav-button:focus { background-color: " +
      rgba(s.primary, 0.06) + "; }");
  // Same weight as the hover and focus rule, and later, so the selected page keeps its 0.1 tint
  // when the pointer is over it instead of dropping to 0.06.
  add("button.mono-nav-button.selected { background-color: " + rgba(s.primary, 0.1) + "; }");
  add("button.mono-nav-button.selected image, button.mono-nav-button:hover image,"
      " button.mono-nav-button:focus image { color: " +
      primary + "; }");
  // The caption goes to the normal text colour while the icon goes to the primary one, so the two
  // need separate rules.
  add("button.mono-nav-button.selected .nav-label, button.mono-nav-button:hover .nav-label,"
      " button.mono-nav-button:focus .nav-label { color: " +
      rgba(s.onSurface) + "; }");
  // The line takes its 2px even when transparent, so selecting a page only colours it and nothing
  // in the button moves.
  add(".mono-nav-underline { min-height: 2px; background-color: transparent; }");
  add("button.mono-nav-button.selected .mono-nav-underline { background-color: " + primary + "; }");
  // The radius is half the minimum height, 21 of 42, which rounds the ends fully; a new height
  // needs a new radius. The avatar below does the same with 16 of 32.
  add("button.mono-profile { min-height: 42px; padding: 0 6px; border-radius: 21px; border: none;"
      " background-color: transparent; }");
  add("button.mono-profile:hover, button.mono-profile:focus { background-color: " +
      rgba(s.onSurface, 0.05) + "; }");
  add(".mono-avatar { min-width: 32px; min-height: 32px; border-radius: 16px; background-color: " +
      primary + "; color: #FFFFFF; font-weight: 800; }");
  add("button.mono-profile .profile-name { font-weight: 700; color: " + rgba(muted) + "; }");
  add(".mono-page-title { font-size: 22px; font-weight: 800; color: " + rgba(s.onSurface) + "; }");
  add(".mono-page-icon { color: " + primary + "; }");
  // The border has the surface colour of the head, so it reads as a gap that separates the badge
  // from whatever it overlaps.
  add(".mono-unread-badge { min-height: 14px; min-width: 10px; padding: 0 2px;"
      " border-radius: 999px; background-color: " +
      primary + "; border: 2px solid " + rgba(s.surface) +
      "; color: #FFFFFF; font-size: 10px; font-weight: 900; }");
  add("menu.mono-menu menuitem { min-height: 48px; padding: 0 14px; }");
  add("menu.mono-menu menuitem label { font-weight: 600; }");
  add("menu.mono-menu menuitem.current label { font-weight: 800; }");
  add("menu.mono-menu menuitem image { color: " + rgba(muted) + "; }");
  add("menu.mono-menu menuitem.current image { color: " + primary + "; }");

  // MonoToast: colours by tone and theme.
  const Argb success = dark ? 0xFF34D07F : 0xFF15A45A;
  const Argb warning = dark ? 0xFFE0A23A : 0xFFC2790B;
  const Argb error = dark ? 0xFFF06A6A : 0xFFDC3B3B;
  // The border names no colour here, so it would follow the text colour; the tone rules below,
  // with one class more, supply it.
  add(".mono-toast { background-color: " + rgba(s.surface) +
      "; border-radius: 12px;"
      " padding: 12px 16px; border: 1px solid; box-shadow: 0 10px 24px " +
      rgba(0xFF000000, pick(0.32, 0.16)) + "; }");
  add(".mono-toast .mono-toast-message { font-size: 14px; font-weight: 600; }");
  add("button.mono-toast-action { padding: 2px 6px; min-height: 0; border: none;"
      " background-image: none; background-color: transparent; box-shadow: none; }");
  add("button.mono-toast-action label { font-weight: 900; }");
  // The tone's text is darker than its border on the light surface: the border colours read
  // about 3.3:1 there, under the 4.5:1 that body text needs.
  struct ToastTone {
    const char* name;
    Argb border;
    Argb text;
  };
  // The names must equal those returned by `toastToneName`, since the toast builds its `tone-`
  // class from them. In the dark theme text and border share one colour, and info takes the normal
  // text colour in both themes.
  const ToastTone toastTones[] = {{"success", success, dark ? success : 0xFF0F7A43},
                                  {"warning", warning, dark ? warning : 0xFF8F5400},
                                  {"error", error, dark ? error : 0xFFB42318},
                                  {"info", s.onSurface, s.onSurface}};
  for (const auto& tone : toastTones) {
    const std::string sel = std::string(".mono-toast.tone-") + tone.name;
    // The border is drawn at 0.52 opacity while the text below stays opaque.
    add(sel + " { border-color: " + rgba(tone.border, 0.52) + "; }");
    add(sel + " label { color: " + rgba(tone.text) + "; }");
  }

  // The account page and its dialogs: field labels, the card's messages, the filled, outlined
  // and text buttons, the invite code chip and the rows of the two cards.
  for (const char* scope : {".mono-page", ".mono-dialog"}) {
    // Repeating the rules under each scope gives them two classes, which outweighs both
    // `.mono-page label` and `.mono-dialog label`. With the account class alone, those broad rules
    // would win.
    const std::string at = scope;
    add(at + " label.account-field-label { font-size: 13px; font-weight: 700; color: " +
        rgba(s.onSurface) + "; }");
    add(at + " label.account-error { font-weight: 700; color: " + rgba(kDangerColor) + "; }");
    add(at + " label.account-strong-muted { font-weight: 700; color: " + rgba(muted) + "; }");
    add(at + " label.account-small-muted { font-size: 12px; font-weight: 700; color: " +
        rgba(muted) + "; }");
    add(at + " label.account-row-title { font-size: 13px; font-weight: 700; color: " +
        rgba(s.onSurface) + "; }");
    add(at + " label.account-link-text { font-weight: 800; color: " + primary + "; }");
  }
  // Comes after the scoped account rules but does not undo them, because it has one class fewer.
  add(".mono-dialog label { color: " + rgba(s.onSurface) + "; }");
  add("button.account-filled, button.account-danger-filled { min-height: 40px; padding: 0 18px;"
      " border-radius: 8px; border: none; background-image: none; box-shadow: none;"
      " text-shadow: none; font-weight: 800; }");
  add("button.account-filled { background-color: " + primary + "; }");
  // The button element in the selector makes it outweigh the broad page and dialog label rules,
  // which would otherwise put normal text colour on the filled background.
  add("button.account-filled label { color: " + rgba(s.onPrimary) + "; }");
  add("button.account-filled:hover, button.account-filled:focus { background-image: " +
      layer(s.onPrimary, 0.1) + "; }");
  add("button.account-filled:disabled { background-color: " + rgba(s.primary, 0.42) + "; }");
  add("button.account-danger-filled { background-color: " + rgba(kDangerColor) + "; }");
  // White is fixed here rather than taken from `onPrimary`, because the danger background does not
  // change with the scheme either.
  add("button.account-danger-filled label, button.account-danger-filled image { color: " +
      rgba(0xFFFFFFFF) + "; }");
  add("button.account-danger-filled:disabled { background-color: " + rgba(kDangerColor, 0.42) +
      "; }");
  add("button.account-outlined { min-height: 34px; padding: 4px 12px; border-radius: 8px;"
      " background-image: none; box-shadow: none; text-shadow: none; background-color: " +
      rgba(s.surface) + "; border: 1px solid " + rgba(s.outline) + "; }");
  add("button.account-outlined label, button.account-outlined image { color: " + rgba(s.onSurface) +
      "; font-weight: 700; }");
  add("button.account-outlined:hover, button.account-outlined:focus { background-image: " +
      layer(s.primary, 0.06) + "; }");
  // Only the text and icon fade; the border and background stay, so a disabled button keeps its
  // outline.
  add("button.account-outlined:disabled label, button.account-outlined:disabled image { color: " +
      rgba(muted, 0.5) + "; }");
  add("button.account-link { padding: 2px 6px; border: none; background-image: none;"
      " background-color: transparent; box-shadow: none; text-shadow: none; }");
  add("button.account-link label, button.account-link image { color: " + primary +
      "; font-weight: 800; }");
  add("button.account-link:disabled label, button.account-link:disabled image { color: " +
      rgba(muted, 0.5) + "; }");
  add("button.account-code-chip { padding: 4px 10px; border-radius: 8px; border: none;"
      " background-image: none; box-shadow: none; background-color: " +
      rgba(s.primary, 0.1) + "; }");
  add("button.account-code-chip image { color: " + primary + "; }");
  // The `.mono-page` prefix is needed to beat the page's label rule, so the code text has this
  // look only inside a page.
  add(".mono-page label.account-code-text { font-family: monospace; font-weight: 800;"
      " letter-spacing: 1px; color: " +
      rgba(s.onSurface) + "; }");
  // A faint tint of the text colour darkens a light card and lightens a dark one, so one opacity
  // serves both themes.
  add(".account-row { padding: 10px 12px; border-radius: 8px; background-color: " +
      rgba(s.onSurface, 0.035) + "; }");
  add(".account-empty { padding: 18px; border-radius: 9px; background-color: " + rgba(muted, 0.06) +
      "; }");
  add(".mono-page label.account-empty-text { font-size: 12px; font-weight: 600; color: " +
      rgba(muted) + "; }");
  add(".mono-page label.account-email { font-size: 18px; font-weight: 900; color: " +
      rgba(s.onSurface) + "; }");
  add(".mono-page label.account-headline { font-size: 23px; font-weight: 900; color: " +
      rgba(s.onSurface) + "; }");
  add(".mono-page label.account-amount { font-size: 12px; font-weight: 600; color: " +
      rgba(s.onSurface) + "; }");
  // Written as a literal that equals `kSuccessColor`; changing that constant does not change this
  // rule.
  add(".account-available { color: " + rgba(0xFF16A34A) + "; }");
  add(".account-primary-icon { color: " + primary + "; }");

  // NotificationsPanel.
  add(".mono-dialog { background-color: " + rgba(s.surface) +
      "; border-radius: 10px;"
      " border: 1px solid " +
      rgba(s.outline) + "; padding: 22px; }");
  // Two classes again, so the dialog's texts outweigh the `.mono-dialog label` default.
  add(".mono-dialog .dialog-title { font-size: 20px; font-weight: 800; color: " +
      rgba(s.onSurface) + "; }");
  add(".mono-dialog .dialog-icon { color: " + primary + "; }");
  add(".mono-dialog .empty-text { font-weight: 700; color: " + rgba(muted) + "; }");
  add(".mono-notification-row { padding: 14px 0; }");
  add(".mono-notification-row .row-title { font-size: 14px; font-weight: 800; color: " +
      rgba(s.onSurface) + "; }");
  add(".mono-notification-row .row-time { font-size: 12px; font-weight: 700; color: " +
      rgba(muted) + "; }");
  add(".mono-notification-row .row-content { font-size: 13px; color: " + rgba(muted) + "; }");
  // A radius of 4 on an 8px minimum makes a circle. The `unread` class in the next rule outweighs
  // this colour, so marking as read only means removing that class.
  add(".mono-dot { min-width: 8px; min-height: 8px; border-radius: 4px; background-color: " +
      rgba(s.outlineVariant) + "; }");
  add(".mono-dot.unread { background-color: " + primary + "; }");
  add(".mono-divider { min-height: 1px; background-color: " + rgba(s.outline) + "; }");
  return css;
}

} // namespace tovira
