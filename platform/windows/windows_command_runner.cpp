#include "platform/windows/windows_command_runner.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/app/utf8.h"
#include "core/storage/windows_command_line.h"
#include "core/storage/windows_system_program.h"
#include "platform/windows/windows_process_error.h"

namespace varnok {
namespace {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool is_open() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (is_open())
      CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

struct Pipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
};

// Both ends are created inheritable; the end this process keeps loses that at once, and only the
// handles named in the start-up attribute list reach the child anyway.
Result<Pipe> make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0))
    return fail(last_windows_error());
  Pipe pipe{UniqueHandle(read_end), UniqueHandle(write_end)};
  const HANDLE ours = child_reads ? write_end : read_end;
  if (!SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0))
    return fail(last_windows_error());
  return pipe;
}

Result<UniqueHandle> open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return fail(last_windows_error());
  return UniqueHandle(handle);
}

Result<std::wstring> utf8_to_wide(std::string_view text) {
  if (text.empty())
    return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0)
    return fail(last_windows_error());
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

// The list of handles the child may inherit; nothing else this process has open reaches it,
// even when another thread starts a program at the same moment.
class InheritedHandles {
 public:
  static Result<InheritedHandles> create(std::vector<HANDLE> handles) {
    InheritedHandles list(std::move(handles));
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list.storage_.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.storage_.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
      return fail(last_windows_error());
    list.initialized_ = true;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   list.handles_.data(), list.handles_.size() * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      return fail(last_windows_error());
    }
    return list;
  }

  InheritedHandles(InheritedHandles&& other) noexcept
      : handles_(std::move(other.handles_)),
        storage_(std::move(other.storage_)),
        initialized_(std::exchange(other.initialized_, false)) {}
  InheritedHandles& operator=(InheritedHandles&&) = delete;
  ~InheritedHandles() {
    if (initialized_)
      DeleteProcThreadAttributeList(get());
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}

  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

struct StartedProcess {
  // Closed last: closing it ends whatever the program left running.
  UniqueHandle job;
  UniqueHandle process;
  UniqueHandle thread;
};

// A job that ends its processes when its last handle closes: when the command has been waited
// for, and when this program ends, however it ends. A PowerShell started for a copy that is
// closing (an elevation prompt, a disk listing) would otherwise outlive it.
UniqueHandle kill_on_close_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.is_open())
    return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof(limits)))
    return {};
  return job;
}

Result<std::wstring> system_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0)
      return fail(last_windows_error());
    // Too small a buffer answers the size it needs, terminator included.
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);
  }
}

// The command with its program replaced by the full path under the system folder, so that neither
// this program's folder nor the current one is searched for it.
Result<CommandSpec> with_system_program(const CommandSpec& spec) {
  Result<std::wstring> folder = system_folder();
  if (!folder)
    return fail(std::move(folder.error()));
  Result<std::string> program =
      windows_system_program_path(wide_to_utf8_lossy(*folder), spec.program);
  if (!program)
    return fail(std::move(program.error()));
  return CommandSpec{std::move(*program), spec.arguments, std::nullopt};
}

Result<StartedProcess> start_process(const CommandSpec& spec, HANDLE input, HANDLE output,
                                     HANDLE error) {
  Result<CommandSpec> resolved = with_system_program(spec);
  if (!resolved)
    return fail(std::move(resolved.error()));
  Result<std::wstring> application = utf8_to_wide(resolved->program);
  if (!application)
    return fail(std::move(application.error()));
  Result<std::wstring> command_line = utf8_to_wide(windows_command_line(*resolved));
  if (!command_line)
    return fail(std::move(command_line.error()));
  Result<InheritedHandles> inherited = InheritedHandles::create({input, output, error});
  if (!inherited)
    return fail(std::move(inherited.error()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = inherited->get();
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets its own buffer.
  std::vector<wchar_t> buffer(command_line->begin(), command_line->end());
  buffer.push_back(L'\0');
  // Suspended until it is in the job, so nothing it starts escapes it.
  if (!CreateProcessW(application->c_str(), buffer.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
    return fail(last_windows_error());
  }
  StartedProcess started{kill_on_close_job(), UniqueHandle(info.hProcess),
                         UniqueHandle(info.hThread)};
  // Where the system allows no job for it (a job of this program's own that forbids it), the
  // command still runs, as it did before jobs were used.
  if (started.job.is_open() && !AssignProcessToJobObject(started.job.get(), info.hProcess))
    started.job.reset();
  if (ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    const AppError not_resumed = last_windows_error();
    TerminateProcess(info.hProcess, 1);
    return fail(not_resumed);
  }
  return started;
}

// Reads one pipe to its end on its own thread; the end of a pipe shows as ERROR_BROKEN_PIPE.
class PipeDrain {
 public:
  explicit PipeDrain(UniqueHandle pipe) : pipe_(std::move(pipe)), thread_([this] { drain(); }) {}
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;

  // Waits for the end of the stream.
  Result<std::string> finish() {
    if (thread_.joinable())
      thread_.join();
    if (error_)
      return fail(std::move(*error_));
    return std::move(bytes_);
  }

 private:
  void drain() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        const DWORD code = GetLastError();
        if (code != ERROR_BROKEN_PIPE)
          error_ = windows_error(code);
        break;
      }
      if (got == 0)
        break;
      bytes_.append(buffer.data(), got);
    }
    pipe_.reset();
  }

  UniqueHandle pipe_;
  std::string bytes_;
  std::optional<AppError> error_;
  std::jthread thread_;  // last: it starts once the members it uses exist
};

Status write_all(HANDLE pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(pipe, bytes.data(), chunk, &written, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_OPERATION_ABORTED)
        continue;  // interrupted; the bytes are still ours to write
      return fail(windows_error(code));
    }
    if (written == 0) {
      return fail(AppError::io(IoError::custom(
          IoKind::WriteZero, "failed to write whole buffer to the program's standard input")));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::uint32_t> wait_for_exit(HANDLE process) {
  if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED)
    return fail(last_windows_error());
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process, &exit_code))
    return fail(last_windows_error());
  return static_cast<std::uint32_t>(exit_code);
}

// What diskpart and PowerShell print to a pipe is in their console's code page, the OEM one; the
// core reads UTF-8.
std::string oem_to_utf8(const std::string& bytes) {
  const UINT code_page = GetOEMCP();
  if (bytes.empty() || code_page == CP_UTF8)
    return bytes;
  const int size = static_cast<int>(bytes.size());
  std::wstring wide(bytes.size(), L'\0');
  const int length =
      MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), static_cast<int>(size));
  if (length <= 0)
    return bytes;
  wide.resize(static_cast<std::size_t>(length));
  return wide_to_utf8_lossy(wide);
}

}  // namespace

Result<CommandOutput> WindowsCommandRunner::run(const CommandSpec& spec) {
  Result<Pipe> output_pipe = make_pipe(/*child_reads=*/false);
  if (!output_pipe)
    return fail(std::move(output_pipe.error()));
  Result<Pipe> error_pipe = make_pipe(/*child_reads=*/false);
  if (!error_pipe)
    return fail(std::move(error_pipe.error()));
  UniqueHandle child_input;
  UniqueHandle our_input;
  if (spec.standard_input) {
    Result<Pipe> input_pipe = make_pipe(/*child_reads=*/true);
    if (!input_pipe)
      return fail(std::move(input_pipe.error()));
    child_input = std::move(input_pipe->read_end);
    our_input = std::move(input_pipe->write_end);
  } else {
    Result<UniqueHandle> null_device = open_null_device();
    if (!null_device)
      return fail(std::move(null_device.error()));
    child_input = std::move(*null_device);
  }

  Result<StartedProcess> started = start_process(
      spec, child_input.get(), output_pipe->write_end.get(), error_pipe->write_end.get());
  if (!started)
    return fail(std::move(started.error()));
  // Only the child keeps its ends; ours would hide the end of its output.
  child_input.reset();
  output_pipe->write_end.reset();
  error_pipe->write_end.reset();

  PipeDrain output_drain(std::move(output_pipe->read_end));
  PipeDrain error_drain(std::move(error_pipe->read_end));
  Status written;
  if (our_input.is_open())
    written = write_all(our_input.get(), *spec.standard_input);
  our_input.reset();  // the child reads to the end of its input and stops

  Result<std::string> standard_output = output_drain.finish();
  Result<std::string> standard_error = error_drain.finish();
  Result<std::uint32_t> exit_code = wait_for_exit(started->process.get());
  if (!written)
    return fail(std::move(written.error()));
  if (!standard_output)
    return fail(std::move(standard_output.error()));
  if (!standard_error)
    return fail(std::move(standard_error.error()));
  if (!exit_code)
    return fail(std::move(exit_code.error()));
  return CommandOutput{*exit_code, oem_to_utf8(*standard_output), oem_to_utf8(*standard_error)};
}

}  // namespace varnok
