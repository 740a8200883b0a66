// The program's own view of Win32: the records it passes to or receives from the system,
// written from their documented 64-bit layouts, the constants it uses, and the system
// procedures it calls. Every procedure is a pointer bound by name from its system library
// (loaded from the system directory only) by bindSystem(), so that a test can put a fake in
// place of any single one. The small control and text helpers live here too.
// bindSystem() runs once at start-up; the wrappers run on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#if defined(_WIN32)
#define DUBRIK_WINAPI __stdcall
#else
#define DUBRIK_WINAPI
#endif

namespace dubrik {

using BOOL = int32_t;
using UINT = uint32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using HANDLE = void*;
using HWND = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HFONT = void*;
using HDC = void*;
using HHOOK = void*;
using HMENU = void*;
using HDROP = void*;
using HMONITOR = void*;
using HBITMAP = void*;
using HGDIOBJ = void*;
using HRESULT = int32_t;
using COLORREF = uint32_t;
using WCHAR = char16_t;

using WNDPROC = LRESULT(DUBRIK_WINAPI*)(HWND, UINT, WPARAM, LPARAM);
using HOOKPROC = LRESULT(DUBRIK_WINAPI*)(int, WPARAM, LPARAM);
using WNDENUMPROC = BOOL(DUBRIK_WINAPI*)(HWND, LPARAM);

struct POINT {
    int32_t X;
    int32_t Y;
};

// A device-independent bitmap's header; with a negative height its rows run from the top.
struct BITMAPINFOHEADER {
    DWORD Size;
    int32_t Width;
    int32_t Height;
    WORD Planes;
    WORD BitCount;
    DWORD Compression;
    DWORD SizeImage;
    int32_t XPelsPerMeter;
    int32_t YPelsPerMeter;
    DWORD ClrUsed;
    DWORD ClrImportant;
};

struct RECT {
    int32_t Left;
    int32_t Top;
    int32_t Right;
    int32_t Bottom;
};

// What BeginPaint fills for the painting of a window's client area.
struct PAINTSTRUCT {
    HDC Hdc;
    BOOL Erase;
    RECT Paint;
    BOOL Restore;
    BOOL IncUpdate;
    uint8_t Reserved[32];
};

// The pointer as GetCursorInfo gives it: whether it shows, its shape and where it is.
struct CURSORINFO {
    DWORD CbSize;
    DWORD Flags;  // CURSOR_SHOWING
    HCURSOR HCursor;
    POINT PtScreenPos;
};
inline constexpr DWORD CURSOR_SHOWING = 0x1;
// The system's shared pointer shapes of a program at work: the hourglass (IDC_WAIT), which
// takes no input, and the arrow with a small hourglass (IDC_APPSTARTING), which does.
inline constexpr uintptr_t IDC_WAIT = 32514, IDC_APPSTARTING = 32650;

struct MSG {
    HWND Hwnd;
    UINT Message;
    uint32_t Filler1;
    WPARAM WParam;
    LPARAM LParam;
    DWORD Time;
    POINT Pt;
    DWORD LPrivate;
};

struct MSLLHOOKSTRUCT {
    POINT Pt;
    DWORD MouseData;
    DWORD Flags;
    DWORD Time;
    uint32_t Filler1;
    uintptr_t DwExtraInfo;
};

struct KBDLLHOOKSTRUCT {
    DWORD VkCode;
    DWORD ScanCode;
    DWORD Flags;
    DWORD Time;
    uintptr_t DwExtraInfo;
};

// A whole INPUT record of type INPUT_MOUSE.
struct MOUSEINPUT {
    DWORD Type;
    uint32_t Filler1;
    int32_t Dx;
    int32_t Dy;
    DWORD MouseData;
    DWORD Flags;
    DWORD Time;
    uint32_t Filler2;
    uint64_t ExtraInfo;
};

// A whole INPUT record of type INPUT_KEYBOARD, padded to the size of the mouse record.
struct KEYBDINPUT {
    DWORD Type;
    uint32_t Filler1;
    WORD Vk;
    WORD Scan;
    DWORD Flags;
    DWORD Time;
    uint32_t Filler2;
    uint64_t ExtraInfo;
    uint64_t Filler3;
};

// Carried in the extra-info word of every input that the program synthesises, so that the
// hooks never record the program's own output.
inline constexpr uint64_t injectMarker = 0x44756272696B2101;  // "Dubrik!" and a version byte

struct WNDCLASSEXW {
    UINT CbSize;
    UINT Style;
    WNDPROC LpfnWndProc;
    int32_t CbClsExtra;
    int32_t CbWndExtra;
    HINSTANCE HInstance;
    HICON HIcon;
    HCURSOR HCursor;
    HBRUSH HbrBackground;
    const WCHAR* LpszMenuName;
    const WCHAR* LpszClassName;
    HICON HIconSm;
};

struct OPENFILENAMEW {
    DWORD LStructSize;
    uint32_t Filler1;
    HWND HwndOwner;
    HINSTANCE HInstance;
    const WCHAR* LpstrFilter;
    WCHAR* LpstrCustomFilter;
    DWORD NMaxCustFilter;
    DWORD NFilterIndex;
    WCHAR* LpstrFile;
    DWORD NMaxFile;
    uint32_t Filler2;
    WCHAR* LpstrFileTitle;
    DWORD NMaxFileTitle;
    uint32_t Filler3;
    const WCHAR* LpstrInitialDir;
    const WCHAR* LpstrTitle;
    DWORD Flags;
    WORD NFileOffset;
    WORD NFileExtension;
    const WCHAR* LpstrDefExt;
    LPARAM LCustData;
    void* LpfnHook;
    const WCHAR* LpTemplateName;
    void* PvReserved;
    DWORD DwReserved;
    DWORD FlagsEx;
};

// What GetGUIThreadInfo tells of a thread's windows; the caller sets CbSize. Of its windows the
// program reads only the focus window: the caret's rectangle is not reliable for edit controls.
struct GUITHREADINFO {
    DWORD CbSize;
    DWORD Flags;
    HWND HwndActive;
    HWND HwndFocus;
    HWND HwndCapture;
    HWND HwndMenuOwner;
    HWND HwndMoveSize;
    HWND HwndCaret;
    RECT RcCaret;
};

// The process power-throttling information: ControlMask names the policies the process takes
// charge of, StateMask turns each of them on (a 0 bit opts the process out of it).
struct PROCESS_POWER_THROTTLING_STATE {
    uint32_t Version;
    uint32_t ControlMask;
    uint32_t StateMask;
};

static_assert(sizeof(POINT) == 8 && sizeof(RECT) == 16);
static_assert(sizeof(PROCESS_POWER_THROTTLING_STATE) == 12);
static_assert(sizeof(MSG) == 48 && offsetof(MSG, WParam) == 16 && offsetof(MSG, Pt) == 36);
static_assert(sizeof(MSLLHOOKSTRUCT) == 32 && offsetof(MSLLHOOKSTRUCT, MouseData) == 8 &&
              offsetof(MSLLHOOKSTRUCT, DwExtraInfo) == 24);
static_assert(sizeof(KBDLLHOOKSTRUCT) == 24 && offsetof(KBDLLHOOKSTRUCT, DwExtraInfo) == 16);
static_assert(sizeof(MOUSEINPUT) == 40 && offsetof(MOUSEINPUT, Dx) == 8 &&
              offsetof(MOUSEINPUT, MouseData) == 16 && offsetof(MOUSEINPUT, Flags) == 20 &&
              offsetof(MOUSEINPUT, ExtraInfo) == 32);
static_assert(sizeof(KEYBDINPUT) == 40 && offsetof(KEYBDINPUT, Vk) == 8 &&
              offsetof(KEYBDINPUT, Scan) == 10 && offsetof(KEYBDINPUT, Flags) == 12 &&
              offsetof(KEYBDINPUT, ExtraInfo) == 24);
static_assert(sizeof(PAINTSTRUCT) == 72 && offsetof(PAINTSTRUCT, Paint) == 12 &&
              offsetof(PAINTSTRUCT, Reserved) == 36);
static_assert(sizeof(GUITHREADINFO) == 72 && offsetof(GUITHREADINFO, HwndFocus) == 16 &&
              offsetof(GUITHREADINFO, RcCaret) == 56);
static_assert(sizeof(WNDCLASSEXW) == 80 && offsetof(WNDCLASSEXW, LpszClassName) == 64);
static_assert(sizeof(OPENFILENAMEW) == 152 && offsetof(OPENFILENAMEW, LpstrFile) == 48 &&
              offsetof(OPENFILENAMEW, Flags) == 96 && offsetof(OPENFILENAMEW, LpstrDefExt) == 104 &&
              offsetof(OPENFILENAMEW, FlagsEx) == 148);

// Messages.
inline constexpr UINT WM_CREATE = 1, WM_DESTROY = 2, WM_PAINT = 15, WM_CLOSE = 16,
                      WM_QUERYENDSESSION = 17, WM_ENDSESSION = 22, WM_SETFONT = 48,
                      WM_DISPLAYCHANGE = 126, WM_KEYDOWN = 256, WM_KEYUP = 257, WM_SYSKEYDOWN = 260,
                      WM_SYSKEYUP = 261, WM_COMMAND = 273, WM_TIMER = 275, WM_CTLCOLORSTATIC = 312,
                      WM_MOUSEMOVE = 512, WM_LBUTTONDOWN = 513, WM_LBUTTONUP = 514,
                      WM_LBUTTONDBLCLK = 515, WM_RBUTTONDOWN = 516, WM_RBUTTONUP = 517,
                      WM_MBUTTONDOWN = 519, WM_MBUTTONUP = 520, WM_MOUSEWHEEL = 522,
                      WM_XBUTTONDOWN = 523, WM_XBUTTONUP = 524, WM_MOUSEHWHEEL = 526,
                      WM_DROPFILES = 0x233, WM_HOTKEY = 786, WM_APP = 0x8000;
inline constexpr UINT WM_SIZE = 5, WM_DPICHANGED = 0x2E0;
inline constexpr UINT WM_SETREDRAW = 0xB, WM_NOTIFY = 0x4E, WM_GETTEXT = 0xD;
inline constexpr UINT SMTO_BLOCK = 0x1, SMTO_ABORTIFHUNG = 0x2;
inline constexpr DWORD WS_THICKFRAME = 0x40000;

// The report's list: a list-view of the common controls in report view, with its column
// headers, the rows' texts, one row chosen, and the notification of a row chosen.
struct INITCOMMONCONTROLSEX {
    DWORD DwSize;
    DWORD DwICC;
};
struct LVCOLUMNW {
    UINT Mask;
    int Fmt;
    int Cx;
    WCHAR* PszText;
    int CchTextMax;
    int ISubItem;
    int IImage;
    int IOrder;
    int CxMin;
    int CxDefault;
    int CxIdeal;
};
struct LVITEMW {
    UINT Mask;
    int IItem;
    int ISubItem;
    UINT State;
    UINT StateMask;
    WCHAR* PszText;
    int CchTextMax;
    int IImage;
    LPARAM LParam;
    int IIndent;
    int IGroupId;
    UINT CColumns;
    UINT* PuColumns;
    int* PiColFmt;
    int IGroup;
};
struct NMHDR {
    HWND HwndFrom;
    uintptr_t IdFrom;
    UINT Code;
};
struct NMLISTVIEW {
    NMHDR Hdr;
    int IItem;
    int ISubItem;
    UINT UNewState;
    UINT UOldState;
    UINT UChanged;
    POINT PtAction;
    LPARAM LParam;
};
static_assert(sizeof(LVCOLUMNW) == 56 && offsetof(LVCOLUMNW, PszText) == 16 &&
              offsetof(LVCOLUMNW, ISubItem) == 28);
static_assert(sizeof(LVITEMW) == 88 && offsetof(LVITEMW, PszText) == 24 &&
              offsetof(LVITEMW, LParam) == 40 && offsetof(LVITEMW, IGroup) == 80);
static_assert(sizeof(NMLISTVIEW) == 64 && offsetof(NMLISTVIEW, IItem) == 24 &&
              offsetof(NMLISTVIEW, UChanged) == 40 && offsetof(NMLISTVIEW, LParam) == 56);
inline constexpr DWORD ICC_LISTVIEW_CLASSES = 0x1;
inline constexpr UINT LVM_DELETEITEM = 0x1008, LVM_DELETEALLITEMS = 0x1009,
                      LVM_ENSUREVISIBLE = 0x1013, LVM_SETCOLUMNWIDTH = 0x101E,
                      LVM_SETITEMSTATE = 0x102B, LVM_SETEXTENDEDLISTVIEWSTYLE = 0x1036,
                      LVM_INSERTITEMW = 0x104D, LVM_INSERTCOLUMNW = 0x1061,
                      LVM_SETITEMTEXTW = 0x1074;
inline constexpr UINT LVN_ITEMCHANGED = 0xFFFFFF9B;  // LVN_FIRST (-100) - 1
inline constexpr DWORD LVS_REPORT = 0x1, LVS_SINGLESEL = 0x4, LVS_SHOWSELALWAYS = 0x8,
                       LVS_NOSORTHEADER = 0x8000, LVS_EX_FULLROWSELECT = 0x20,
                       LVS_EX_DOUBLEBUFFER = 0x10000;
inline constexpr UINT LVIF_TEXT = 0x1, LVIF_STATE = 0x8, LVIS_FOCUSED = 0x1, LVIS_SELECTED = 0x2,
                      LVCF_WIDTH = 0x2, LVCF_TEXT = 0x4, LVCF_SUBITEM = 0x8;
inline constexpr UINT BM_GETCHECK = 240, BM_SETCHECK = 241, CB_ADDSTRING = 323, CB_GETCURSEL = 327,
                      CB_SETCURSEL = 334;
inline constexpr LPARAM ENDSESSION_CLOSEAPP = 0x1;
inline constexpr UINT SPI_GETKEYBOARDDELAY = 0x16;
inline constexpr int WH_KEYBOARD_LL = 13, WH_MOUSE_LL = 14;
inline constexpr DWORD LLKHF_EXTENDED = 0x01, LLKHF_INJECTED = 0x10;
inline constexpr DWORD INPUT_MOUSE = 0, INPUT_KEYBOARD = 1;
inline constexpr DWORD MOUSEEVENTF_MOVE = 0x0001, MOUSEEVENTF_LEFTDOWN = 0x0002,
                       MOUSEEVENTF_LEFTUP = 0x0004, MOUSEEVENTF_RIGHTDOWN = 0x0008,
                       MOUSEEVENTF_RIGHTUP = 0x0010, MOUSEEVENTF_MIDDLEDOWN = 0x0020,
                       MOUSEEVENTF_MIDDLEUP = 0x0040, MOUSEEVENTF_XDOWN = 0x0080,
                       MOUSEEVENTF_XUP = 0x0100, MOUSEEVENTF_WHEEL = 0x0800,
                       MOUSEEVENTF_HWHEEL = 0x1000, MOUSEEVENTF_VIRTUALDESK = 0x4000,
                       MOUSEEVENTF_ABSOLUTE = 0x8000;
inline constexpr DWORD XBUTTON1 = 1, XBUTTON2 = 2;
inline constexpr DWORD KEYEVENTF_EXTENDEDKEY = 1, KEYEVENTF_KEYUP = 2, KEYEVENTF_UNICODE = 4;
inline constexpr int SM_CXDOUBLECLK = 36, SM_CYDOUBLECLK = 37;
inline constexpr int SM_XVIRTUALSCREEN = 76, SM_YVIRTUALSCREEN = 77, SM_CXVIRTUALSCREEN = 78,
                     SM_CYVIRTUALSCREEN = 79;
inline constexpr DWORD VK_ESCAPE = 27, VK_F9 = 0x78, VK_F10 = 0x79, VK_F11 = 0x7A, VK_PACKET = 0xE7;
inline constexpr DWORD WS_TABSTOP = 0x10000, WS_VSCROLL = 0x200000, WS_VISIBLE = 0x10000000,
                       WS_CHILD = 0x40000000, WS_CAPTION = 0xC00000, WS_SYSMENU = 0x80000,
                       WS_MINIMIZEBOX = 0x20000, WS_EX_CLIENTEDGE = 0x200, SS_CENTER = 0x1,
                       SS_NOPREFIX = 0x80, SS_ENDELLIPSIS = 0x4000;
inline constexpr int32_t CW_USEDEFAULT = int32_t(0x80000000);
inline constexpr UINT MB_ICONERROR = 16, MOD_NOREPEAT = 0x4000;
inline constexpr int SW_HIDE = 0, SW_SHOW = 5, COLOR_BTNFACE = 15, TRANSPARENT = 1;
inline constexpr UINT SWP_NOSIZE = 1, SWP_NOMOVE = 2, SWP_NOZORDER = 4;
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x2, OFN_NOCHANGEDIR = 0x8, OFN_PATHMUSTEXIST = 0x800,
                       OFN_FILEMUSTEXIST = 0x1000;
inline constexpr int ProcessPowerThrottling = 4;  // a PROCESS_INFORMATION_CLASS
inline constexpr DWORD PROCESS_POWER_THROTTLING_CURRENT_VERSION = 1,
                       PROCESS_POWER_THROTTLING_EXECUTION_SPEED = 0x1,
                       PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION = 0x4;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x2, TIMER_ALL_ACCESS = 0x1F0003;
inline constexpr DWORD WAIT_OBJECT_0 = 0, WAIT_TIMEOUT = 258;
inline constexpr DWORD GENERIC_READ = 0x80000000, GENERIC_WRITE = 0x40000000, FILE_SHARE_READ = 1,
                       FILE_SHARE_WRITE = 2, CREATE_ALWAYS = 2, OPEN_EXISTING = 3,
                       FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 1, MOVEFILE_WRITE_THROUGH = 8;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8, ERROR_FILE_TOO_LARGE = 223;
inline constexpr UINT GA_ROOT = 2;
inline constexpr int GWL_STYLE = -16;
inline constexpr intptr_t ES_PASSWORD = 0x20;  // an edit control's style: its text shown as dots
inline constexpr UINT GW_HWNDNEXT = 2;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
inline constexpr DWORD BI_RGB = 0, SRCCOPY = 0x00CC0020;
inline constexpr int COLORONCOLOR = 3;  // a stretch mode: whole samples, no blending
inline constexpr UINT DIB_RGB_COLORS = 0;
inline constexpr int SW_SHOWNOACTIVATE = 4, SW_RESTORE = 9;
inline constexpr UINT SWP_NOACTIVATE = 0x10;
// The command line, the console and the pipe between two Dubriks.
inline constexpr DWORD STD_ERROR_HANDLE = DWORD(-12), ATTACH_PARENT_PROCESS = DWORD(-1);
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 3, FILE_FLAG_FIRST_PIPE_INSTANCE = 0x80000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 4, PIPE_READMODE_MESSAGE = 2,
                       PIPE_REJECT_REMOTE_CLIENTS = 8;
inline constexpr DWORD ERROR_PIPE_BUSY = 231, ERROR_MORE_DATA = 234, ERROR_PIPE_CONNECTED = 535;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(intptr_t(-1));
// The input desktop: what it is called, which the user's own is not when the screen is locked.
inline constexpr DWORD DESKTOP_READOBJECTS = 0x1;
inline constexpr int UOI_NAME = 2;
// Session changes, of which the lock of the workstation stops a playback.
inline constexpr UINT WM_WTSSESSION_CHANGE = 0x2B1;
inline constexpr WPARAM WTS_SESSION_LOCK = 0x7;
inline constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;
// Text on a window's picture, centred on the place given.
inline constexpr UINT TA_CENTER = 6;
using HDESK = void*;
inline constexpr int MDT_EFFECTIVE_DPI = 0;  // a MONITOR_DPI_TYPE
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr int TokenUser = 1, TokenIntegrityLevel = 25;  // TOKEN_INFORMATION_CLASS values
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(intptr_t(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(intptr_t(-2));

// The system procedures, bound by bindSystem(). Null until then (and always in a native
// build, where tests put fakes in their place).
// One row a procedure: library, result, name, parameters.
#define DUBRIK_SYSTEM_PROCS(X)                                                                    \
    X(User32, uint16_t, RegisterClassExW, (const WNDCLASSEXW*))                                   \
    X(User32, HWND, CreateWindowExW,                                                              \
      (DWORD, const WCHAR*, const WCHAR*, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,      \
       void*))                                                                                    \
    X(User32, LRESULT, DefWindowProcW, (HWND, UINT, WPARAM, LPARAM))                              \
    X(User32, BOOL, GetMessageW, (MSG*, HWND, UINT, UINT))                                        \
    X(User32, BOOL, IsDialogMessageW, (HWND, MSG*))                                               \
    X(User32, BOOL, TranslateMessage, (const MSG*))                                               \
    X(User32, LRESULT, DispatchMessageW, (const MSG*))                                            \
    X(User32, BOOL, PostMessageW, (HWND, UINT, WPARAM, LPARAM))                                   \
    X(User32, LRESULT, SendMessageW, (HWND, UINT, WPARAM, LPARAM))                                \
    X(User32, LRESULT, SendMessageTimeoutW, (HWND, UINT, WPARAM, LPARAM, UINT, UINT, uintptr_t*)) \
    X(User32, void, PostQuitMessage, (int))                                                       \
    X(User32, BOOL, DestroyWindow, (HWND))                                                        \
    X(User32, BOOL, ShowWindow, (HWND, int))                                                      \
    X(User32, BOOL, UpdateWindow, (HWND))                                                         \
    X(User32, BOOL, SetWindowTextW, (HWND, const WCHAR*))                                         \
    X(User32, int, GetWindowTextW, (HWND, WCHAR*, int))                                           \
    X(User32, BOOL, EnableWindow, (HWND, BOOL))                                                   \
    X(User32, BOOL, SetWindowPos, (HWND, HWND, int, int, int, int, UINT))                         \
    X(User32, BOOL, AdjustWindowRectEx, (RECT*, DWORD, BOOL, DWORD))                              \
    X(User32, HCURSOR, LoadCursorW, (HINSTANCE, const WCHAR*))                                    \
    X(User32, HICON, LoadIconW, (HINSTANCE, const WCHAR*))                                        \
    X(User32, int, MessageBoxW, (HWND, const WCHAR*, const WCHAR*, UINT))                         \
    X(User32, HHOOK, SetWindowsHookExW, (int, HOOKPROC, HINSTANCE, DWORD))                        \
    X(User32, BOOL, UnhookWindowsHookEx, (HHOOK))                                                 \
    X(User32, LRESULT, CallNextHookEx, (HHOOK, int, WPARAM, LPARAM))                              \
    X(User32, UINT, SendInput, (UINT, void*, int))                                                \
    X(User32, int, GetSystemMetrics, (int))                                                       \
    X(User32, UINT, GetDoubleClickTime, ())                                                       \
    X(User32, BOOL, SystemParametersInfoW, (UINT, UINT, void*, UINT))                             \
    X(User32, HWND, WindowFromPoint, (POINT))                                                     \
    X(User32, BOOL, GetCursorPos, (POINT*))                                                       \
    X(User32, DWORD, GetWindowThreadProcessId, (HWND, DWORD*))                                    \
    X(User32, HWND, GetForegroundWindow, ())                                                      \
    X(User32, HWND, GetAncestor, (HWND, UINT))                                                    \
    X(User32, int, GetClassNameW, (HWND, WCHAR*, int))                                            \
    X(User32, int, GetDlgCtrlID, (HWND))                                                          \
    X(User32, BOOL, GetCursorInfo, (CURSORINFO*))                                                 \
    X(User32, BOOL, IsHungAppWindow, (HWND))                                                      \
    X(User32, intptr_t, GetWindowLongPtrW, (HWND, int))                                           \
    X(User32, HWND, GetTopWindow, (HWND))                                                         \
    X(User32, HWND, GetWindow, (HWND, UINT))                                                      \
    X(User32, BOOL, IsWindowVisible, (HWND))                                                      \
    X(User32, BOOL, IsWindowEnabled, (HWND))                                                      \
    X(User32, BOOL, GetWindowRect, (HWND, RECT*))                                                 \
    X(User32, BOOL, GetGUIThreadInfo, (DWORD, GUITHREADINFO*))                                    \
    X(User32, BOOL, EnumChildWindows, (HWND, WNDENUMPROC, LPARAM))                                \
    X(User32, BOOL, IsIconic, (HWND))                                                             \
    X(User32, UINT, GetDpiForWindow, (HWND))                                                      \
    X(User32, HMONITOR, MonitorFromWindow, (HWND, DWORD))                                         \
    X(Shcore, HRESULT, GetDpiForMonitor, (HMONITOR, int, UINT*, UINT*))                           \
    X(User32, BOOL, RegisterHotKey, (HWND, int, UINT, UINT))                                      \
    X(User32, BOOL, UnregisterHotKey, (HWND, int))                                                \
    X(User32, uintptr_t, SetTimer, (HWND, uintptr_t, UINT, void*))                                \
    X(User32, BOOL, KillTimer, (HWND, uintptr_t))                                                 \
    X(User32, UINT, GetDpiForSystem, ())                                                          \
    X(User32, HBRUSH, GetSysColorBrush, (int))                                                    \
    X(Kernel32, HMODULE, GetModuleHandleW, (const WCHAR*))                                        \
    X(Kernel32, DWORD, GetCurrentProcessId, ())                                                   \
    X(Kernel32, uint64_t, GetTickCount64, ())                                                     \
    X(Kernel32, HANDLE, OpenProcess, (DWORD, BOOL, DWORD))                                        \
    X(Kernel32, BOOL, QueryFullProcessImageNameW, (HANDLE, DWORD, WCHAR*, DWORD*))                \
    X(Kernel32, DWORD, GetModuleFileNameW, (HMODULE, WCHAR*, DWORD))                              \
    X(Kernel32, HANDLE, CreateFileW, (const WCHAR*, DWORD, DWORD, void*, DWORD, DWORD, HANDLE))   \
    X(Kernel32, BOOL, ReadFile, (HANDLE, void*, DWORD, DWORD*, void*))                            \
    X(Kernel32, BOOL, WriteFile, (HANDLE, const void*, DWORD, DWORD*, void*))                     \
    X(Kernel32, BOOL, CloseHandle, (HANDLE))                                                      \
    X(Kernel32, BOOL, FlushFileBuffers, (HANDLE))                                                 \
    X(Kernel32, BOOL, GetFileSizeEx, (HANDLE, int64_t*))                                          \
    X(Kernel32, BOOL, MoveFileExW, (const WCHAR*, const WCHAR*, DWORD))                           \
    X(Kernel32, BOOL, DeleteFileW, (const WCHAR*))                                                \
    X(Kernel32, DWORD, GetLastError, ())                                                          \
    X(Kernel32, HANDLE, GetCurrentProcess, ())                                                    \
    X(Kernel32, HANDLE, GetCurrentThread, ())                                                     \
    X(Kernel32, BOOL, SetThreadPriority, (HANDLE, int))                                           \
    X(Kernel32, BOOL, SetProcessInformation, (HANDLE, int, void*, DWORD))                         \
    X(Kernel32, HANDLE, CreateWaitableTimerExW, (void*, const WCHAR*, DWORD, DWORD))              \
    X(Kernel32, BOOL, SetWaitableTimer, (HANDLE, const int64_t*, int32_t, void*, void*, BOOL))    \
    X(Kernel32, DWORD, WaitForSingleObject, (HANDLE, DWORD))                                      \
    X(Advapi32, BOOL, OpenProcessToken, (HANDLE, DWORD, HANDLE*))                                 \
    X(Advapi32, BOOL, GetTokenInformation, (HANDLE, int, void*, DWORD, DWORD*))                   \
    X(Advapi32, uint8_t*, GetSidSubAuthorityCount, (void*))                                       \
    X(Advapi32, DWORD*, GetSidSubAuthority, (void*, DWORD))                                       \
    X(Kernel32, DWORD, FormatMessageW, (DWORD, const void*, DWORD, DWORD, WCHAR*, DWORD, void*))  \
    X(Gdi32, HFONT, CreateFontW,                                                                  \
      (int, int, int, int, int, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,           \
       const WCHAR*))                                                                             \
    X(Gdi32, COLORREF, SetTextColor, (HDC, COLORREF))                                             \
    X(Gdi32, int, SetBkMode, (HDC, int))                                                          \
    X(User32, HDC, GetDC, (HWND))                                                                 \
    X(User32, int, ReleaseDC, (HWND, HDC))                                                        \
    X(Gdi32, HDC, CreateCompatibleDC, (HDC))                                                      \
    X(Gdi32, BOOL, DeleteDC, (HDC))                                                               \
    X(Gdi32, HBITMAP, CreateDIBSection,                                                           \
      (HDC, const BITMAPINFOHEADER*, UINT, void**, HANDLE, DWORD))                                \
    X(Gdi32, HGDIOBJ, SelectObject, (HDC, HGDIOBJ))                                               \
    X(Gdi32, BOOL, DeleteObject, (HGDIOBJ))                                                       \
    X(Gdi32, BOOL, BitBlt, (HDC, int, int, int, int, HDC, int, int, DWORD))                       \
    X(Gdi32, BOOL, StretchBlt, (HDC, int, int, int, int, HDC, int, int, int, int, DWORD))         \
    X(Gdi32, int, SetStretchBltMode, (HDC, int))                                                  \
    X(Gdi32, int, StretchDIBits,                                                                  \
      (HDC, int, int, int, int, int, int, int, int, const void*, const BITMAPINFOHEADER*, UINT,   \
       DWORD))                                                                                    \
    X(User32, HDC, BeginPaint, (HWND, PAINTSTRUCT*))                                              \
    X(User32, BOOL, EndPaint, (HWND, const PAINTSTRUCT*))                                         \
    X(User32, BOOL, InvalidateRect, (HWND, const RECT*, BOOL))                                    \
    X(User32, BOOL, GetClientRect, (HWND, RECT*))                                                 \
    X(User32, HWND, GetDlgItem, (HWND, int))                                                      \
    X(Comdlg32, BOOL, GetOpenFileNameW, (OPENFILENAMEW*))                                         \
    X(Comdlg32, BOOL, GetSaveFileNameW, (OPENFILENAMEW*))                                         \
    X(Winmm, UINT, timeBeginPeriod, (UINT))                                                       \
    X(Winmm, UINT, timeEndPeriod, (UINT))                                                         \
    X(Shell32, void, DragAcceptFiles, (HWND, BOOL))                                               \
    X(Shell32, UINT, DragQueryFileW, (HDROP, UINT, WCHAR*, UINT))                                 \
    X(Shell32, void, DragFinish, (HDROP))                                                         \
    X(Comctl32, BOOL, InitCommonControlsEx, (const INITCOMMONCONTROLSEX*))                        \
    X(Kernel32, const WCHAR*, GetCommandLineW, ())                                                \
    X(Shell32, WCHAR**, CommandLineToArgvW, (const WCHAR*, int*))                                 \
    X(Kernel32, HANDLE, LocalFree, (HANDLE))                                                      \
    X(Kernel32, DWORD, GetFullPathNameW, (const WCHAR*, DWORD, WCHAR*, WCHAR**))                  \
    X(Kernel32, HANDLE, GetStdHandle, (DWORD))                                                    \
    X(Kernel32, DWORD, GetFileType, (HANDLE))                                                     \
    X(Kernel32, BOOL, AttachConsole, (DWORD))                                                     \
    X(Kernel32, BOOL, WriteConsoleW, (HANDLE, const WCHAR*, DWORD, DWORD*, void*))                \
    X(Kernel32, BOOL, ProcessIdToSessionId, (DWORD, DWORD*))                                      \
    X(Kernel32, HANDLE, CreateNamedPipeW,                                                         \
      (const WCHAR*, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, void*))                            \
    X(Kernel32, BOOL, ConnectNamedPipe, (HANDLE, void*))                                          \
    X(Kernel32, BOOL, DisconnectNamedPipe, (HANDLE))                                              \
    X(Kernel32, BOOL, SetNamedPipeHandleState, (HANDLE, DWORD*, DWORD*, DWORD*))                  \
    X(Kernel32, BOOL, GetNamedPipeClientProcessId, (HANDLE, DWORD*))                              \
    X(Kernel32, BOOL, GetNamedPipeServerProcessId, (HANDLE, DWORD*))                              \
    X(User32, HDESK, OpenInputDesktop, (DWORD, BOOL, DWORD))                                      \
    X(User32, HDESK, GetThreadDesktop, (DWORD))                                                   \
    X(User32, BOOL, CloseDesktop, (HDESK))                                                        \
    X(User32, BOOL, GetUserObjectInformationW, (HANDLE, int, void*, DWORD, DWORD*))               \
    X(Kernel32, DWORD, GetCurrentThreadId, ())                                                    \
    X(User32, BOOL, SetForegroundWindow, (HWND))                                                  \
    X(User32, BOOL, AllowSetForegroundWindow, (DWORD))                                            \
    X(Wtsapi32, BOOL, WTSRegisterSessionNotification, (HWND, DWORD))                              \
    X(Wtsapi32, BOOL, WTSUnRegisterSessionNotification, (HWND))                                   \
    X(Gdi32, BOOL, TextOutW, (HDC, int, int, const WCHAR*, int))                                  \
    X(Gdi32, UINT, SetTextAlign, (HDC, UINT))

namespace sys {
#define DUBRIK_DECLARE_PROC(lib, ret, name, params) \
    inline ret(DUBRIK_WINAPI* name) params = nullptr;
DUBRIK_SYSTEM_PROCS(DUBRIK_DECLARE_PROC)
#undef DUBRIK_DECLARE_PROC
}  // namespace sys

// The main window, 0 until its creation message. UI thread only.
extern HWND hwndMain;

// Binds every procedure of the table above from its library in the system directory.
// False when a library or a required procedure is missing. The optional ones, which older
// systems lack, stay null then: GetDpiForSystem, GetDpiForWindow, GetDpiForMonitor (shcore.dll,
// Windows 8.1 and later), SetProcessInformation, CreateWaitableTimerExW, and the session
// notifications of wtsapi32.dll.
bool bindSystem();

// --- Text ---

// Decodes the UTF-8 sequence at s[i] and moves i past it. A byte that does not start a valid
// sequence gives U+FFFD and moves i by one.
char32_t decodeUtf8(std::string_view s, size_t& i);

// UTF-8 to NUL-terminated UTF-16; invalid bytes become U+FFFD. Empty optional when the text
// holds a NUL, which callers hand on as a null pointer.
std::optional<std::u16string> u16(std::string_view utf8);
// UTF-16 to UTF-8 up to the first NUL; an unpaired surrogate becomes U+FFFD.
std::string utf8(std::u16string_view utf16);
// Pointer to the text of an optional u16 result, null when absent.
inline const WCHAR* ptr(const std::optional<std::u16string>& s) {
    return s ? s->c_str() : nullptr;
}

// Writes UTF-16 up to the first NUL as UTF-8 into out, never more than cap bytes and never a
// character in part, an unpaired surrogate as U+FFFD; gives the bytes written. Allocates
// nothing, for the hooks and the playback loop.
size_t utf8Into(std::u16string_view utf16, char* out, size_t cap);

// --- Windows of other programs ---

// What a press was meant for, as it can be found again in a later session: the file name of the
// window's program, its class and its title. Held in place, so that the hooks and the playback
// loop can fill one without asking for memory.
// A longer class or title is cut to this length, the same way when recording and when playing.
inline constexpr size_t maxClassUnits = 256;
inline constexpr size_t maxNameBytes = 3 * maxClassUnits;  // as UTF-8
struct WindowIdentity {
    DWORD Pid = 0;
    uint16_t ExeLen = 0;
    uint16_t ClassLen = 0;
    uint16_t TitleLen = 0;
    char Exe[maxNameBytes];    // the executable's file name without its folder, UTF-8
    char Class[maxNameBytes];  // the window class, UTF-8; empty when it is not stable
    char Title[maxNameBytes];  // the title, UTF-8; never read from a window of this process
};
inline std::string_view exeOf(const WindowIdentity& w) {
    return {w.Exe, w.ExeLen};
}
inline std::string_view classOf(const WindowIdentity& w) {
    return {w.Class, w.ClassLen};
}
inline std::string_view titleOf(const WindowIdentity& w) {
    return {w.Title, w.TitleLen};
}

// Dialog boxes and message boxes share one class in every program: only their titles tell
// them apart, and those are the same in every run. Other titles name documents, which change.
inline constexpr std::string_view dialogClass = "#32770";
// A tooltip floats over the window it describes and is never where a click was meant to go.
inline constexpr std::string_view tooltipClass = "tooltips_class32";

// Whether a window class is the same in every run of its program. Frameworks that make class
// names per run put a GUID or a long hexadecimal number in them, or begin them with "Afx:",
// "ATL:" or "HwndWrapper[".
bool stableClass(std::u16string_view cls);
// File names compared as Windows does for the usual names: ASCII letters without regard to case.
bool sameExe(std::string_view a, std::string_view b);
// Whether a window is the one a press was recorded on: an empty name matches anything, and a
// title counts only for a dialog.
bool matchesTarget(const WindowIdentity& w, std::string_view exe, std::string_view cls,
                   std::string_view title = {});

// The class of a window as UTF-8 into `out` (room for maxNameBytes), and its length; 0 when the
// system does not tell or the class is made anew for each run of its program (see stableClass),
// so that it could not be found again. Any thread; no allocation.
size_t stableClassOf(HWND h, char* out);

// The process of a window; 0 when the system does not tell (a window just gone).
DWORD windowProcess(HWND h);
// The top-level window that contains the window under a point; null over no window.
HWND rootWindowAt(int32_t x, int32_t y);
// The first visible top-level window below `above` in the z-order whose rectangle holds the
// point and which is no tooltip; null when there is none. For looking through a tooltip.
HWND windowBelow(HWND above, int32_t x, int32_t y);
// Fills the identity of a top-level window; pid 0 asks the system for the window's process.
// What the system does not tell stays empty (a process of another user, a window just gone).
// The desktop's icons lie on a WorkerW window of Explorer or on its Progman window, depending
// on what the desktop last did (Win+D, a slideshow): both are named Progman. Any thread; no
// allocation.
void windowIdentity(HWND top, WindowIdentity& out, DWORD pid = 0);
// Reads the title of a window of another process into its identity again: a dialog may change
// its title in place (a wizard's step). No allocation.
void readTitle(HWND top, WindowIdentity& out);
// The DPI of the monitor that a window is on, which is the scale that Windows shows it at
// whatever the program's own DPI awareness; 0 when the system does not tell.
uint32_t monitorDpi(HWND h);
// The mandatory integrity level of a process (its label's last sub-authority: 0x2000 medium,
// 0x3000 high); 0 when the system does not tell. Windows drops the input that a process sends
// to a process of a higher level.
DWORD integrityLevel(DWORD pid);
// The user a process runs as: the bytes of its token's user SID; empty when the system does not
// tell (another user's process, one that has ended).
std::string processUser(DWORD pid);

// --- Controls and message boxes ---

void setText(HWND h, std::string_view text);
std::string getText(HWND h);  // at most 255 UTF-16 units
LRESULT sendMsg(HWND h, UINT msg, WPARAM w, LPARAM l);
bool checked(HWND h);
void setChecked(HWND h, bool on);
void msgBox(HWND owner, std::string_view text, std::string_view caption, UINT flags);
int32_t sysMetric(int index);
// The program's font, Segoe UI, of a point size and a weight at a DPI: the report window may
// sit on a screen of another DPI than the main window.
HFONT fontAt(uint32_t points, uint32_t weight, uint32_t atDpi);

// --- File dialogs ---

// The filter list: each text with its NUL, and one more NUL at the end.
std::u16string filterStr(std::initializer_list<std::string_view> parts);
struct DialogResult {
    std::string Path;
    bool Ok = false;
};
DialogResult fileDialog(HWND owner, bool save, std::string_view title, std::string_view initial);

// --- Files (UTF-8 paths) ---

// Each error text is the operation word ("open", "read", "write", "close", "rename"), the
// path and the system's message.
// A file of more than maxBytes, or one that does not fit in memory, is not read: its read
// error says so. `arrived`, when given, is called each time a piece has been appended to
// `out`, while that piece is still in the processor's cache.
std::optional<std::string> readFile(const std::string& path, std::string& out,
                                    size_t maxBytes = SIZE_MAX,
                                    const std::function<void()>& arrived = {});
// Creates or truncates the file. With toDisk, the bytes reach the disk before the file is
// closed, so that a rename that follows cannot outlive them in a power cut. A write that fails
// once the file is open removes it.
std::optional<std::string> writeFile(const std::string& path, std::string_view data,
                                     bool toDisk = false);
// Replaces `to` with `from`, and returns only once the rename itself has reached the disk, so
// that a power cut after it cannot bring the old file back.
std::optional<std::string> renameReplace(const std::string& from, const std::string& to);
bool removeFile(const std::string& path);
std::string joinPath(const std::string& dir, std::string_view name);
// The directory of the running executable, empty when it cannot be determined.
std::string exeDir();

}  // namespace dubrik
