// A stand-in for tavrin-bridge.exe while testing the installer: a GUI program that answers
// GET /healthz on 127.0.0.1:8878 as the Bridge does and ends when its hidden window receives
// WM_CLOSE, as the Bridge's stop window does. Everything else about the Bridge is left out.
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <thread>

namespace {

constexpr wchar_t kWindowClass[] = L"TavrinBridgeStopWindow";
constexpr char kHealth[] = R"({"status":"ok","input":"official-8111-only"})";

std::string replyFor(const std::string& request) {
  const bool health = request.rfind("GET /healthz ", 0) == 0;
  const std::string status = health ? "200 OK" : "404 Not Found";
  const std::string body = health ? kHealth : "";
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void answer(SOCKET client) {
  std::string request;
  char buffer[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    const int got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  const std::string reply = replyFor(request);
  send(client, reply.data(), static_cast<int>(reply.size()), 0);
  shutdown(client, SD_SEND);
  closesocket(client);
}

void serve(SOCKET listener) {
  for (;;) {
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    answer(client);
  }
}

SOCKET listenOnBridgePort() {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8878);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
    closesocket(listener);
    return INVALID_SOCKET;
  }
  return listener;
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WSADATA winsock;
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return 1;
  SOCKET listener = listenOnBridgePort();
  if (listener == INVALID_SOCKET) return 1;
  std::thread(serve, listener).detach();

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  if (RegisterClassExW(&windowClass) == 0) return 1;
  if (!CreateWindowExW(0, kWindowClass, kWindowClass, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr)) return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  closesocket(listener);
  WSACleanup();
  return 0;
}
