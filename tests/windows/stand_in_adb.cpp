// A stand-in for the ADB server, as the Windows program launches it ("adb server nodaemon"), for
// the black-box tests that run the program under wine, where no Windows adb exists.
//
// Each start appends one line "argv[0]|argument count|arguments joined by spaces" to the file
// "launches" beside the stand-in, and writes its whole environment to "environment" there (each
// entry ended by a NUL byte, as /proc/PID/environ shows a Linux process's), both in UTF-8, so that
// a test sees how the program started it.
//
// It then does what the variable VELMO_STAND_IN_ADB says:
// - unset or empty: serves on 127.0.0.1 at the port ANDROID_ADB_SERVER_PORT names (5037 when unset
// or
//   empty), as the real server does, and ends when it cannot listen there (another server holds the
//   port). It answers the requests of the ADB client protocol the tests send ("host:version" with
//   "OKAY" and the version, "host:kill" with "OKAY" and its own end), and "FAIL" to any other;
// - "exit": ends at once without listening;
// - "linger": ends after LINGER_TIME without listening, as a server that is slow to come up and
// then
//   fails.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <shellapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>

namespace {

// The real server's default port, when ANDROID_ADB_SERVER_PORT does not name another.
constexpr unsigned short DEFAULT_PORT = 5037;
// How long "linger" waits: long enough that the program's first attempts to connect fail while the
// process still runs.
constexpr DWORD LINGER_TIME = 300;
// The version "host:version" answers: four hex digits, as the real server sends them.
constexpr const char* VERSION = "0029";
// Requests are four hex digits of length, then the request; none of ours is longer.
constexpr std::size_t LONGEST_REQUEST = 1024;

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
    return result;
}

std::wstring variable(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD size = GetEnvironmentVariableW(name, value, 32768);
    return size == 0 || size >= 32768 ? std::wstring() : std::wstring(value, size);
}

// Appends `bytes` to the file `name` beside this program.
bool append_beside(const std::wstring& directory, const wchar_t* name, const std::string& bytes) {
    const std::wstring path = directory + L"\\" + name;
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool done =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    CloseHandle(file);
    return done;
}

bool record_start() {
    wchar_t module[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring directory(module, length);
    directory.resize(directory.find_last_of(L"\\/"));

    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string line = count > 0 ? utf8(arguments[0]) : std::string();
    line += "|" + std::to_string(count > 0 ? count - 1 : 0) + "|";
    for (int i = 1; i < count; ++i) {
        line += (i > 1 ? " " : "") + utf8(arguments[i]);
    }
    LocalFree(arguments);

    std::string environment;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        environment += utf8(entry);
        environment += '\0';
    }
    FreeEnvironmentStringsW(block);
    // The environment first: a test that sees the launch line finds the environment complete.
    DeleteFileW((directory + L"\\environment").c_str());
    return append_beside(directory, L"environment", environment) &&
           append_beside(directory, L"launches", line + "\n");
}

bool send_all(SOCKET connection, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n =
            send(connection, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_exactly(SOCKET connection, std::string& into, std::size_t size) {
    into.assign(size, '\0');
    std::size_t received = 0;
    while (received < size) {
        const int n =
            recv(connection, into.data() + received, static_cast<int>(size - received), 0);
        if (n <= 0) {
            return false;
        }
        received += static_cast<std::size_t>(n);
    }
    return true;
}

std::string hex4(std::size_t value) {
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04zx", value);
    return digits;
}

// The listening socket, closed by "host:kill".
std::atomic<SOCKET> listening{INVALID_SOCKET};

// One client: a request, its answer, then the end of the connection (a client that sends nothing,
// as the program's start-up probe does, just has its connection closed).
void serve(SOCKET connection) {
    std::string length;
    std::string request;
    if (receive_exactly(connection, length, 4)) {
        char* end = nullptr;
        const unsigned long size = std::strtoul(length.c_str(), &end, 16);
        if (end == length.c_str() + 4 && size <= LONGEST_REQUEST &&
            receive_exactly(connection, request, size)) {
            if (request == "host:version") {
                send_all(connection, std::string("OKAY") + hex4(4) + VERSION);
            } else if (request == "host:kill") {
                // The port is free before the client hears "OKAY", as it waits for nothing more.
                closesocket(listening.exchange(INVALID_SOCKET));
                send_all(connection, "OKAY");
                shutdown(connection, SD_SEND);
                ExitProcess(0);
            } else {
                const std::string reason = "unknown host service";
                send_all(connection, "FAIL" + hex4(reason.size()) + reason);
            }
        }
    }
    shutdown(connection, SD_SEND);
    closesocket(connection);
}

int serve_forever() {
    const std::wstring port_text = variable(L"ANDROID_ADB_SERVER_PORT");
    unsigned long port = DEFAULT_PORT;
    if (!port_text.empty()) {
        wchar_t* end = nullptr;
        port = std::wcstoul(port_text.c_str(), &end, 0);
        if (*end != L'\0' || port == 0 || port > 65535) {
            std::fprintf(stderr, "stand-in adb: bad port %s\n", utf8(port_text).c_str());
            return 1;
        }
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 1;
    }
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    listening = listener;
    // A second server on the port must fail to listen, as the real one does.
    BOOL exclusive = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        std::fprintf(stderr, "stand-in adb: cannot listen on 127.0.0.1:%lu (%d)\n", port,
                     WSAGetLastError());
        return 1;
    }
    for (;;) {
        const SOCKET connection = accept(listener, nullptr, nullptr);
        if (connection == INVALID_SOCKET) {
            if (listening == INVALID_SOCKET) {
                // Told to end: the thread that closed the listener ends the process once it has
                // answered.
                Sleep(INFINITE);
            }
            return 1;
        }
        std::thread(serve, connection).detach();
    }
}

}  // namespace

int main() {
    if (!record_start()) {
        std::fprintf(stderr, "stand-in adb: cannot record its start (%lu)\n", GetLastError());
        return 1;
    }
    const std::wstring behaviour = variable(L"VELMO_STAND_IN_ADB");
    if (behaviour == L"exit") {
        return 0;
    }
    if (behaviour == L"linger") {
        Sleep(LINGER_TIME);
        return 0;
    }
    return serve_forever();
}
