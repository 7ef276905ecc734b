#include "platform/output.h"

#include "platform/win32/win32_support.h"

#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

namespace platform {

const std::string_view line_ending = "\r\n";

namespace {

using win32::to_handle;

// Writes every byte, in pieces a DWORD can count; false on failure, with the
// reason in GetLastError().
bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), size, &written, nullptr))
      return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

} // namespace

std::uint64_t AppendFile::size() const {
  LARGE_INTEGER size;
  if (!handle_ || !GetFileSizeEx(to_handle(handle_.get()), &size) || size.QuadPart < 0)
    return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

Failure AppendFile::write(std::string_view bytes) {
  if (!handle_)
    return win32::error_from_code(ERROR_INVALID_HANDLE, "WriteFile", path_);
  if (!write_all(to_handle(handle_.get()), bytes))
    return win32::last_error("WriteFile", path_);
  return std::nullopt;
}

namespace {

/// Writes `bytes` to `handle`, to a console as the characters they stand
/// for; false when the stream fails.
bool write_to_stream(HANDLE handle, bool console, std::string_view bytes) {
  if (!console) // a file or a pipe gets the bytes of the log file
    return write_all(handle, bytes);
  // A console shows ANSI bytes in its own code page, which is seldom the
  // ANSI one: it gets the characters instead.
  std::wstring wide;
  try {
    wide = win32::wide_from_ansi(bytes);
  } catch (const std::bad_alloc &) {
    // Where memory runs out, the bytes as they are: their ASCII shows.
    return write_all(handle, bytes);
  }
  std::wstring_view text = wide;
  while (!text.empty()) {
    // Old consoles take a limited amount at a time; a surrogate pair stays whole.
    std::size_t size = std::min<std::size_t>(text.size(), 8192);
    if (size < text.size() && text[size - 1] >= 0xd800 && text[size - 1] <= 0xdbff)
      --size;
    DWORD written = 0;
    if (!WriteConsoleW(handle, text.data(), static_cast<DWORD>(size), &written, nullptr) ||
        written == 0)
      return false;
    text.remove_prefix(written);
  }
  return true;
}

/// A thread that makes the writes to a stream that may hold them (a pipe, a
/// console whose window has a selection), so that the run waits for one
/// only as long as it chooses. A write that it gives up on goes on here
/// (`ConsoleWrite::pending`), and the next one waits for it: while the
/// thread is in a write, a write that may not wait is left out whole.
class StreamWriter {
public:
  /// The writer, started once; nothing when no thread can be started.
  static StreamWriter *get() {
    // Never destroyed: its thread may be in a write as the process ends.
    // Made with the run's first record, whose memory a run that has none
    // left does without.
    static StreamWriter *const writer = [] {
      auto *made = new (std::nothrow) StreamWriter(); // NOLINT(cppcoreguidelines-owning-memory)
      return made && made->thread_ ? made : nullptr;
    }();
    return writer;
  }

  ConsoleWrite write(HANDLE handle, bool console, std::string_view bytes,
                     std::chrono::milliseconds bound) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(bound.count());
    if (!wait_until_idle(deadline))
      return ConsoleWrite::dropped;
    handle_ = handle;
    console_ = console;
    // A record longer than the room kept is copied where memory allows.
    try {
      bytes_.assign(bytes);
    } catch (const std::bad_alloc &) {
      return ConsoleWrite::failed;
    }
    ResetEvent(idle_.get());
    SetEvent(ready_.get());
    if (!wait_until_idle(deadline))
      return ConsoleWrite::pending;
    return written_ ? ConsoleWrite::shown : ConsoleWrite::failed;
  }

  /// Whether the thread is still in the write handed to it last.
  bool busy() const { return WaitForSingleObject(idle_.get(), 0) != WAIT_OBJECT_0; }

private:
  StreamWriter()
      : ready_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        idle_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
    // Room for any record of the usual size, kept from the start.
    try {
      bytes_.reserve(RECORD_ROOM);
    } catch (const std::bad_alloc &) {
    }
    if (ready_ && idle_)
      thread_ = win32::ScopedHandle(CreateThread(nullptr, SIZE_T{64} * 1024, work, this,
                                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  }

  bool wait_until_idle(ULONGLONG deadline) const {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    return WaitForSingleObject(idle_.get(), left) == WAIT_OBJECT_0;
  }

  // The thread lives until the process ends, which ends it wherever it is.
  static DWORD WINAPI work(void *context) {
    auto &self = *static_cast<StreamWriter *>(context);
    for (;;) {
      WaitForSingleObject(self.ready_.get(), INFINITE);
      self.written_ = write_to_stream(self.handle_, self.console_, self.bytes_);
      SetEvent(self.idle_.get());
    }
  }

  static constexpr std::size_t RECORD_ROOM = 4096;

  win32::ScopedHandle ready_, idle_, thread_;
  // Set by the caller while the thread is idle, read by the thread while
  // the caller waits: the events order every access.
  HANDLE handle_ = nullptr;
  bool console_ = false;
  std::string bytes_;
  bool written_ = false;
};

/// Whether `handle` is the null device (NUL, or /dev/null under Wine), which
/// takes every write at once and keeps nothing.
bool is_null_device(HANDLE handle) {
  FILE_FS_DEVICE_INFORMATION device{};
  IO_STATUS_BLOCK status;
  return NtQueryVolumeInformationFile(handle, &status, &device, sizeof device,
                                      FileFsDeviceInformation) >= 0 &&
         device.DeviceType == FILE_DEVICE_NULL;
}

} // namespace

ConsoleWrite write_stderr(std::string_view bytes, std::chrono::milliseconds bound) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    return ConsoleWrite::failed;
  // Asked once for each handle that the stream has had: under Wine each
  // question is a call to another process.
  static HANDLE asked = nullptr;
  static bool console = false, may_hold = false;
  if (handle != asked) {
    DWORD mode = 0;
    console = GetConsoleMode(handle, &mode) != FALSE;
    // A file on a disk and the null device take every write at once; a
    // write handed to the writer's thread costs two switches of thread and,
    // under Wine, four calls to another process.
    may_hold = GetFileType(handle) != FILE_TYPE_DISK && !is_null_device(handle);
    asked = handle;
  }
  if (may_hold)
    if (StreamWriter *writer = StreamWriter::get())
      return writer->write(handle, console, bytes, bound);
  return write_to_stream(handle, console, bytes) ? ConsoleWrite::shown : ConsoleWrite::failed;
}

bool stderr_write_pending() {
  // Asked only after a write was handed on, when the writer is made.
  const StreamWriter *writer = StreamWriter::get();
  return writer && writer->busy();
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

Character decode_character(std::string_view text) {
  static const UINT code_page = GetACP();
  static const UINT max_char_size = [] {
    CPINFO info{};
    return GetCPInfo(CP_ACP, &info) ? info.MaxCharSize : 1U;
  }();
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  if (code_page == CP_UTF8) {
    length = lead >= 0xc2 && lead <= 0xdf   ? 2
             : lead >= 0xe0 && lead <= 0xef ? 3
             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                            : 0;
  } else if (max_char_size == 2 && IsDBCSLeadByteEx(CP_ACP, lead)) {
    length = 2;
  }
  if (length == 0 || text.size() < length)
    return {};
  wchar_t wide[2];
  const int count = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                                        static_cast<int>(length), wide, 2);
  if (count == 1 && (wide[0] < 0xd800 || wide[0] > 0xdfff))
    return {length, static_cast<char32_t>(wide[0])};
  if (count == 2 && wide[0] >= 0xd800 && wide[0] <= 0xdbff && wide[1] >= 0xdc00 &&
      wide[1] <= 0xdfff)
    return {length, 0x10000 + ((static_cast<char32_t>(wide[0]) - 0xd800) << 10) +
                        (static_cast<char32_t>(wide[1]) - 0xdc00)};
  return {};
}

} // namespace platform
