/*
 * Shows the About text in a task dialog with clickable links, or in a plain message box when the
 * task dialog cannot be shown. showAbout passes taskDialogProc to showModernAbout, which returns
 * only once the dialog is closed; link clicks arrive through that callback in the meantime. The
 * callback finds the tray through currentWindowsTray, not through its own arguments. A failed
 * HRESULT from either the function lookup or the dialog itself leads to the message box.
 */
#include "tray/windows/win32_setup.h"

#include <commctrl.h>

#include <cstdio>
#include <string>

#include "core/log.h"
#include "tray/tray_text.h"
#include "tray/windows/tray_windows.h"
#include "tray/windows/win32_text.h"

namespace tavrin::tray {
namespace {

#if defined(_WIN64)
static_assert(sizeof(TASKDIALOGCONFIG) == 160);
#endif

// Links on, cancellable with Esc and the close box, details open at first, sized to the content.
constexpr TASKDIALOG_FLAGS kDialogFlags =
    TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION | TDF_EXPANDED_BY_DEFAULT | TDF_SIZE_TO_CONTENT;
// Links 0x1, cancellation 0x8, expanded details 0x80 and sizing to the content 0x1000000 add up to
// 0x1000089.
static_assert(kDialogFlags == 0x1000089);
static_assert(TDCBF_CLOSE_BUTTON == 0x20);
constexpr long kMaxLinkUnits = 2048;

using TaskDialogIndirectFunc = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The task dialog lives only in version 6 of the common controls, which the program's manifest asks
// for. Looked up at run time, so that without it the program still starts and uses the message box.
TaskDialogIndirectFunc taskDialogIndirect() {
  // The static is set up once, so a failed lookup is remembered as null and not tried again. The
  // library is never freed, which keeps the returned address valid.
  static const TaskDialogIndirectFunc function = []() -> TaskDialogIndirectFunc {
    HMODULE library = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return nullptr;
    FARPROC address = GetProcAddress(library, "TaskDialogIndirect");
    return reinterpret_cast<TaskDialogIndirectFunc>(reinterpret_cast<void (*)()>(address));
  }();
  return function;
}

HRESULT CALLBACK taskDialogProc(HWND, UINT notification, WPARAM, LPARAM lParam, LONG_PTR) {
  if (notification != TDN_HYPERLINK_CLICKED || lParam == 0) return S_OK;
  const std::string target = utf16PointerString(reinterpret_cast<const wchar_t*>(lParam), kMaxLinkUnits);
  WindowsTray* tray = currentWindowsTray();
  if (tray == nullptr) return S_OK;
  // openURL hands its argument to the shell to open, so a link from the dialog has to pass this
  // check first; a refused one is only logged.
  if (isAllowedTrayHyperlink(tray->config(), target)) {
    tray->openURL(target);
  } else {
    core::Logger::process().warn("blocked unexpected About hyperlink", {{"destination", target}});
  }
  return S_OK;
}

HRESULT showModernAbout(HWND parent, PFTASKDIALOGCALLBACK callback, const TrayAbout& about) {
  const TaskDialogIndirectFunc show = taskDialogIndirect();
  if (show == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  // The configuration holds bare pointers into these strings, so they must be named locals that
  // live until show returns.
  const std::wstring title = wideText(about.title);
  const std::wstring mainInstruction = wideText(about.mainInstruction);
  const std::wstring content = wideText(about.content);
  const std::wstring expanded = wideText(about.expandedInformation);
  const std::wstring collapsedControl = wideText(about.collapsedControlText);
  const std::wstring expandedControl = wideText(about.expandedControlText);
  const std::wstring footer = wideText(about.footer);

  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hwndParent = parent;
  config.dwFlags = kDialogFlags;
  config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = TD_INFORMATION_ICON;
  config.pszMainInstruction = mainInstruction.c_str();
  config.pszContent = content.c_str();
  config.pszExpandedInformation = expanded.c_str();
  config.pszExpandedControlText = expandedControl.c_str();
  config.pszCollapsedControlText = collapsedControl.c_str();
  config.pszFooter = footer.c_str();
  config.pfCallback = callback;
  return show(&config, nullptr, nullptr, nullptr);
}

std::string hresultText(HRESULT result) {
  // "0x", eight digits and the terminating zero take 11 of the 16 bytes. A missing
  // TaskDialogIndirect, error 127, reads 0x8007007F.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

}  // namespace

void WindowsTray::showAbout(const TrayAbout& about) {
  HWND window = hWnd_.load();
  const HRESULT result = showModernAbout(window, taskDialogProc, about);
  if (!FAILED(result)) return;
  core::Logger::process().warn("modern About dialog unavailable; using fallback", {{"hresult", hresultText(result)}});
  const std::wstring text = wideText(formatTrayAboutPlain(about));
  const std::wstring caption = wideText(about.title);
  MessageBoxW(window, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace tavrin::tray
