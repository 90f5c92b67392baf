#include <windows.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/process.h"
#include "base/task_failure.h"
#include "base/windows_text.h"

namespace velmo {
namespace {

namespace asio = boost::asio;

// What a bare program name gets when it has no extension of its own, as the command processor
// would find it.
constexpr std::wstring_view PROGRAM_EXTENSION = L".exe";
constexpr wchar_t PATH_LIST_SEPARATOR = L';';

// One argument as CommandLineToArgvW (and the C runtime's start-up code) reads it back: quoted
// when it is empty or holds white space or a quote, backslashes doubled where they precede a quote
// (the closing one included), and quotes escaped.
void append_argument(std::wstring& line, std::wstring_view argument) {
    if (!line.empty()) {
        line += L' ';
    }
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool is_program_file(const std::filesystem::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program that `name` stands for: a path as it is, a bare name (with ".exe" added when it has
// no extension) in the first directory of PATH that holds it. Unlike CreateProcessW's own search,
// neither our directory nor the working directory nor the system's are looked in, so that a launch
// by name means the same as on POSIX.
std::expected<std::filesystem::path, std::error_code> program_path(std::string_view name) {
    auto program = path_from_utf8(name);
    if (name.find_first_of("\\/:") != std::string_view::npos) {
        return program;
    }
    if (!program.has_extension()) {
        program += PROGRAM_EXTENSION;
    }
    const std::wstring path = widen(environment_value("PATH").value_or(""));
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(PATH_LIST_SEPARATOR, start);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        std::wstring directory = path.substr(start, end - start);
        start = end + 1;
        // Entries may be quoted, so that they can hold the separator.
        std::erase(directory, L'"');
        if (directory.empty()) {
            continue;
        }
        const auto candidate = std::filesystem::path(directory) / program;
        if (is_program_file(candidate)) {
            return candidate;
        }
    }
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::wstring_view entry_name(std::wstring_view entry) {
    // The hidden entries of drives' working directories ("=C:=C:\x") start with the separator.
    const auto separator = entry.find(L'=', 1);
    return entry.substr(0, separator);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Our environment without the entries that `changes` replace, then those, sorted by name without
// regard to case as Windows keeps its blocks, and each entry ended by a NUL and the block by
// another.
std::wstring child_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::wstring> wide_names;
    std::vector<std::wstring> entries;
    for (const auto& [name, value] : changes) {
        wide_names.push_back(widen(name));
        entries.push_back(widen(name + "=" + value));
    }
    std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> ours(GetEnvironmentStringsW(),
                                                                      &FreeEnvironmentStringsW);
    for (const wchar_t* entry = ours.get(); entry != nullptr && *entry != L'\0';) {
        const std::wstring_view text(entry);
        entry += text.size() + 1;
        const auto name = entry_name(text);
        if (std::none_of(wide_names.begin(), wide_names.end(),
                         [&](const std::wstring& changed) { return same_name(name, changed); })) {
            entries.emplace_back(text);
        }
    }
    std::stable_sort(
        entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
            const auto x = entry_name(a);
            const auto y = entry_name(b);
            return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                        static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
        });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        DeleteProcThreadAttributeList(list);
    }
};

asio::awaitable<void> reap_when_exited(asio::windows::object_handle process,
                                       std::function<void()> on_exit) {
    auto [ec] = co_await process.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec && on_exit) {
        on_exit();
    }
}

}  // namespace

StartedProcess::~StartedProcess() {
    if (native_ != NO_PROCESS) {
        CloseHandle(reinterpret_cast<HANDLE>(native_));
    }
}

std::expected<StartedProcess, std::error_code> start_program(const ProgramStart& start) {
    const auto program = program_path(start.arguments.at(0));
    if (!program) {
        return std::unexpected(program.error());
    }
    std::wstring command_line;
    for (const auto& argument : start.arguments) {
        append_argument(command_line, widen(argument));
    }
    std::wstring environment = child_environment(start.environment);

    // The one handle the child inherits, for all three standard streams: the null device. Every
    // other handle of ours stays ours, whether it is inheritable or not, by the handle list.
    SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                    .lpSecurityDescriptor = nullptr,
                                    .bInheritHandle = TRUE};
    const OwnedHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                              OPEN_EXISTING, 0, nullptr));
    if (null_device.get() == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_windows_error());
    }
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_memory(list_size);
    const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        return std::unexpected(last_windows_error());
    }
    const std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> attributes(list);
    HANDLE inherited = null_device.get();
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        return std::unexpected(last_windows_error());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited;
    startup.StartupInfo.hStdOutput = inherited;
    startup.StartupInfo.hStdError = inherited;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION created{};
    // A console program such as adb would otherwise flash a console window over the desktop.
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.data(), nullptr, &startup.StartupInfo, &created)) {
        return std::unexpected(last_windows_error());
    }
    CloseHandle(created.hThread);
    return StartedProcess(reinterpret_cast<StartedProcess::Native>(created.hProcess));
}

void watch_process_exit(const asio::any_io_executor& executor, StartedProcess process,
                        const char* what, std::function<void()> on_exit) {
    // The handle is signalled when the process ends; Asio waits for it on the system's thread pool
    // and completes on the loop, and closes it with the object.
    asio::windows::object_handle handle(executor);
    boost::system::error_code ec;
    handle.assign(reinterpret_cast<HANDLE>(process.native()), ec);
    if (ec) {
        std::fprintf(stderr, "%s: waiting for the process failed: %s\n", what,
                     ec.message().c_str());
        return;
    }
    process.release();
    asio::co_spawn(executor, reap_when_exited(std::move(handle), std::move(on_exit)),
                   task_failure_reporter(what));
}

}  // namespace velmo
