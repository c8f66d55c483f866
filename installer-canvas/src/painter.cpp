/*
 * Paints hooked push buttons at the prepaint stage of their parent's custom-draw notification.
 * dispatch_custom_draw filters the notification, and paint_push_button takes its colours from
 * button_look. It then draws the background, the rounded border and the caption on the
 * notification's DC, and restores the DC afterwards. Any refusal returns false, so the system
 * draws the button itself.
 */
#include "painter.hpp"

#include <commctrl.h>

#include "button_look.hpp"
#include "targets.hpp"

namespace canvas {

namespace {

constexpr int kCaptionUnits = 256;

COLORREF colour_of(rgb c) {
    return RGB(c.r, c.g, c.b);
}

bool high_contrast_on() {
    HIGHCONTRASTW settings{};
    settings.cbSize = sizeof(settings);
    if (!SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(settings), &settings, 0)) {
        return false;
    }
    return (settings.dwFlags & HCF_HIGHCONTRASTON) != 0;
}

// Returns 0 to leave drawing to the system, either under high contrast or when the DC state cannot
// be saved; it returns 1 once the button is drawn.
int paint_push_button(const NMCUSTOMDRAW& record, HWND owner) {
    if (high_contrast_on()) {
        return 0;
    }
    const HWND button = record.hdr.hwndFrom;
    const bool primary = GetDlgItem(owner, 1) == button;
    const auto ui_state = static_cast<std::uint32_t>(SendMessageW(button, WM_QUERYUISTATE, 0, 0));
    const button_state state =
        read_button_state(primary, IsWindowEnabled(button) != FALSE,
                          static_cast<std::uint32_t>(record.uItemState), ui_state);
    const button_look look = choose_button_look(state);

    const HDC dc = record.hdc;
    // SaveDC and RestoreDC bracket every brush, pen, font and colour change, so the DC goes back
    // as it came.
    const int saved = SaveDC(dc);
    if (saved == 0) {
        return 0;
    }
    const int s = display_scale(GetDeviceCaps(dc, LOGPIXELSX));
    SelectObject(dc, GetStockObject(DC_BRUSH));
    SelectObject(dc, GetStockObject(DC_PEN));

    RECT area = record.rc;
    SetDCBrushColor(dc, colour_of(kButtonBackground));
    FillRect(dc, &area, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));

    SetDCBrushColor(dc, colour_of(look.fill));
    SetDCPenColor(dc, colour_of(look.border));
    // The corner size follows the scale: at 144 dpi s is 2, so the border's corners are 12 and the
    // inner outline sits 2 pixels in with corners of 8.
    RoundRect(dc, area.left, area.top, area.right, area.bottom, 6 * s, 6 * s);
    if (look.inner_outline) {
        RoundRect(dc, area.left + s, area.top + s, area.right - s, area.bottom - s, 4 * s, 4 * s);
    }

    const auto font = reinterpret_cast<HFONT>(SendMessageW(button, WM_GETFONT, 0, 0));
    if (font != nullptr) {
        SelectObject(dc, font);
    }
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, colour_of(look.text));

    wchar_t caption[kCaptionUnits] = {};
    // Captions longer than 255 code units are cut.
    GetWindowTextW(button, caption, kCaptionUnits);
    const auto ex_style = static_cast<std::uint32_t>(GetWindowLongW(button, GWL_EXSTYLE));
    DrawTextW(dc, caption, -1, &area, caption_flags(ui_state, ex_style));

    RestoreDC(dc, saved);
    return 1;
}

}  // namespace

// Only a registered push-button target whose parent is the hooked window is drawn, and only at
// CDDS_PREPAINT. CDRF_SKIPDEFAULT then stops the control from drawing over it.
bool dispatch_custom_draw(HWND hooked, LPARAM lparam, HWND owner, LRESULT* answer) {
    const auto* header = reinterpret_cast<const NMHDR*>(lparam);
    const target_entry* entry = find_target(header->hwndFrom);
    if (entry == nullptr || header->code != static_cast<UINT>(NM_CUSTOMDRAW) ||
        entry->kind != kKindPushButton || GetParent(header->hwndFrom) != hooked) {
        return false;
    }
    const auto* record = reinterpret_cast<const NMCUSTOMDRAW*>(lparam);
    if (record->dwDrawStage != CDDS_PREPAINT) {
        return false;
    }
    if (paint_push_button(*record, owner) == 0) {
        return false;
    }
    *answer = CDRF_SKIPDEFAULT;
    return true;
}

}  // namespace canvas
