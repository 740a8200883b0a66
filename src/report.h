// The report window, "Oynatma raporu": the last playback's account as a timeline strip with a
// scale of seconds, a list of its steps and, for a step whose spot was read, the pictures
// "Kayıtta" and "Şimdi". It reads the account again on a timer while open, so that it fills as a
// playback goes. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "account.h"
#include "win32.h"

namespace dubrik {

// The report window reads the account again on this while it is open, to fill as it goes.
inline constexpr uintptr_t timerReport = 4;
inline constexpr UINT reportRefreshMs = 250;

// The report window, null while closed; its list.
extern HWND hwndReport;
extern HWND hwndReportList;
// Opens the window at the DPI of the main window's screen, or brings it forward.
void openReport(uint32_t systemDpi);
// Reads the account again and refills the report window when it changed.
void refreshReport();
// Selects a step of the report (its row, its span and its pictures), as a click on either does.
void selectReportStep(size_t step);
LRESULT DUBRIK_WINAPI reportProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The scale under the strip: a mark every few seconds of the playback, at the pixel where that
// moment lies on the strip, labelled with its time from the playback's start.
struct StripTick {
    int32_t X = 0;
    std::string Label;
};
std::vector<StripTick> stripTicks(const Account& a, int32_t width, int32_t minSpacing);

}  // namespace dubrik
