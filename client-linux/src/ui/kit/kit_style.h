#pragma once

// The kit components' style sheet for one theme: sizes, type, and the colours the components
// take by state (tones, hover, focus, pressed, disabled). Installed with the theme's own sheet
// by `ThemeProvider`.

#include <string>

#include "theme/theme.h"

namespace tovira {

std::string kitCss(const TOVIRATheme& theme);

// Fixed state colours shared by every view.
inline constexpr theme::Argb kDangerColor = 0xFFEF4444;
inline constexpr theme::Argb kWarningColor = 0xFFD97706;
inline constexpr theme::Argb kSuccessColor = 0xFF16A34A;
inline constexpr theme::Argb kRunningColor = 0xFF2563EB;

} // namespace tovira
