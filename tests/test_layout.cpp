// Proves the program's own Win32 declarations equal to the system headers' ones. The only
// file of the program that includes <windows.h>.
#include <gtest/gtest.h>

#include <cstddef>

#include "win32.h"

namespace {

// Taken before <windows.h>, whose macros share these names.
struct OurConstant {
    const char* name;
    uint64_t value;
};
#define OUR(name) \
    { #name, uint64_t(dubrik::name) }
const OurConstant ourConstants[] = {
    OUR(WM_CREATE),
    OUR(WM_DESTROY),
    OUR(WM_CLOSE),
    OUR(WM_QUERYENDSESSION),
    OUR(WM_ENDSESSION),
    OUR(ENDSESSION_CLOSEAPP),
    OUR(SPI_GETKEYBOARDDELAY),
    OUR(WM_DISPLAYCHANGE),
    OUR(WM_SETFONT),
    OUR(WM_KEYDOWN),
    OUR(WM_KEYUP),
    OUR(WM_SYSKEYDOWN),
    OUR(WM_SYSKEYUP),
    OUR(WM_COMMAND),
    OUR(WM_TIMER),
    OUR(WM_CTLCOLORSTATIC),
    OUR(WM_MOUSEMOVE),
    OUR(WM_LBUTTONDOWN),
    OUR(WM_LBUTTONUP),
    OUR(WM_LBUTTONDBLCLK),
    OUR(WM_RBUTTONDOWN),
    OUR(WM_RBUTTONUP),
    OUR(WM_MBUTTONDOWN),
    OUR(WM_MBUTTONUP),
    OUR(WM_MOUSEWHEEL),
    OUR(WM_XBUTTONDOWN),
    OUR(WM_XBUTTONUP),
    OUR(WM_MOUSEHWHEEL),
    OUR(WM_HOTKEY),
    OUR(WM_DROPFILES),
    OUR(WM_APP),
    OUR(BM_GETCHECK),
    OUR(BM_SETCHECK),
    OUR(CB_ADDSTRING),
    OUR(CB_GETCURSEL),
    OUR(CB_SETCURSEL),
    OUR(WH_KEYBOARD_LL),
    OUR(WH_MOUSE_LL),
    OUR(LLKHF_EXTENDED),
    OUR(LLKHF_INJECTED),
    OUR(INPUT_MOUSE),
    OUR(INPUT_KEYBOARD),
    OUR(MOUSEEVENTF_MOVE),
    OUR(MOUSEEVENTF_LEFTDOWN),
    OUR(MOUSEEVENTF_LEFTUP),
    OUR(MOUSEEVENTF_RIGHTDOWN),
    OUR(MOUSEEVENTF_RIGHTUP),
    OUR(MOUSEEVENTF_MIDDLEDOWN),
    OUR(MOUSEEVENTF_MIDDLEUP),
    OUR(MOUSEEVENTF_XDOWN),
    OUR(MOUSEEVENTF_XUP),
    OUR(MOUSEEVENTF_WHEEL),
    OUR(MOUSEEVENTF_HWHEEL),
    OUR(MOUSEEVENTF_VIRTUALDESK),
    OUR(MOUSEEVENTF_ABSOLUTE),
    OUR(XBUTTON1),
    OUR(XBUTTON2),
    OUR(KEYEVENTF_EXTENDEDKEY),
    OUR(KEYEVENTF_KEYUP),
    OUR(KEYEVENTF_UNICODE),
    OUR(SM_CXDOUBLECLK),
    OUR(SM_CYDOUBLECLK),
    OUR(SM_XVIRTUALSCREEN),
    OUR(SM_YVIRTUALSCREEN),
    OUR(SM_CXVIRTUALSCREEN),
    OUR(SM_CYVIRTUALSCREEN),
    OUR(VK_ESCAPE),
    OUR(VK_F9),
    OUR(VK_F10),
    OUR(VK_PACKET),
    OUR(VK_F11),
    OUR(WS_TABSTOP),
    OUR(WS_VSCROLL),
    OUR(WS_VISIBLE),
    OUR(WS_CHILD),
    OUR(WS_CAPTION),
    OUR(WS_SYSMENU),
    OUR(WS_MINIMIZEBOX),
    OUR(WS_EX_CLIENTEDGE),
    OUR(SS_NOPREFIX),
    OUR(SS_ENDELLIPSIS),
    OUR(CW_USEDEFAULT),
    OUR(MB_ICONERROR),
    OUR(MOD_NOREPEAT),
    OUR(SW_SHOW),
    OUR(COLOR_BTNFACE),
    OUR(TRANSPARENT),
    OUR(SWP_NOSIZE),
    OUR(SWP_NOMOVE),
    OUR(OFN_OVERWRITEPROMPT),
    OUR(OFN_NOCHANGEDIR),
    OUR(OFN_PATHMUSTEXIST),
    OUR(OFN_FILEMUSTEXIST),
    OUR(ProcessPowerThrottling),
    OUR(PROCESS_POWER_THROTTLING_CURRENT_VERSION),
    OUR(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION),
    OUR(PROCESS_POWER_THROTTLING_EXECUTION_SPEED),
    OUR(THREAD_PRIORITY_HIGHEST),
    OUR(TIMER_ALL_ACCESS),
    OUR(WAIT_OBJECT_0),
    OUR(WAIT_TIMEOUT),
    OUR(GENERIC_READ),
    OUR(GENERIC_WRITE),
    OUR(FILE_SHARE_READ),
    OUR(FILE_SHARE_WRITE),
    OUR(CREATE_ALWAYS),
    OUR(OPEN_EXISTING),
    OUR(FILE_ATTRIBUTE_NORMAL),
    OUR(MOVEFILE_REPLACE_EXISTING),
    OUR(MOVEFILE_WRITE_THROUGH),
    OUR(ERROR_NOT_ENOUGH_MEMORY),
    OUR(ERROR_FILE_TOO_LARGE),
    OUR(GA_ROOT),
    OUR(GW_HWNDNEXT),
    OUR(MONITOR_DEFAULTTONEAREST),
    OUR(MDT_EFFECTIVE_DPI),
    OUR(TOKEN_QUERY),
    OUR(TokenIntegrityLevel),
    OUR(PROCESS_QUERY_LIMITED_INFORMATION),
};
[[maybe_unused]] const uint64_t ourHighResolutionFlag =
    dubrik::CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;
#undef OUR

}  // namespace

// clang-format off
#include <windows.h>
#include <commdlg.h>
#include <shellscalingapi.h>
// clang-format on

namespace {

#define THEIRS(name) \
    { #name, uint64_t(name) }
const OurConstant systemConstants[] = {
    THEIRS(WM_CREATE),
    THEIRS(WM_DESTROY),
    THEIRS(WM_CLOSE),
    THEIRS(WM_QUERYENDSESSION),
    THEIRS(WM_ENDSESSION),
    THEIRS(ENDSESSION_CLOSEAPP),
    THEIRS(SPI_GETKEYBOARDDELAY),
    THEIRS(WM_DISPLAYCHANGE),
    THEIRS(WM_SETFONT),
    THEIRS(WM_KEYDOWN),
    THEIRS(WM_KEYUP),
    THEIRS(WM_SYSKEYDOWN),
    THEIRS(WM_SYSKEYUP),
    THEIRS(WM_COMMAND),
    THEIRS(WM_TIMER),
    THEIRS(WM_CTLCOLORSTATIC),
    THEIRS(WM_MOUSEMOVE),
    THEIRS(WM_LBUTTONDOWN),
    THEIRS(WM_LBUTTONUP),
    THEIRS(WM_LBUTTONDBLCLK),
    THEIRS(WM_RBUTTONDOWN),
    THEIRS(WM_RBUTTONUP),
    THEIRS(WM_MBUTTONDOWN),
    THEIRS(WM_MBUTTONUP),
    THEIRS(WM_MOUSEWHEEL),
    THEIRS(WM_XBUTTONDOWN),
    THEIRS(WM_XBUTTONUP),
    THEIRS(WM_MOUSEHWHEEL),
    THEIRS(WM_HOTKEY),
    THEIRS(WM_DROPFILES),
    THEIRS(WM_APP),
    THEIRS(BM_GETCHECK),
    THEIRS(BM_SETCHECK),
    THEIRS(CB_ADDSTRING),
    THEIRS(CB_GETCURSEL),
    THEIRS(CB_SETCURSEL),
    THEIRS(WH_KEYBOARD_LL),
    THEIRS(WH_MOUSE_LL),
    THEIRS(LLKHF_EXTENDED),
    THEIRS(LLKHF_INJECTED),
    THEIRS(INPUT_MOUSE),
    THEIRS(INPUT_KEYBOARD),
    THEIRS(MOUSEEVENTF_MOVE),
    THEIRS(MOUSEEVENTF_LEFTDOWN),
    THEIRS(MOUSEEVENTF_LEFTUP),
    THEIRS(MOUSEEVENTF_RIGHTDOWN),
    THEIRS(MOUSEEVENTF_RIGHTUP),
    THEIRS(MOUSEEVENTF_MIDDLEDOWN),
    THEIRS(MOUSEEVENTF_MIDDLEUP),
    THEIRS(MOUSEEVENTF_XDOWN),
    THEIRS(MOUSEEVENTF_XUP),
    THEIRS(MOUSEEVENTF_WHEEL),
    THEIRS(MOUSEEVENTF_HWHEEL),
    THEIRS(MOUSEEVENTF_VIRTUALDESK),
    THEIRS(MOUSEEVENTF_ABSOLUTE),
    THEIRS(XBUTTON1),
    THEIRS(XBUTTON2),
    THEIRS(KEYEVENTF_EXTENDEDKEY),
    THEIRS(KEYEVENTF_KEYUP),
    THEIRS(KEYEVENTF_UNICODE),
    THEIRS(SM_CXDOUBLECLK),
    THEIRS(SM_CYDOUBLECLK),
    THEIRS(SM_XVIRTUALSCREEN),
    THEIRS(SM_YVIRTUALSCREEN),
    THEIRS(SM_CXVIRTUALSCREEN),
    THEIRS(SM_CYVIRTUALSCREEN),
    THEIRS(VK_ESCAPE),
    THEIRS(VK_F9),
    THEIRS(VK_F10),
    THEIRS(VK_PACKET),
    THEIRS(VK_F11),
    THEIRS(WS_TABSTOP),
    THEIRS(WS_VSCROLL),
    THEIRS(WS_VISIBLE),
    THEIRS(WS_CHILD),
    THEIRS(WS_CAPTION),
    THEIRS(WS_SYSMENU),
    THEIRS(WS_MINIMIZEBOX),
    THEIRS(WS_EX_CLIENTEDGE),
    THEIRS(SS_NOPREFIX),
    THEIRS(SS_ENDELLIPSIS),
    THEIRS(CW_USEDEFAULT),
    THEIRS(MB_ICONERROR),
    THEIRS(MOD_NOREPEAT),
    THEIRS(SW_SHOW),
    THEIRS(COLOR_BTNFACE),
    THEIRS(TRANSPARENT),
    THEIRS(SWP_NOSIZE),
    THEIRS(SWP_NOMOVE),
    THEIRS(OFN_OVERWRITEPROMPT),
    THEIRS(OFN_NOCHANGEDIR),
    THEIRS(OFN_PATHMUSTEXIST),
    THEIRS(OFN_FILEMUSTEXIST),
    THEIRS(ProcessPowerThrottling),
    THEIRS(PROCESS_POWER_THROTTLING_CURRENT_VERSION),
    THEIRS(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION),
    THEIRS(PROCESS_POWER_THROTTLING_EXECUTION_SPEED),
    THEIRS(THREAD_PRIORITY_HIGHEST),
    THEIRS(TIMER_ALL_ACCESS),
    THEIRS(WAIT_OBJECT_0),
    THEIRS(WAIT_TIMEOUT),
    THEIRS(GENERIC_READ),
    THEIRS(GENERIC_WRITE),
    THEIRS(FILE_SHARE_READ),
    THEIRS(FILE_SHARE_WRITE),
    THEIRS(CREATE_ALWAYS),
    THEIRS(OPEN_EXISTING),
    THEIRS(FILE_ATTRIBUTE_NORMAL),
    THEIRS(MOVEFILE_REPLACE_EXISTING),
    THEIRS(MOVEFILE_WRITE_THROUGH),
    THEIRS(ERROR_NOT_ENOUGH_MEMORY),
    THEIRS(ERROR_FILE_TOO_LARGE),
    THEIRS(GA_ROOT),
    THEIRS(GW_HWNDNEXT),
    THEIRS(MONITOR_DEFAULTTONEAREST),
    THEIRS(MDT_EFFECTIVE_DPI),
    THEIRS(TOKEN_QUERY),
    THEIRS(TokenIntegrityLevel),
    THEIRS(PROCESS_QUERY_LIMITED_INFORMATION),
};
#undef THEIRS

TEST(Win32Layout, ConstantsMatchTheSystemHeaders) {
    ASSERT_EQ(std::size(ourConstants), std::size(systemConstants));
    for (size_t i = 0; i < std::size(ourConstants); ++i)
        EXPECT_EQ(ourConstants[i].value, systemConstants[i].value) << ourConstants[i].name;
}

// Newer than the headers of some toolchains (mingw-w64 10 lacks it).
TEST(Win32Layout, HighResolutionTimerFlagMatchesWhereTheHeadersHaveIt) {
#ifdef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
    EXPECT_EQ(ourHighResolutionFlag, uint64_t(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION));
#else
    GTEST_SKIP() << "these headers do not define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION";
#endif
}

#define SAME_FIELD(ours, theirs, a, b)                                 \
    EXPECT_EQ(offsetof(ours, a), offsetof(theirs, b)) << #ours "." #a; \
    EXPECT_EQ(sizeof(ours::a), sizeof(theirs::b)) << #ours "." #a

TEST(Win32Layout, RecordsMatchTheSystemHeaders) {
    using namespace dubrik;
    EXPECT_EQ(sizeof(dubrik::POINT), sizeof(::POINT));
    SAME_FIELD(dubrik::POINT, ::POINT, X, x);
    SAME_FIELD(dubrik::POINT, ::POINT, Y, y);

    EXPECT_EQ(sizeof(dubrik::RECT), sizeof(::RECT));
    SAME_FIELD(dubrik::RECT, ::RECT, Left, left);
    SAME_FIELD(dubrik::RECT, ::RECT, Top, top);
    SAME_FIELD(dubrik::RECT, ::RECT, Right, right);
    SAME_FIELD(dubrik::RECT, ::RECT, Bottom, bottom);

    EXPECT_EQ(sizeof(dubrik::MSG), sizeof(::MSG));
    SAME_FIELD(dubrik::MSG, ::MSG, Hwnd, hwnd);
    SAME_FIELD(dubrik::MSG, ::MSG, Message, message);
    SAME_FIELD(dubrik::MSG, ::MSG, WParam, wParam);
    SAME_FIELD(dubrik::MSG, ::MSG, LParam, lParam);
    SAME_FIELD(dubrik::MSG, ::MSG, Time, time);
    SAME_FIELD(dubrik::MSG, ::MSG, Pt, pt);

    EXPECT_EQ(sizeof(dubrik::MSLLHOOKSTRUCT), sizeof(::MSLLHOOKSTRUCT));
    SAME_FIELD(dubrik::MSLLHOOKSTRUCT, ::MSLLHOOKSTRUCT, Pt, pt);
    SAME_FIELD(dubrik::MSLLHOOKSTRUCT, ::MSLLHOOKSTRUCT, MouseData, mouseData);
    SAME_FIELD(dubrik::MSLLHOOKSTRUCT, ::MSLLHOOKSTRUCT, Flags, flags);
    SAME_FIELD(dubrik::MSLLHOOKSTRUCT, ::MSLLHOOKSTRUCT, Time, time);
    SAME_FIELD(dubrik::MSLLHOOKSTRUCT, ::MSLLHOOKSTRUCT, DwExtraInfo, dwExtraInfo);

    EXPECT_EQ(sizeof(dubrik::KBDLLHOOKSTRUCT), sizeof(::KBDLLHOOKSTRUCT));
    SAME_FIELD(dubrik::KBDLLHOOKSTRUCT, ::KBDLLHOOKSTRUCT, VkCode, vkCode);
    SAME_FIELD(dubrik::KBDLLHOOKSTRUCT, ::KBDLLHOOKSTRUCT, ScanCode, scanCode);
    SAME_FIELD(dubrik::KBDLLHOOKSTRUCT, ::KBDLLHOOKSTRUCT, Flags, flags);
    SAME_FIELD(dubrik::KBDLLHOOKSTRUCT, ::KBDLLHOOKSTRUCT, Time, time);
    SAME_FIELD(dubrik::KBDLLHOOKSTRUCT, ::KBDLLHOOKSTRUCT, DwExtraInfo, dwExtraInfo);

    // Each of our input records is a whole INPUT with its union member in place.
    const size_t u = offsetof(::INPUT, mi);
    EXPECT_EQ(sizeof(dubrik::MOUSEINPUT), sizeof(::INPUT));
    EXPECT_EQ(sizeof(dubrik::KEYBDINPUT), sizeof(::INPUT));
    EXPECT_EQ(offsetof(dubrik::MOUSEINPUT, Type), offsetof(::INPUT, type));
    EXPECT_EQ(offsetof(dubrik::MOUSEINPUT, Dx), u + offsetof(::MOUSEINPUT, dx));
    EXPECT_EQ(offsetof(dubrik::MOUSEINPUT, Dy), u + offsetof(::MOUSEINPUT, dy));
    EXPECT_EQ(offsetof(dubrik::MOUSEINPUT, MouseData), u + offsetof(::MOUSEINPUT, mouseData));
    EXPECT_EQ(offsetof(dubrik::MOUSEINPUT, Flags), u + offsetof(::MOUSEINPUT, dwFlags));
    EXPECT_EQ(offsetof(dubrik::MOUSEINPUT, Time), u + offsetof(::MOUSEINPUT, time));
    EXPECT_EQ(offsetof(dubrik::MOUSEINPUT, ExtraInfo), u + offsetof(::MOUSEINPUT, dwExtraInfo));
    EXPECT_EQ(offsetof(dubrik::KEYBDINPUT, Type), offsetof(::INPUT, type));
    EXPECT_EQ(offsetof(::INPUT, ki), u);
    EXPECT_EQ(offsetof(dubrik::KEYBDINPUT, Vk), u + offsetof(::KEYBDINPUT, wVk));
    EXPECT_EQ(offsetof(dubrik::KEYBDINPUT, Scan), u + offsetof(::KEYBDINPUT, wScan));
    EXPECT_EQ(offsetof(dubrik::KEYBDINPUT, Flags), u + offsetof(::KEYBDINPUT, dwFlags));
    EXPECT_EQ(offsetof(dubrik::KEYBDINPUT, Time), u + offsetof(::KEYBDINPUT, time));
    EXPECT_EQ(offsetof(dubrik::KEYBDINPUT, ExtraInfo), u + offsetof(::KEYBDINPUT, dwExtraInfo));

    EXPECT_EQ(sizeof(dubrik::WNDCLASSEXW), sizeof(::WNDCLASSEXW));
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, CbSize, cbSize);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, Style, style);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, LpfnWndProc, lpfnWndProc);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, CbClsExtra, cbClsExtra);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, CbWndExtra, cbWndExtra);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, HInstance, hInstance);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, HIcon, hIcon);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, HCursor, hCursor);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, HbrBackground, hbrBackground);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, LpszMenuName, lpszMenuName);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, LpszClassName, lpszClassName);
    SAME_FIELD(dubrik::WNDCLASSEXW, ::WNDCLASSEXW, HIconSm, hIconSm);

    EXPECT_EQ(sizeof(dubrik::OPENFILENAMEW), sizeof(::OPENFILENAMEW));
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LStructSize, lStructSize);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, HwndOwner, hwndOwner);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, HInstance, hInstance);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LpstrFilter, lpstrFilter);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LpstrCustomFilter, lpstrCustomFilter);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, NMaxCustFilter, nMaxCustFilter);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, NFilterIndex, nFilterIndex);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LpstrFile, lpstrFile);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, NMaxFile, nMaxFile);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LpstrFileTitle, lpstrFileTitle);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, NMaxFileTitle, nMaxFileTitle);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LpstrInitialDir, lpstrInitialDir);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LpstrTitle, lpstrTitle);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, Flags, Flags);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, NFileOffset, nFileOffset);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, NFileExtension, nFileExtension);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LpstrDefExt, lpstrDefExt);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LCustData, lCustData);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LpfnHook, lpfnHook);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, LpTemplateName, lpTemplateName);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, PvReserved, pvReserved);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, DwReserved, dwReserved);
    SAME_FIELD(dubrik::OPENFILENAMEW, ::OPENFILENAMEW, FlagsEx, FlagsEx);

    EXPECT_EQ(sizeof(dubrik::PROCESS_POWER_THROTTLING_STATE),
              sizeof(::PROCESS_POWER_THROTTLING_STATE));
    SAME_FIELD(dubrik::PROCESS_POWER_THROTTLING_STATE, ::PROCESS_POWER_THROTTLING_STATE, Version,
               Version);
    SAME_FIELD(dubrik::PROCESS_POWER_THROTTLING_STATE, ::PROCESS_POWER_THROTTLING_STATE,
               ControlMask, ControlMask);
    SAME_FIELD(dubrik::PROCESS_POWER_THROTTLING_STATE, ::PROCESS_POWER_THROTTLING_STATE, StateMask,
               StateMask);
}

}  // namespace
